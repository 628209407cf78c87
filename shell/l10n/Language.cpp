/*
 * Chooses a language code and keeps the string catalogue that goes with it. systemLanguage passes
 * the numbers of the system locale through a fixed table, then tries a configured default and ends
 * at "en", so its result is never empty. A Language hands its lookups to the XML translator, and
 * setLanguage records a code only once that translator has loaded it.
 */
#include "shell/l10n/Language.h"

#include <QLocale>

#include "shell/config/ConfigSystem.h"
#include "shell/l10n/XmlTranslatorImpl.h"

namespace vyx::apps {

std::unique_ptr<Language> gLanguage;

namespace {

struct SystemLanguageRow {
    int language;
    int country; // 0 matches every country
    const char* code;
};

// QLocale::Language and QLocale::Country values, in matching order.
constexpr SystemLanguageRow kSystemLanguages[] = {
    {42, 0, "de"},     {31, 0, "en"}, {111, 139, "es-mx"}, {111, 225, "es-mx"}, {111, 0, "es"},
    {37, 0, "fr"},     {58, 0, "it"}, {59, 0, "ja"},       {66, 0, "ko"},       {90, 172, "pl"},
    {91, 30, "pt-br"}, {96, 0, "ru"}, {120, 0, "th"},      {25, 44, "zh-hans"}, {345, 208, "zh-hant"},
};

} // namespace

namespace detail {

std::string languageCodeFor(int language, int country) {
    // Rows are tried from the top, so those naming a country must stand before the row with
    // country 0 of the same language: 111 with 139 gives "es-mx", while 111 with 0 passes both
    // country rows and gives "es".
    for (const SystemLanguageRow& row : kSystemLanguages) {
        if (row.language == language && (row.country == 0 || row.country == country)) {
            return row.code;
        }
    }
    return std::string();
}

std::string systemLanguageFor(int language, int country) {
    std::string code = languageCodeFor(language, country);
    if (!code.empty()) {
        return code;
    }
    // Reached, for instance, by 90 with a country other than 172, which no row takes; without a
    // config store the code stays empty and "en" is returned.
    services::settings::ConfigSystem* store = services::settings::gConfigSystem;
    if (store != nullptr) {
        code = store->get("location.defaultLanguage", "");
    }
    return code.empty() ? std::string("en") : code;
}

} // namespace detail

std::string systemLanguage() {
    const QLocale locale = QLocale::system();
    return detail::systemLanguageFor(static_cast<int>(locale.language()), static_cast<int>(locale.country()));
}

Language::Language(int translatorKind, const std::string& initialCode) : mTranslatorKind(translatorKind) {
    if (mTranslatorKind == kXmlCatalogue) {
        mTranslator = std::make_unique<services::localization::XmlTranslatorImpl>();
    }
    // With another translator kind mTranslator is still null here, so both calls fail, and code()
    // and translate() give empty strings.
    if (!setLanguage(initialCode)) {
        setLanguage("en");
    }
}

// Defined here, where XmlTranslatorImpl is a complete type, which the unique_ptr needs to delete
// it.
Language::~Language() = default;

bool Language::setLanguage(const std::string& newCode) {
    if (newCode.empty()) {
        return false;
    }
    if (newCode == mCode) {
        return true;
    }
    if (!mTranslator) {
        return false;
    }
    const bool ok = mTranslator->load(QStringLiteral(":/lang/Strings_"), QString::fromStdString(newCode),
                                      QStringLiteral(".xml"));
    if (ok) {
        mCode = newCode;
    }
    return ok;
}

std::string Language::translate(const char* id) const {
    if (!mTranslator || id == nullptr) {
        return std::string();
    }
    return mTranslator->translate(id);
}

} // namespace vyx::apps
