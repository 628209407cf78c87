#include "shell/config/ReadFileToString.h"

#include <QFile>

namespace vyx::apps {

std::string readFileToString(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::string();
    }
    const QByteArray bytes = file.readAll();
    // QByteArray::constData is NUL-terminated, so this stops at the first NUL.
    return std::string(bytes.constData());
}

} // namespace vyx::apps
