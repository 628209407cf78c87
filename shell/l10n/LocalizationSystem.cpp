/*
 * Maps language codes to culture names through a hash that init fills from a table. Until init has
 * run the hash is empty, so every lookup logs the warning and returns "en-US".
 */
#include "shell/l10n/LocalizationSystem.h"

#include "foundation/logging/Log.h"

namespace vyx::apps {
services::localization::LocalizationSystem* gLocalizationSystem = nullptr;
}

namespace vyx::services::localization {

const LocalizationSystem::Table& iso639CultureTable() {
    // Built on the first call and kept until exit, so the returned reference can be held.
    static const LocalizationSystem::Table table = {
        {"en", "en-US"}, {"de", "de-DE"}, {"es-mx", "es-MX"},   {"es", "es-ES"},      {"fr", "fr-FR"},
        {"it", "it-IT"}, {"ja", "ja-JP"}, {"ko", "ko-KR"},      {"pl", "pl-PL"},      {"pt-br", "pt-BR"},
        {"ru", "ru-RU"}, {"th", "th-TH"}, {"zh-hans", "zh-CN"}, {"zh-hant", "zh-TW"},
    };
    return table;
}

// A second call adds to the earlier entries instead of clearing them; where a code occurs twice,
// the later culture wins.
void LocalizationSystem::init(const std::string& defaultCulture, const Table& table) {
    mDefaultCulture = defaultCulture;
    for (const auto& [code, culture] : table) {
        mCultures[code] = culture;
    }
}

std::string LocalizationSystem::getCultureFromISO639(const std::string& code) const {
    const auto it = mCultures.find(code);
    if (it != mCultures.end()) {
        return it->second;
    }
    VYX_LOG_WARN("Cannot find Language Code '%s'! Returning default culture '%s'!", code, mDefaultCulture);
    return mDefaultCulture;
}

} // namespace vyx::services::localization
