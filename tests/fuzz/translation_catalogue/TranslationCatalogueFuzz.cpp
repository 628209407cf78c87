// Fuzz target for the translation catalogue reader: the input is a catalogue file, loaded as the
// requested language over an English one and looked up.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QString>

#include "shell/l10n/XmlTranslatorImpl.h"

namespace {

// A private folder for the run's two catalogue files; removed at exit.
const std::string& folder() {
    static const std::string path = [] {
        char pattern[] = "/tmp/translation-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        std::string result = made != nullptr ? std::string(made) + "/" : std::string();
        static std::string removed;
        removed = result;
        std::atexit([] {
            std::remove((removed + "en.xml").c_str());
            std::remove((removed + "fr.xml").c_str());
            rmdir(removed.c_str());
        });
        return result;
    }();
    return path;
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536 || folder().empty()) {
        return 0;
    }
    static const uint8_t english[] =
        "<?xml version=\"1.0\"?><locStrings locale=\"en\"><locString Key=\"ok\">OK</locString></locStrings>";
    if (!writeFile(folder() + "en.xml", english, sizeof(english) - 1) ||
        !writeFile(folder() + "fr.xml", data, size)) {
        return 0;
    }
    vyx::services::localization::XmlTranslatorImpl translator;
    (void)translator.load(QString::fromStdString(folder()), QStringLiteral("fr"), QStringLiteral(".xml"));
    (void)translator.translate("ok");
    (void)translator.translate("Menu_Title");
    return 0;
}
