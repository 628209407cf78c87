// The tool runner over small scripts the tests write, and the ELF database with a real addr2line.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "crash/callstack/AddressRep.h"
#include "crash/callstack/Callstack.h"
#include "crash/callstack/DWARF3File.h"
#include "crash/callstack/Win32Runner.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"

namespace {

using namespace Vey::Callstack;
using vyx::test::commandOutput;
using vyx::test::runQuietly;
using vyx::test::TempDir;

// Runs Win32Runner against shell scripts with known behaviour, then puts DWARF3File on top of such
// scripts and of the real addr2line. The runner tests set the program and limits, call Run, and
// read exit code, state and output afterwards; Reset comes between runs of one runner. The
// database tests that choose their own tools or options do so before Init. script() writes an
// executable file into the test's folder and returns its path, closing the stream before chmod so
// that the file is ready to run.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Win32Runner, CollectsOutputAndExitCodeWithoutAShell) {
    TempDir dir;
    // Arguments arrive one by one, quotes and semicolons included; the working folder is the tool's.
    const std::string tool =
        script(dir, "echoargs", "for a in \"$@\"; do echo \"[$a]\"; done\necho err >&2\npwd\nexit 3\n");
    Win32Runner runner;
    runner.SetProgram(tool);
    runner.SetArguments({"a b", "'; touch " + dir.file("pwned") + "'", "$(id)"});
    // Run returns the script's own code, 3. The output holds both streams in the order written,
    // and pwd prints the script's folder.
    EXPECT_EQ(runner.Run(), 3);
    EXPECT_EQ(runner.GetOutput(),
              "[a b]\n['; touch " + dir.file("pwned") + "']\n[$(id)]\nerr\n" + dir.path() + "\n");
    // kRunning is also the state after a normal end: the state tells how a run was cut short, and
    // IsRunning tells whether it is over.
    EXPECT_EQ(runner.GetRunState(), RunState::kRunning);
    EXPECT_FALSE(runner.IsRunning());
    EXPECT_NE(access(dir.file("pwned").c_str(), F_OK), 0);

    runner.Reset();
    runner.SetProgram(dir.file("absent"));
    // A program that cannot be started has an exit code of its own, and nothing of the earlier
    // run's output remains.
    EXPECT_EQ(runner.Run(), Win32Runner::kNotStartedExitCode);
    EXPECT_EQ(runner.GetOutput(), "");
}

TEST(Win32Runner, SilentToolIsStoppedAtTheResponseTimeout) {
    TempDir dir;
    // The script's child holds the output open too: the whole group goes.
    const std::string tool = script(dir, "hang", "echo started\nsleep 300 &\nsleep 300\n");
    Win32Runner runner;
    runner.SetProgram(tool);
    runner.SetResponseTimeout(1);
    runner.SetUnilateralTimeout(0); // raised to the response time-out
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runner.Run(), Win32Runner::kTerminatedExitCode);
    // The bounds allow for a slow machine: 0.9 is just under the 1 s time-out, while 60 is far
    // below the 300 s the script would sleep.
    EXPECT_LT(secondsSince(start), 60.0);
    EXPECT_GE(secondsSince(start), 0.9);
    EXPECT_EQ(runner.GetRunState(), RunState::kTimedOut);
    EXPECT_EQ(runner.GetUnilateralTimeout(), 1);
    EXPECT_EQ(runner.GetOutput(), "started\n");
}

TEST(Win32Runner, TalkativeToolIsStoppedAtTheUnilateralTimeoutUnlessItSaysKeepalive) {
    TempDir dir;
    const std::string chatty = script(dir, "chatty", "while true; do echo tick; sleep 0.05; done\n");
    Win32Runner runner;
    runner.SetProgram(chatty);
    // Output every 50 ms keeps the response deadline away; the unilateral one ends the run.
    runner.SetResponseTimeout(2);
    runner.SetUnilateralTimeout(3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runner.Run(), Win32Runner::kTerminatedExitCode);
    EXPECT_GE(secondsSince(start), 2.9);
    EXPECT_EQ(runner.GetRunState(), RunState::kTimedOut);

    // "keepalive" moves the unilateral deadline: a tool that says it and then ends runs past it.
    const std::string alive =
        script(dir, "alive", "i=0\nwhile [ $i -lt 100 ]; do echo keepalive; sleep 0.05; i=$((i+1)); done\n");
    runner.Reset();
    runner.SetProgram(alive);
    runner.SetResponseTimeout(2);
    runner.SetUnilateralTimeout(2);
    // A hundred lines with a 0.05 s pause after each take at least 5 s, well past the 2 s limit,
    // so exit code 0 is possible only if the deadline kept moving.
    EXPECT_EQ(runner.Run(), 0);
    EXPECT_EQ(runner.GetRunState(), RunState::kRunning);
}

// The runner calls this during a run with the pointer given to SetCancelCheck, and true ends the
// run. Waiting for output makes sure that hello has arrived before the cancel.
bool cancelAfterOutput(Win32Runner& runner, void* calls) {
    ++*static_cast<int*>(calls);
    return !runner.GetOutput().empty();
}

TEST(Win32Runner, CancelCrashAndOutputLimit) {
    TempDir dir;
    Win32Runner runner;
    int calls = 0;
    runner.SetProgram(script(dir, "slow", "echo hello\nsleep 300\n"));
    runner.SetCancelCheck(cancelAfterOutput, &calls);
    EXPECT_EQ(runner.Run(), Win32Runner::kTerminatedExitCode);
    EXPECT_EQ(runner.GetRunState(), RunState::kCancelled);
    EXPECT_GT(calls, 0);

    runner.Reset();
    // Cleared so that the next run can end by its own signal; this check returns true as soon as
    // there is output, and the script prints a line first.
    runner.SetCancelCheck(nullptr, nullptr);
    runner.SetProgram(script(dir, "crash", "echo dying\nkill -SEGV $$\n"));
    // Time-out, cancel and death by signal share one exit code, so GetRunState is needed to tell
    // them apart.
    EXPECT_EQ(runner.Run(), Win32Runner::kTerminatedExitCode);
    EXPECT_EQ(runner.GetRunState(), RunState::kException);
    EXPECT_EQ(runner.GetOutput(), "dying\n");

    // Twenty megabytes through a limit of one: the oldest output goes, memory stays bounded.
    runner.Reset();
    runner.SetOutputLimit(1000000, 250000);
    runner.SetProgram(script(dir, "flood", "head -c 20000000 /dev/zero | tr '\\0' x\necho END\n"));
    EXPECT_EQ(runner.Run(), 0);
    // The bound leaves 1024 bytes of room above the limit. END is written last, so finding it at
    // the end shows that cutting takes from the front.
    EXPECT_LE(runner.GetOutput().size(), 1000000u + 1024u);
    EXPECT_TRUE(runner.OutputWasCut());
    EXPECT_EQ(runner.GetOutput().substr(runner.GetOutput().size() - 4), "END\n");
}

std::string selfPath() {
    char buffer[4096];
    // readlink writes no terminator and returns a length, so the string is built from that; a
    // failure gives an empty path.
    const ssize_t got = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// A lea relative to rip with displacement 0 yields the address of the instruction after it, which
// lies in this function's body; the form is specific to x86-64. Inlined, the address would belong
// to the calling test instead.
__attribute__((noinline)) uint64_t addressInHere() {
    uint64_t address = 0;
    asm volatile("lea 0(%%rip), %0" : "=r"(address));
    return address;
}

struct Resolved {
    int bits = 0;
    std::string function;
    std::string file;
    int line = 0;
};

// Slot 0 carries file and line, slot 1 the function; the offset within the function is not kept.
Resolved resolve(DWARF3File& database, uint64_t address) {
    AddressRepText texts[4];
    int integers[4] = {};
    Resolved out;
    out.bits = database.GetAddressRep(AddressRepFileLine | AddressRepFunction, address, texts, integers);
    out.function = texts[1];
    out.file = texts[0];
    out.line = integers[0];
    return out;
}

// With -f the tool prints the function on the first line and file:line on the second. Empty output
// leaves both strings empty.
std::pair<std::string, std::string> addr2line(const std::string& file, uint64_t address) {
    char hex[32];
    std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(address));
    std::istringstream lines(commandOutput("addr2line -f -e '" + file + "' " + hex));
    std::string function;
    std::string fileLine;
    std::getline(lines, function);
    std::getline(lines, fileLine);
    return {function, fileLine};
}

TEST(DWARF3File, ResolvesThisProgramLikeAddr2line) {
    if (access("/usr/bin/addr2line", X_OK) != 0) {
        GTEST_SKIP() << "addr2line is not installed";
    }
    const uint64_t address = addressInHere();
    DWARF3File database;
    ASSERT_TRUE(database.Init(selfPath().c_str(), true));
    ASSERT_TRUE(database.IsValidElf());
    EXPECT_TRUE(database.IsRelocatable()); // a position-independent program
    EXPECT_GT(database.GetCodeSize(), 0u);
    EXPECT_EQ(database.GetBaseAddress(), GetModuleBaseAddress(nullptr));
    const Resolved found = resolve(database, address);
    ASSERT_EQ(found.bits, AddressRepFileLine | AddressRepFunction);
    EXPECT_NE(found.function.find("addressInHere"), std::string::npos) << found.function;
    EXPECT_NE(found.file.find("ToolRunnerTest.cpp"), std::string::npos) << found.file;

    // The program runs at a base chosen at load time, but addr2line expects addresses as the file
    // has them. With a base of 0x555555554000, the address 0x555555559010 becomes 0x5010.
    const auto [function, fileLine] = addr2line(selfPath(), database.ToolAddress(address));
    EXPECT_EQ(found.function, function);
    // addr2line may append a note such as " (discriminator 2)"; cutting at the first space removes
    // it. Without a space, find gives npos and the whole text is compared.
    EXPECT_EQ(fileLine.substr(0, fileLine.find(' ')), found.file + ":" + std::to_string(found.line));
}

TEST(DWARF3File, FixedAddressProgramAndSetAddedThroughTheSet) {
    TempDir dir;
    std::ofstream(dir.file("p.c"))
        << "int alpha(int x) { return x * 3; }\nint main(void) { return alpha(2); }\n";
    if (!runQuietly("cc -g -O0 -fno-pie -no-pie -o " + dir.file("p") + " " + dir.file("p.c"))) {
        GTEST_SKIP() << "cc is not available";
    }
    // nm prints bare hex digits, hence base 16. The exact match on the third field skips names
    // that merely contain alpha; no match gives empty text, on which stoull throws.
    const uint64_t alpha =
        std::stoull(commandOutput("nm " + dir.file("p") + " | awk '$3==\"alpha\"{print $1}'"), nullptr, 16);
    AddressRepLookupSet set;
    set.EnableAutoDiscovery(false);
    ASSERT_TRUE(
        set.AddSymbolFile(dir.file("p").c_str(), kUnknownBaseAddress, true, nullptr, nullptr, nullptr));
    IAddressRepLookup* database = set.FindSymbolFile(dir.file("p").c_str());
    ASSERT_NE(database, nullptr);
    auto* elf = static_cast<DWARF3File*>(database->AsInterface(DWARF3File::kTypeId));
    ASSERT_NE(elf, nullptr);
    EXPECT_FALSE(elf->IsRelocatable());
    // Code linked without position independence runs where the linker put it, so the address for
    // the tool equals the runtime one.
    EXPECT_EQ(elf->ToolAddress(alpha + 4), alpha + 4);
    const Resolved found = resolve(*elf, alpha + 4);
    EXPECT_EQ(found.function, "alpha");
    EXPECT_NE(found.file.find("p.c"), std::string::npos);
    EXPECT_EQ(found.line, 1);
}

TEST(DWARF3File, ToolsThatFailLeaveTheFrameUnresolved) {
    TempDir dir;
    const std::string self = selfPath();
    const uint64_t address = addressInHere();
    struct Case {
        const char* name;
        std::string body;
        int bits;
    };
    // garbage and flood differ although neither names a function: bytes of value 1 count as a
    // first line, while zero bytes give no answer.
    const Case cases[] = {
        {"questions", "printf '??\\n??:0\\n'\n", 0},
        // Not an answer, but a first line all the same: it is shown as the function.
        {"garbage", "head -c 3000 /dev/zero | tr '\\0' '\\001'\n", AddressRepFunction},
        {"empty", "exit 0\n", 0},
        {"crash", "kill -SEGV $$\n", 0},
        {"hang", "sleep 300\n", 0},
        {"flood", "head -c 5000000 /dev/zero\n", 0},
    };
    for (const Case& c : cases) {
        DWARF3File database;
        // Only the hanging tool meets its time-out; the others get time to spare on a loaded machine.
        database.SetToolTimeouts(c.body.rfind("sleep", 0) == 0 ? 1 : 30, 30);
        // Each case has a database of its own, so no result carries over from the tool before.
        database.SetToolPaths({script(dir, c.name, c.body)});
        ASSERT_TRUE(database.Init(self.c_str(), true));
        const auto start = std::chrono::steady_clock::now();
        const Resolved found = resolve(database, address);
        EXPECT_EQ(found.bits, c.bits) << c.name;
        EXPECT_LT(secondsSince(start), 60.0) << c.name;
    }
    // A missing tool is passed over; an error text sends the lookup to the next tool.
    DWARF3File database;
    database.SetToolPaths({dir.file("absent"),
                           script(dir, "refuses", "echo 'addr2line: x: File format not recognized'\n"),
                           script(dir, "answers", "printf 'fn\\n/src/x.cpp:42 (discriminator 1)\\n'\n")});
    ASSERT_TRUE(database.Init(self.c_str(), true));
    const Resolved found = resolve(database, address);
    // absent cannot start and refuses prints an error text, so the answer comes from the third
    // tool. The number stops at 42, and the discriminator note is dropped.
    EXPECT_EQ(found.bits, AddressRepFileLine | AddressRepFunction);
    EXPECT_EQ(found.function, "fn");
    EXPECT_EQ(found.file, "/src/x.cpp");
    EXPECT_EQ(found.line, 42);
}

TEST(DWARF3File, ToolArgumentsAndContainerExtraction) {
    TempDir dir;
    // A stand-in that prints its arguments as the answer.
    const std::string tool = script(dir, "args", "echo \"$1 $2 $4\"\necho \"$3:7\"\n");
    // A container: "SCE", a zero byte, the image offset at 16, then a copy of a small real ELF image.
    std::ifstream in("/usr/bin/true", std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length is given because the text holds zero bytes; without it the string would end after
    // SCE.
    std::string container("SCE\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    const uint64_t offset = 64;
    // Writes the offset with the highest byte first: for 64 that is seven zero bytes and then
    // 0x40, filling positions 16 to 23. The padding after the loop runs up to byte 64, where the
    // image starts.
    for (int i = 7; i >= 0; --i) {
        container += static_cast<char>((offset >> (i * 8)) & 0xFF);
    }
    container.resize(offset, '\0');
    container += image;
    // The process id keeps the name apart from other runs, because the extracted copy goes to the
    // tools folder and not to this test's own; it is removed by hand at the end for the same
    // reason.
    const std::string name = "game" + std::to_string(getpid());
    const std::string path = dir.file(name + ".self");
    std::ofstream(path, std::ios::binary) << container;

    DWARF3File database;
    // With this option the address reaches the tool unchanged, although the file is not a loaded
    // module.
    database.SetOption(DWARF3File::kOptionNoModuleLookup, 1);
    database.SetToolPaths({tool});
    ASSERT_TRUE(database.Init(path.c_str(), true));
    ASSERT_TRUE(database.IsValidElf());
    AddressRepText texts[4];
    int integers[4] = {};
    // The script shows the argument order -f, -e, file, address. This address needs more than 32
    // bits and is written with 16 hex digits; 0x40 further down gets 8.
    EXPECT_EQ(database.GetAddressRep(AddressRepFunction | AddressRepFileLine, 0x123456789A, texts, integers),
              AddressRepFunction | AddressRepFileLine);
    EXPECT_EQ(texts[1], "-f -e 0x000000123456789a");
    std::string folder;
    ASSERT_TRUE(GetToolsFolder(folder));
    EXPECT_EQ(texts[0], folder + name + ".elf");
    EXPECT_EQ(integers[0], 7);
    EXPECT_EQ(database.GetAddressRep(AddressRepFunction, 0x40, texts, integers), AddressRepFunction);
    EXPECT_EQ(texts[1], "-f -e 0x00000040");
    std::ifstream extracted(folder + name + ".elf", std::ios::binary);
    std::string copy((std::istreambuf_iterator<char>(extracted)), std::istreambuf_iterator<char>());
    // Compared as a plain condition, so that a mismatch does not print the binary image.
    EXPECT_TRUE(copy == image);
    std::remove((folder + name + ".elf").c_str());
}

TEST(DWARF3File, ConsoleKitFormWhenItsSdkIsSet) {
    TempDir dir;
    ASSERT_TRUE(runQuietly("mkdir -p " + dir.file("sdk/host_tools/bin")));
    // The kit's tool answers in its five-line form; it sees the console-kit arguments.
    script(dir, "sdk/host_tools/bin/orbis-bin",
           "[ \"$1\" = -i ] && [ \"$3\" = -a2l ] || { echo 'Invalid user input'; exit 1; }\n"
           "printf 'Address:  0x%s\\r\\n\\r\\nDirectory: C:/src/game\\nFile Name: main.cpp\\nLine "
           "Number: 57\\nFunction: Game::Tick(float)\\n' \"${4#0x}\"\n");
    setenv("SCE_ORBIS_SDK_DIR", dir.file("sdk").c_str(), 1);
    EXPECT_TRUE(DWARF3File::ConsoleKitForm());
    DWARF3File database;
    database.SetOption(DWARF3File::kOptionNoModuleLookup, 1);
    // The result is kept and asserted later: a failed ASSERT returns at once and would leave the
    // variable set for the tests that follow.
    const bool ready = database.Init(selfPath().c_str(), true);
    AddressRepText texts[4];
    int integers[4] = {};
    const int bits = database.GetAddressRep(AddressRepFunction | AddressRepFileLine | AddressRepAddress,
                                            0x1234, texts, integers);
    unsetenv("SCE_ORBIS_SDK_DIR");
    ASSERT_TRUE(ready);
    EXPECT_EQ(bits, AddressRepFunction | AddressRepFileLine | AddressRepAddress);
    EXPECT_EQ(texts[1], "Game::Tick(float)");
    // Directory and file are joined and slashes become backslashes.
    EXPECT_EQ(texts[0], "C:\\src\\game\\main.cpp");
    EXPECT_EQ(integers[0], 57);
    EXPECT_EQ(texts[3], "0x00001234");
    EXPECT_EQ(integers[3], 0x1234);

    // Lines without a colon or with a line of 0 deliver nothing of theirs.
    AddressRepText parsed[4];
    int numbers[4] = {};
    // The first and third rows have no colon and the last has nothing after it; a directory and a
    // line number alone set no bit.
    EXPECT_EQ(
        DWARF3File::ParseConsoleKitOutput("no colon\nDir: d\nFile x\nLine: 3\nFunction:\n", parsed, numbers),
        0);
    EXPECT_EQ(parsed[0], "");
    EXPECT_EQ(
        DWARF3File::ParseConsoleKitOutput("A: 1\nDir: d\nFile: f\nLine: 0\nFunction: g\n", parsed, numbers),
        AddressRepAddress | AddressRepFunction);
    EXPECT_TRUE(DWARF3File::HasConsoleKitErrorText("ERROR: no such file"));
    // An ordinary answer may name a function called error, so the word alone does not make it an
    // error text.
    EXPECT_FALSE(DWARF3File::HasConsoleKitErrorText("Function: error"));
}

} // namespace
