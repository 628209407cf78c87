// Fuzz target for the command line and the launch URI in it: the input is split at NUL bytes
// into arguments, parsed with the bridge's options, and its overrides applied to a store.
#include <cstddef>
#include <cstdint>
#include <string>

#include <QStringList>

#include "shell/cmdline/CommandLine.h"
#include "shell/config/ConfigSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    QStringList args{QStringLiteral("Portavo")};
    size_t start = 0;
    while (start <= text.size() && args.size() < 64) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string piece = text.substr(start, end - start);
        args.append(QString::fromUtf8(piece.data(), static_cast<int>(piece.size())));
        vyx::apps::LaunchUri uri;
        (void)uri.parse(piece);
        (void)vyx::apps::portFromText(piece);
        start = end + 1;
    }
    vyx::apps::CommandLine commandLine(args);
    commandLine.parse({{{"allowRemoteConnection"}}, {{"silent"}}},
                      {{"port", "port", {"port"}}, {"uri", "uri", {"uri", "u"}}});
    vyx::services::settings::ConfigSystem store;
    vyx::apps::applyCommandLineOverrides(commandLine, store);
    return 0;
}
