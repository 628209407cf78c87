/*
 * Checks string lookup in XML catalogues, the choice of system language and culture, and the
 * adapter that answers QCoreApplication::translate. The catalogue tests first build a Catalogues
 * object, because the lookups read ":/lang/" resources that are there only while it lives.
 * Recording loggers and telemetry show what was reported along the way. gLanguage and
 * gConfigSystem are shared by the whole process, so a test that sets one clears it again before it
 * ends.
 */
#include <fstream>
#include <map>

#include <QCoreApplication>
#include <QLocale>
#include <QResource>
#include <gtest/gtest.h>

#include "shell/config/ConfigSystem.h"
#include "shell/l10n/Language.h"
#include "shell/l10n/LocalizationSystem.h"
#include "shell/l10n/QtTranslatorAdapter.h"
#include "shell/l10n/XmlTranslatorImpl.h"
#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"
#include "support/TempDir.h"

using namespace vyx::apps;
using vyx::services::settings::ConfigScope;
using vyx::services::settings::ConfigSystem;

namespace {

// Keys and values are pasted in without XML escaping, so they must not hold "&", "<" or, in keys,
// a quote. Entries come out in key order, as std::map sorts them, not in the order they were
// written.
std::string catalogue(const std::string& locale, const std::map<std::string, std::string>& entries) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<locStrings locale=\"" + locale + "\">\n";
    for (const auto& [k, v] : entries) {
        xml += "  <locString Key=\"" + k + "\">" + v + "</locString>\n";
    }
    return xml + "</locStrings>\n";
}

// Registers the catalogues as ":/lang/Strings_<code>.xml" for the life of the object.
class Catalogues {
public:
    // Each text goes to a real file, and the alias gives it the map key as its resource name in
    // place of its path on disk. A constructor has no result to return, so a test must check ok()
    // before it relies on the resources.
    explicit Catalogues(const std::map<std::string, std::string>& files) {
        std::string qrc = "<!DOCTYPE RCC><RCC version=\"1.0\"><qresource prefix=\"/lang\">";
        for (const auto& [name, text] : files) {
            std::ofstream(mDir.file(name)) << text;
            qrc += "<file alias=\"" + name + "\">" + mDir.file(name) + "</file>";
        }
        // The unnamed stream closes at the end of this statement, so the list is complete on disk
        // before rcc reads it.
        std::ofstream(mDir.file("l.qrc")) << qrc << "</qresource></RCC>";
        mRcc = mDir.file("l.rcc");
        // Registration is tried only after rcc succeeded. mOk stands for both steps, so the
        // destructor unregisters only what was really registered.
        mOk = vyx::test::runQuietly(std::string(VEY_RCC_PATH) + " -binary " + mDir.file("l.qrc") + " -o " +
                                    mRcc) &&
              QResource::registerResource(QString::fromStdString(mRcc));
    }
    // The body runs before the members are destroyed, so the resource is unregistered while mDir
    // still exists.
    ~Catalogues() {
        if (mOk) {
            QResource::unregisterResource(QString::fromStdString(mRcc));
        }
    }
    bool ok() const { return mOk; }

private:
    vyx::test::TempDir mDir;
    std::string mRcc;
    bool mOk = false;
};

// English and French spell one key in different case, and "Only_English" is missing from French,
// so the lookups can tell case folding and fallback apart. The Spanish text breaks off after one
// whole entry.
const std::map<std::string, std::string> kStandard = {
    {"Strings_en.xml", catalogue("en", {{"Client_Title_Bar_Beta", "Title EN"},
                                        {"Only_English", "English only"},
                                        {"Both", "Both EN"}})},
    {"Strings_fr.xml", catalogue("fr", {{"client_title_bar_beta", "Titre FR"}, {"Both", "Les deux"}})},
    {"Strings_de.xml", catalogue("fr", {{"Both", "Beide"}})}, // wrong locale
    {"Strings_es.xml", "<locStrings locale=\"es\"><locString Key=\"A\">uno</locString><broken"},
};

} // namespace

TEST(Localization, FallbackCaseAndOneTimeMissReport) {
    Catalogues catalogues(kStandard);
    ASSERT_TRUE(catalogues.ok());
    // Recording starts before the Language is made, so events sent while it loads would be seen
    // too.
    vyx::test::RecordingTelemetry telemetry;
    Language language(Language::kXmlCatalogue, "fr");
    EXPECT_EQ(language.code(), "fr");
    EXPECT_EQ(language.translate("Only_English"), "English only");
    EXPECT_EQ(language.translate("Both"), "Les deux");
    EXPECT_EQ(language.translate("Client_Title_Bar_Beta"), "Titre FR");
    EXPECT_EQ(language.translate("CLIENT_TITLE_BAR_BETA"), "Titre FR");
    // "Only_English" was answered from English, and that fallback does not count as a miss.
    EXPECT_TRUE(telemetry.events().empty());
    // The key must not be looked up earlier in this process, or its single report would already be
    // spent and the count below would be 0.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(language.translate("Nowhere_At_All"), "");
    }
    auto events = telemetry.named("erro.l10n.miss");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].attributes.getString("lang"), "fr");
    // The id is reported in lower case, not as the caller spelled it.
    EXPECT_EQ(events[0].attributes.getString("stringId"), "nowhere_at_all");
    // Once per process, whatever the language; Qt's own messages are never reported.
    Language english(Language::kXmlCatalogue, "en");
    EXPECT_EQ(english.translate("nowhere_at_all"), "");
    EXPECT_EQ(english.translate("Unknown error"), "");
    EXPECT_EQ(english.translate("Connection refused"), "");
    EXPECT_EQ(telemetry.named("erro.l10n.miss").size(), 1u);
}

TEST(Localization, FailedCataloguesAndSetLanguage) {
    vyx::test::RecordingLogger logger;
    {
        Catalogues catalogues(kStandard);
        ASSERT_TRUE(catalogues.ok());
        // A catalogue whose locale does not match fails; the English entries read first stay.
        vyx::services::localization::XmlTranslatorImpl translator;
        // The "de" file exists but declares locale "fr", so it is refused as a whole: "Both" stays
        // "Both EN" and never becomes "Beide".
        EXPECT_FALSE(translator.load(":/lang/Strings_", "de", ".xml"));
        EXPECT_EQ(translator.translate("Only_English"), "English only");
        EXPECT_EQ(translator.translate("Both"), "Both EN");
        // A malformed document keeps what was read before the error.
        EXPECT_TRUE(translator.load(":/lang/Strings_", "es", ".xml"));
        // The document spells the key "A", so this also shows that case does not matter.
        EXPECT_EQ(translator.translate("a"), "uno");

        Language language(Language::kXmlCatalogue, "de");
        EXPECT_EQ(language.code(), "en"); // fell back
        EXPECT_TRUE(language.setLanguage("fr"));
        // An empty code is refused and leaves the language set before it in place.
        EXPECT_FALSE(language.setLanguage(""));
        EXPECT_EQ(language.code(), "fr");
        // Neither the mismatch nor the broken document is logged, unlike the file that cannot be
        // opened below.
        EXPECT_TRUE(logger.records().empty());

        // EXPECT does not stop the test, so clearing keeps the next count at one even if the check
        // above failed.
        logger.clear();
        EXPECT_FALSE(language.setLanguage("xx"));
        ASSERT_EQ(logger.records().size(), 1u);
        EXPECT_EQ(logger.records()[0].severity, vyx::ILogger::Error);
        // rfind with position 0 tests for a prefix. The reason after the colon is left out of the
        // comparison.
        EXPECT_EQ(logger.records()[0].message.rfind("Failed to open file ':/lang/Strings_xx.xml': ", 0), 0u);
        EXPECT_EQ(language.code(), "fr");
    }
    // The catalogues are gone: the current code is still accepted without reading anything.
    Language missing(Language::kXmlCatalogue, "fr");
    // Not even English can be opened now, so the code is empty instead of falling back to "en" as
    // it did for "de".
    EXPECT_EQ(missing.code(), "");
    EXPECT_EQ(missing.translate("Both"), "");
}

TEST(Localization, SystemLanguageTable) {
    using L = QLocale;
    EXPECT_EQ(detail::systemLanguageFor(L::Spanish, L::UnitedStates), "es-mx");
    EXPECT_EQ(detail::systemLanguageFor(L::Spanish, L::Mexico), "es-mx");
    EXPECT_EQ(detail::systemLanguageFor(L::Spanish, L::Spain), "es");
    // The country makes no difference here, while for Spanish it decides between "es" and "es-mx".
    EXPECT_EQ(detail::systemLanguageFor(L::German, L::Austria), "de");
    EXPECT_EQ(detail::systemLanguageFor(L::Chinese, L::China), "zh-hans");
    EXPECT_EQ(detail::systemLanguageFor(L::Polish, L::Poland), "pl");
    EXPECT_EQ(detail::systemLanguageFor(L::Portuguese, L::Brazil), "pt-br");
    // European Portuguese is not given the Brazilian catalogue. It takes the default, which is
    // "en" until a setting says otherwise.
    EXPECT_EQ(detail::systemLanguageFor(L::Portuguese, L::Portugal), "en");
    ConfigSystem store;
    // The global points at a local object, so it must be set back to null before store is
    // destroyed.
    vyx::services::settings::gConfigSystem = &store;
    store.set("location.defaultLanguage", "de", ConfigScope::Application);
    EXPECT_EQ(detail::systemLanguageFor(L::Portuguese, L::Portugal), "de");
    // English has its own answer, so the configured default "de" is not used.
    EXPECT_EQ(detail::systemLanguageFor(L::English, L::Portugal), "en");
    vyx::services::settings::gConfigSystem = nullptr;
    // The result depends on the machine's locale, so only its presence can be checked.
    EXPECT_FALSE(systemLanguage().empty());
}

TEST(Localization, CultureTable) {
    vyx::test::RecordingLogger logger;
    vyx::services::localization::LocalizationSystem system;
    system.init("en-US", vyx::services::localization::iso639CultureTable());
    EXPECT_EQ(system.getCultureFromISO639("de"), "de-DE");
    EXPECT_EQ(system.getCultureFromISO639("zh-hant"), "zh-TW");
    // Codes that are found log nothing, so the one record below belongs to the failed lookup.
    EXPECT_TRUE(logger.records().empty());
    EXPECT_EQ(system.getCultureFromISO639("pt-BR"), "en-US");
    ASSERT_EQ(logger.records().size(), 1u);
    EXPECT_EQ(logger.records()[0].severity, vyx::ILogger::Warn);
    EXPECT_EQ(logger.records()[0].message,
              "Cannot find Language Code 'pt-BR'! Returning default culture 'en-US'!");
}

TEST(Localization, QtTranslatorAdapterBeforeAndAfterTheApplication) {
    Catalogues catalogues(kStandard);
    ASSERT_TRUE(catalogues.ok());
    gLanguage = std::make_unique<Language>(Language::kXmlCatalogue, "fr");
    {
        // Built before the application object: it takes effect once the object exists.
        vyx::services::qtUtils::QtTranslatorAdapter adapter(gLanguage);
        // QCoreApplication keeps referring to argc and argv, so they are declared first and
        // outlive it.
        int argc = 1;
        char name[] = "l10n";
        char* argv[] = {name, nullptr};
        // Locals are destroyed in reverse order, so here the application goes before the adapter.
        // In the second block the adapter goes first.
        QCoreApplication app(argc, argv);
        EXPECT_EQ(QCoreApplication::translate("any", "Both"), "Les deux");
        // A different context finds its text as well: the lookup goes by key alone.
        EXPECT_EQ(QCoreApplication::translate("other", "Only_English"), "English only");
        {
            vyx::services::qtUtils::QtTranslatorAdapter second(gLanguage);
            EXPECT_EQ(QCoreApplication::translate("any", "Both"), "Les deux");
        }
        // The end of the second adapter must not take the first one's translations away.
        EXPECT_EQ(QCoreApplication::translate("any", "Both"), "Les deux");
    }
    {
        int argc = 1;
        char name[] = "l10n";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        // Without a translator Qt returns the source text itself.
        EXPECT_EQ(QCoreApplication::translate("any", "Both"), "Both"); // no adapter any more
        vyx::services::qtUtils::QtTranslatorAdapter adapter(gLanguage);
        EXPECT_EQ(QCoreApplication::translate("any", "Both"), "Les deux");
    }
    // The adapters were built from gLanguage, so it is released only after both blocks have ended.
    gLanguage.reset();
}
