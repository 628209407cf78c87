#pragma once

#include <memory>
#include <string>

namespace vyx::services::localization {
class XmlTranslatorImpl;
}

namespace vyx::apps {

// The process's current language and its string catalogue (":/lang/Strings_<code>.xml").
class Language {
public:
    static constexpr int kXmlCatalogue = 0;

    // Falls back to "en" when the initial code cannot be loaded.
    Language(int translatorKind, const std::string& initialCode);
    ~Language();
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;

    bool setLanguage(const std::string& newCode);
    std::string code() const { return mCode; }
    // UTF-8 text of the id; empty when unknown (reported once per process).
    std::string translate(const char* id) const;

private:
    std::string mCode;
    int mTranslatorKind = kXmlCatalogue;
    std::unique_ptr<services::localization::XmlTranslatorImpl> mTranslator;
};

// The language object; empty outside the start-up object's init/term.
extern std::unique_ptr<Language> gLanguage;

// The supported language code of the system locale, else "location.defaultLanguage", else "en".
std::string systemLanguage();

namespace detail {
// The code of the first row of the system-language table matching a QLocale language and
// country; "" when none does.
std::string languageCodeFor(int language, int country);
std::string systemLanguageFor(int language, int country);
} // namespace detail

} // namespace vyx::apps
