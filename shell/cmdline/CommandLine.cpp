/*
 * Turns the program's arguments into options, launch URIs and configuration overrides.
 * getCommandLine() copies argv and publishes the object through an atomic pointer; parse() must
 * run next, because the queries read the parser's result. The overrides then take the first
 * accepted launch URI from the positional arguments and write its port and version to the store.
 * The published pointer does not own its object, so the unique_ptr must outlive every use of it.
 */
#include "shell/cmdline/CommandLine.h"

#include <atomic>
#include <cstdlib>

#include <QCommandLineOption>

#include "foundation/strings/StringUtils.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::apps {

namespace {

std::atomic<const CommandLine*> gCurrentCommandLine{nullptr};

// Null names are dropped, so a table entry holding nothing else gives an empty list, which parse()
// does not register.
QStringList namesOf(const std::vector<const char*>& names) {
    QStringList out;
    for (const char* name : names) {
        if (name != nullptr) {
            out << QString::fromUtf8(name);
        }
    }
    return out;
}

// Only the text is lowered, so the prefix must already be lower case or nothing matches.
bool startsWithIgnoreCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && foundation::toLower(text.substr(0, prefix.size())) == prefix;
}

} // namespace

CommandLine::CommandLine(QStringList args) : arguments(std::move(args)) {}

CommandLine::~CommandLine() {
    const CommandLine* self = this;
    // Clears the pointer only while it still names this object; a command line made later stays
    // current when an older one dies. The exchange overwrites its expected value on failure, hence
    // the local copy.
    gCurrentCommandLine.compare_exchange_strong(self, nullptr);
}

void CommandLine::parse(const std::vector<CommandLineFlag>& flags,
                        const std::vector<CommandLineValueOption>& valued) {
    for (const CommandLineFlag& flag : flags) {
        const QStringList names = namesOf(flag.names);
        if (!names.isEmpty()) {
            parser.addOption(QCommandLineOption(names));
        }
    }
    for (const CommandLineValueOption& option : valued) {
        const QStringList names = namesOf(option.names);
        if (!names.isEmpty()) {
            parser.addOption(
                QCommandLineOption(names, QString::fromUtf8(option.description ? option.description : ""),
                                   QString::fromUtf8(option.valueName ? option.valueName : ""), QString()));
        }
    }
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Unknown options and stray values leave the program running with what was recognised.
    (void)parser.parse(arguments);
}

bool CommandLine::isSet(const char* name) const {
    if (name == nullptr) {
        return false;
    }
    const QString option = QString::fromUtf8(name);
    // Asking the parser about a name it does not know only prints a warning; avoid that.
    if (!parser.optionNames().contains(option)) {
        return false;
    }
    return parser.isSet(option);
}

std::vector<std::string> CommandLine::positionalArguments() const {
    std::vector<std::string> out;
    for (const QString& argument : parser.positionalArguments()) {
        out.push_back(argument.toStdString());
    }
    return out;
}

std::unique_ptr<CommandLine> getCommandLine(int& argc, char** argv) {
    QStringList args;
    // The program name in argv[0] is kept because the parser skips the first entry. A null entry
    // becomes an empty string, so the later ones keep their positions.
    for (int i = 0; i < argc && argv != nullptr; ++i) {
        args << QString::fromUtf8(argv[i] != nullptr ? argv[i] : "");
    }
    auto commandLine = std::make_unique<CommandLine>(std::move(args));
    // Published before parse() has run; until then isSet() answers false for every name.
    gCurrentCommandLine.store(commandLine.get());
    return commandLine;
}

const CommandLine* currentCommandLine() {
    return gCurrentCommandLine.load();
}

bool LaunchUri::parse(const std::string& text) {
    const size_t sep = text.find("://");
    if (sep != std::string::npos) {
        scheme = text.substr(0, sep);
        const std::string rest = text.substr(sep + 3);
        if (!rest.empty()) {
            const size_t q = rest.find('?');
            if (q != std::string::npos) {
                path = rest.substr(0, q);
                foundation::parseKeyValuePairs(query, rest.substr(q + 1), "=", "&", true);
            } else {
                path = rest;
            }
        }
    }
    static const std::string kLegacyPrefix = "launchgame/";
    if (scheme == "pallack" && startsWithIgnoreCase(path, kLegacyPrefix)) {
        query.set("offerIds", path.substr(kLegacyPrefix.size()));
        query.set("cmdParams", query.getString("CommandParams"));
        path = "game/launch/";
        scheme = "pallack2";
    }
    if (scheme == "pallack" || scheme == "pallack2" || scheme == "portavo.microsoft") {
        uri = text;
        return true;
    }
    scheme.clear();
    path.clear();
    query = KVPs();
    return false;
}

LaunchUri parseLaunchUri(const CommandLine& commandLine) {
    LaunchUri launchUri;
    for (const std::string& argument : commandLine.positionalArguments()) {
        if (launchUri.parse(argument)) {
            break;
        }
    }
    return launchUri;
}

int portFromText(const std::string& text) {
    // Decimal strtol: leading white space skipped, digits up to the first other character.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // The range is checked on the long, before narrowing: "8080x" gives 8080, while "70000", "-1"
    // and "" give 0.
    return value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
}

void applyCommandLineOverrides(const CommandLine& commandLine, services::settings::ConfigSystem& store) {
    using services::settings::ConfigScope;
    if (commandLine.isSet("allowRemoteConnection")) {
        store.set("allowRemoteConnection", true, ConfigScope::Application);
    }
    const LaunchUri launchUri = parseLaunchUri(commandLine);
    // Without an accepted URI the path is empty and the function ends here; allowRemoteConnection
    // above applies regardless.
    if (foundation::toLower(launchUri.path).find("launch") == std::string::npos) {
        return;
    }
    store.set("connectPlatform", "microsoft", ConfigScope::Application);
    // A malformed or out-of-range port never stops start-up: it becomes 0, which start-up reports.
    int port = portFromText(store.get("app.portavoMsPort", ""));
    const std::string queryPort = launchUri.query.getString("port");
    // A port in the query replaces the configured one even when malformed: "port=abc" stores 0 and
    // does not fall back to app.portavoMsPort.
    if (!queryPort.empty()) {
        port = portFromText(queryPort);
    }
    store.set("grpcPort", port, ConfigScope::Application);
    const std::string version = launchUri.query.getString("version");
    if (!version.empty()) {
        store.set("connectVersion", version, ConfigScope::Application);
    }
}

void applyCommandLineOverrides(services::settings::ConfigSystem& store) {
    const CommandLine* commandLine = currentCommandLine();
    if (commandLine != nullptr) {
        applyCommandLineOverrides(*commandLine, store);
    }
}

} // namespace vyx::apps
