#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vyx::services::localization {

// Language code to culture name ("de" to "de-DE").
class LocalizationSystem {
public:
    using Table = std::vector<std::pair<std::string, std::string>>;

    void init(const std::string& defaultCulture, const Table& table);
    // The default culture, with a WARN line, for a code the table lacks (codes compare exactly).
    std::string getCultureFromISO639(const std::string& code) const;

private:
    std::string mDefaultCulture = "en-US";
    std::unordered_map<std::string, std::string> mCultures;
};

// The built-in ISO-639 table.
const LocalizationSystem::Table& iso639CultureTable();

} // namespace vyx::services::localization

namespace vyx::apps {
extern services::localization::LocalizationSystem* gLocalizationSystem;
}
