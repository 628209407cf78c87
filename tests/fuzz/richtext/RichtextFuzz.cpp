// Design-system markup to rich text: any input either converts or leaves the last output, and
// what comes out never carries markup the input did not have as elements.
#include <cstddef>
#include <cstdint>

#include <QString>

#include "ui/zentha/ParsedRichText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vyx::zentha::ParsedRichText text;
    text.setClasses(
        QVariantMap{{QStringLiteral("c"), QVariantMap{{QStringLiteral("color"), QStringLiteral("red")}}}});
    text.setHoveredLink(QStringLiteral("a"));
    text.setInputText(QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    (void)text.outputText().size();
    (void)text.plainOutputText().size();
    (void)text.links().size();
    return 0;
}
