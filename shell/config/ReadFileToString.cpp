/*
 * Reads a file or embedded resource in one go and returns its text; an unopenable file and an
 * empty one give the same result.
 */
#include "shell/config/ReadFileToString.h"

#include <QFile>

#include "foundation/logging/Log.h"

namespace vyx::apps {

std::string readFileToString(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::string();
    }
    const QByteArray bytes = file.readAll();
    // QByteArray::constData is NUL-terminated, so this stops at the first NUL.
    std::string text(bytes.constData());
    // The sizes differ only when a NUL cut the text.
    if (text.size() != static_cast<size_t>(bytes.size())) {
        VYX_LOG_WARN("File [{}] holds a NUL byte at {}; what follows it is ignored", path, text.size());
    }
    return text;
}

} // namespace vyx::apps
