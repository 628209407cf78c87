// Writes Qt's own qwebchannel.js to the given file: the sign-in pages of the identity stand-in that
// the local demo (scripts/start.sh --demo) runs load it, as the real sign-in pages bring their own.
#include <cstdio>

#include <QFile>
#include <QString>
#include <QWebChannel>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argc > 0 ? argv[0] : "portavo_demo_script");
        return 2;
    }
    // Keeps the library, and the script among its resources, linked in.
    (void)QWebChannel::staticMetaObject.className();
    const QString out = QString::fromLocal8Bit(argv[1]);
    QFile::remove(out);
    if (!QFile::copy(QStringLiteral(":/qtwebchannel/qwebchannel.js"), out)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
