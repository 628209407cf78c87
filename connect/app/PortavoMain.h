#pragma once

#include <functional>

namespace vyx::apps {

class CommandLine;

// The program function of Portavo: start-up, the event loop, shutdown in order. Returns -1 when the
// gRPC port is unusable, otherwise the event loop's exit code (-2 when the server did not start).
int app_main(int argc, char** argv);

// Declares the program's one switch, "allowRemoteConnection", and parses the command line.
void registerCommandLineSwitches(CommandLine& commandLine);

// Builds the router, the kernel registry with "kernel0" and its components; returns the function
// that runs the event loop.
std::function<int()> createKernels(const CommandLine& commandLine);
void startKernels();
void stopKernels();
void destroyKernels();

} // namespace vyx::apps
