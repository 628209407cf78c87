#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCommandLineParser>
#include <QStringList>

#include "foundation/kvps/KVPs.h"

namespace vyx::services::settings {
class ConfigSystem;
}

namespace vyx::apps {

// A switch without value; names are given without dashes.
struct CommandLineFlag {
    std::vector<const char*> names;
};

// An option that takes a value (empty by default).
struct CommandLineValueOption {
    const char* valueName = "";
    const char* description = "";
    std::vector<const char*> names;
};

// The program's arguments and what the parser made of them. One per process, owned by main.
class CommandLine {
public:
    explicit CommandLine(QStringList args);
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Registers the tables and parses; "-name" and "--name" are the same option. Unknown options
    // and missing values are ignored.
    void parse(const std::vector<CommandLineFlag>& flags, const std::vector<CommandLineValueOption>& valued);
    bool isSet(const char* name) const;
    std::vector<std::string> positionalArguments() const;

    QStringList arguments;
    QCommandLineParser parser;
};

// Copies argv (UTF-8) into a new command line, which becomes the process's current one.
std::unique_ptr<CommandLine> getCommandLine(int& argc, char** argv);
// The command line made last by getCommandLine and still alive, or null.
const CommandLine* currentCommandLine();

// scheme "://" path ["?" query], for the schemes "pallack", "pallack2" and "portavo.microsoft".
struct LaunchUri {
    std::string uri;
    std::string scheme;
    std::string path;
    KVPs query;

    bool parse(const std::string& text);
};

// The first positional argument that is an accepted launch URI; empty when there is none.
LaunchUri parseLaunchUri(const CommandLine& commandLine);

// A port number text read like decimal strtol (leading digits count); outside 1 to 65535 gives 0.
int portFromText(const std::string& text);

// The connect bridge's command-line overrides, written in the Application scope.
void applyCommandLineOverrides(const CommandLine& commandLine, services::settings::ConfigSystem& store);
// The same for the process's current command line; nothing when there is none.
void applyCommandLineOverrides(services::settings::ConfigSystem& store);

} // namespace vyx::apps
