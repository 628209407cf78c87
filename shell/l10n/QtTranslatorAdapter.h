#pragma once

#include <memory>

#include <QTranslator>

namespace vyx::apps {
class Language;
}

namespace vyx::services::qtUtils {

// Routes every Qt translation request, from code and QML, to the language object. Installs
// itself into the application object, or as soon as one is created.
class QtTranslatorAdapter : public QTranslator {
public:
    explicit QtTranslatorAdapter(const std::unique_ptr<apps::Language>& language);
    ~QtTranslatorAdapter() override;

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }

    // Installs every live adapter into the current application object.
    static void installIntoApplication();

private:
    const std::unique_ptr<apps::Language>& mLanguage;
};

} // namespace vyx::services::qtUtils
