/*
 * Starts real programs through Process and follows them with ProcessMonitor. createProcess leaves
 * the program suspended, run() lets it go, and the monitor, built from the handles in between,
 * tells when it has ended. The parameterised tests run once with cgroups allowed and once without,
 * expecting the same results. The elevation test is a pair: one test starts this same binary again
 * in a private mount namespace, and the other does the real work there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <csignal>
#include <unistd.h>

#include "elevation/gamemanagement/ProcessMonitor.h"
#include "elevation/process/Process.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::services::gameManagement::MonitorJobObject;
using vyx::services::gameManagement::ProcessHandle;
using vyx::services::gameManagement::ProcessMonitor;
using vyx::services::process::Process;
using vyx::services::process::ProcessInfo;
namespace platform = vyx::services::process::platform;

// Owns a new folder under /tmp and removes it with its contents on destruction, so a program
// writing there must have ended by then.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vyxprocXXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps the NULs inside a literal, where the plain string constructor would stop at the first. N
// also counts the NUL the compiler appends, so "A=1\0\0" has N = 6 and gives 5 characters.
template <size_t N>
std::string envText(const char (&text)[N]) {
    return std::string(text, N - 1);
}

// Must be called while the Process still has its handles. Without them the monitor gets an empty
// handle, which it refuses, as the last test shows.
ProcessMonitor monitorFor(const Process& process) {
    const platform::ChildHandles* h = process.handles();
    ProcessHandle handle;
    if (h != nullptr) {
        handle.pidfd = h->pidfd;
        handle.job = h->job;
    }
    return ProcessMonitor(std::make_unique<MonitorJobObject>(), handle);
}

// Polls until the monitor reports the wanted answer; bounded to 10 s.
bool waitForQuery(ProcessMonitor& monitor, int wanted) {
    for (int i = 0; i < 1000; ++i) {
        // The tests expect 1 while the process is active, 2 once it has ended and 0 when there was
        // no process to watch.
        if (monitor.query() == wanted) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Both ways of grouping processes behave the same.
class ProcessTest : public ::testing::TestWithParam<bool> {
protected:
    // The setting is shared by the whole process, so TearDown allows cgroups again for the tests
    // that follow.
    void SetUp() override { platform::setCgroupsAllowed(GetParam()); }
    void TearDown() override { platform::setCgroupsAllowed(true); }
    vyx::test::RecordingLogger logger;
};

TEST(ProcessValidation, RefusesEmptyExecutableAndLongCommandLine) {
    vyx::test::RecordingLogger logger;
    struct Case {
        std::string executable;
        size_t commandLength;
        int expected;
    };
    // 32768 characters is the longest accepted command line. The last case breaks both rules and
    // expects 2, so the length error takes precedence over the empty executable.
    const Case cases[] = {{"/bin/true", 32768, 0}, {"/bin/true", 32769, 2}, {"", 10, 1}, {"", 32769, 2}};
    for (const Case& c : cases) {
        Process process;
        ProcessInfo info;
        info.executable = c.executable;
        info.commandLine.assign(c.commandLength, 'x');
        EXPECT_EQ(process.validateProcessInfo(info), c.expected);
        // A refusal moves the object to Failed, while a successful check leaves the state as it
        // was.
        EXPECT_EQ(process.state(), c.expected == 0 ? Process::None : Process::Failed);
    }
    EXPECT_TRUE(logger.contains("[PROCESS]Executable parameter cannot be empty"));
    EXPECT_TRUE(logger.contains("[PROCESS]Command line arguments length cannot exceed 32768 characters"));
}

TEST_P(ProcessTest, NeverResumedProcessIsKilledWithItsJob) {
    auto process = std::make_unique<Process>();
    ProcessInfo info;
    info.executable = "/bin/sleep";
    info.commandLine = "sleep 30";
    ASSERT_EQ(process->createProcess(info), 0);
    EXPECT_EQ(process->state(), Process::Created);
    EXPECT_TRUE(
        logger.contains("[PROCESS]Executable: /bin/sleep | CmdLine: sleep 30 | Current Directory:  | PID: "));
    ProcessMonitor monitor = monitorFor(*process);
    EXPECT_TRUE(monitor.initialized());
    EXPECT_EQ(monitor.query(), 1); // a suspended process counts as active
    // Destroying a Process that was created but never run kills the program. Once run() has
    // succeeded the program is left alone, as RunningProcessIsLeftRunning checks.
    process.reset();
    // The end is not instant, so it is polled for. The query after it checks that the answer stays
    // 2 when asked again.
    EXPECT_TRUE(waitForQuery(monitor, 2));
    EXPECT_EQ(monitor.query(), 2);
    EXPECT_TRUE(logger.contains("[GAME_MANAGEMENT] Game process was terminated"));
}

TEST_P(ProcessTest, ResumedProcessRunsWithGivenEnvironmentAndFolder) {
    TempDir dir;
    Process process;
    ProcessInfo info;
    info.executable = "/bin/sh";
    info.commandLine = "sh -c \"pwd > out.txt; echo $VYX_A,$HOME >> out.txt\"";
    info.currentDirectory = dir.path;
    // The given block replaces the test's own environment. It has no HOME, so the shell prints
    // nothing after the comma and the expected line is "one two,".
    info.environment = envText("VYX_A=one two\0PATH=/usr/bin:/bin\0\0");
    ASSERT_EQ(process.createProcess(info), 0);
    ProcessMonitor monitor = monitorFor(process);
    ASSERT_EQ(process.run(), 0);
    EXPECT_EQ(process.state(), Process::Running);
    ASSERT_TRUE(waitForQuery(monitor, 2));
    EXPECT_EQ(readFile(dir.path + "/out.txt"), dir.path + "\none two,\n");
}

TEST_P(ProcessTest, InheritEnvironmentIgnoresGivenEnvironment) {
    TempDir dir;
    setenv("VYX_INHERITED", "yes", 1);
    Process process;
    ProcessInfo info;
    info.executable = "/bin/sh";
    // No folder is set for this process, so the output file needs an absolute path. Had the given
    // block been used, "given" would appear in it.
    info.commandLine = "sh -c \"echo $VYX_INHERITED$VYX_A > " + dir.path + "/out.txt\"";
    info.environment = envText("VYX_A=given\0\0");
    info.inheritEnvironment = true;
    ASSERT_EQ(process.createProcess(info), 0);
    ProcessMonitor monitor = monitorFor(process);
    ASSERT_EQ(process.run(), 0);
    ASSERT_TRUE(waitForQuery(monitor, 2));
    EXPECT_EQ(readFile(dir.path + "/out.txt"), "yes\n");
    unsetenv("VYX_INHERITED");
}

TEST_P(ProcessTest, RunningProcessIsLeftRunning) {
    auto process = std::make_unique<Process>();
    ProcessInfo info;
    info.executable = "/bin/sleep";
    info.commandLine = "sleep 30";
    ASSERT_EQ(process->createProcess(info), 0);
    ProcessMonitor monitor = monitorFor(*process);
    // These handles must outlive the Process. The pidfd is duplicated because the original goes
    // away with its owner, and the other two descriptors are set to -1 so that closeHandles does
    // not close numbers this copy does not own.
    platform::ChildHandles owned = *process->handles();
    owned.pidfd = platform::duplicateDescriptor(owned.pidfd);
    owned.resumeFd = owned.execStatusFd = -1;
    ASSERT_EQ(process->run(), 0);
    process.reset();
    // Asked once without polling, as the sleeping program must still be active straight after its
    // Process is gone.
    EXPECT_EQ(monitor.query(), 1);
    // Clean up the game this test left running.
    EXPECT_EQ(platform::terminateJob(owned), 0);
    platform::closeHandles(owned);
    EXPECT_TRUE(waitForQuery(monitor, 2));
}

TEST_P(ProcessTest, SecondRunFails) {
    Process process;
    ProcessInfo info;
    info.executable = "/bin/sleep";
    info.commandLine = "sleep 30";
    ASSERT_EQ(process.createProcess(info), 0);
    ASSERT_EQ(process.run(), 0);
    // The first run() already resumed the program, so there is no suspension left to lift. This
    // counts as an error and moves the state to Failed, although the earlier start worked.
    EXPECT_EQ(process.run(), 3);
    EXPECT_EQ(process.state(), Process::Failed);
    EXPECT_TRUE(logger.contains("[PROCESS]Error resuming process: previous suspend count 0"));
}

TEST_P(ProcessTest, CreationAndResumeFailuresAreReported) {
    {
        Process process;
        ProcessInfo info;
        info.executable = "/nonexistent/game";
        EXPECT_EQ(process.createProcess(info), 3);
        EXPECT_EQ(process.state(), Process::Failed);
        EXPECT_TRUE(logger.contains("[PROCESS] Error creating process: "));
        // 0x2 is ENOENT: the missing executable is found at creation.
        EXPECT_TRUE(logger.contains("OS ErrorCode:  0x2"));
    }
    {
        Process process;
        ProcessInfo info;
        info.executable = "/bin/true";
        info.currentDirectory = "/nonexistent/folder";
        ASSERT_EQ(process.createProcess(info), 0);
        // A missing folder, unlike a missing executable, comes to light only when the process is
        // resumed.
        EXPECT_EQ(process.run(), 3);
        EXPECT_EQ(process.state(), Process::Failed);
    }
    {
        Process process;
        ProcessInfo info;
        info.executable = "/bin/a=b"; // elevated through the environment tool, which reads it as a variable
        info.elevate = true;
        EXPECT_EQ(process.createProcess(info), 3);
        EXPECT_EQ(process.state(), Process::Failed);
    }
}

// The generator turns true and false into readable suffixes for the test names.
INSTANTIATE_TEST_SUITE_P(Grouping, ProcessTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Cgroup" : "ProcessGroup"; });

// Set (to the test's folder) only in the child that has a message bus and policy daemon of its own.
const char* const kElevationChildVariable = "VEY_ELEVATION_CHILD_FOLDER";

// Without a user token the program starts through the policy kit's launcher, every value as an
// argument of its own. The child gets a private system bus and policy daemon in its own mount
// namespace, where the launcher lets root through without an agent.
TEST(ElevationLauncher, StartsTheProgramWithItsArgumentsEnvironmentAndFolder) {
    // Being root is not enough, since a container may still forbid new namespaces. The last
    // command therefore tries one for real.
    const bool usable = geteuid() == 0 && access("/usr/bin/pkexec", X_OK) == 0 &&
                        access("/usr/lib/polkit-1/polkitd", X_OK) == 0 &&
                        std::system("which dbus-daemon unshare >/dev/null 2>&1") == 0 &&
                        std::system("unshare -m true >/dev/null 2>&1") == 0;
    if (!usable) {
        GTEST_SKIP() << "needs root, unshare, dbus-daemon, polkitd and pkexec";
    }
    TempDir dir;
    char self[4096] = {};
    // readlink adds no terminator, so the buffer starts zeroed and one byte is held back. The link
    // is resolved here because inside the script it would name another program.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // Each wait loop tries at most 400 times with 0.05 s pauses, about 20 s of sleeping. The
    // second repeats a harmless pkexec call until the policy daemon answers. The child's result is
    // kept in r, since kill and wait would overwrite it.
    const std::string script =
        "mkdir -p /run/dbus && mount -t tmpfs tmpfs /run/dbus || exit 90\n"
        // The daemon prints its address once it accepts connections.
        "dbus-daemon --system --nofork --nopidfile --print-address=3 3>/run/dbus/ready & bus=$!\n"
        "i=0; while [ ! -s /run/dbus/ready ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
        "/usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 & policy=$!\n"
        "i=0; until pkexec /bin/true >/dev/null 2>&1 || [ $i -ge 400 ]; do sleep 0.05; i=$((i+1)); done\n"
        "VEY_ELEVATION_CHILD_FOLDER=\"$1\" \"$2\" --gtest_filter=ElevationLauncherChild.*; r=$?\n"
        "kill $policy $bus; wait; exit $r\n";
    { std::ofstream(dir.path + "/namespace.sh") << script; }
    // The script receives the folder as $1 and this test binary as $2. Error output joins the pipe
    // so that a failure message can show it.
    const std::string line =
        "unshare -m sh '" + dir.path + "/namespace.sh' '" + dir.path + "' '" + self + "' 2>&1";
    std::string output;
    FILE* pipe = popen(line.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    size_t n = 0;
    // Reads to the end before pclose, so the child cannot block on a full pipe while the parent
    // waits for it.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << output;
    // A skipped child also exits with 0, so the exit status alone does not prove the test ran. The
    // line counting one passed test does.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(ElevationLauncherChild, RunsElevatedProgram) {
    // In an ordinary run of the binary the variable is not set and this test skips itself.
    const char* folder = std::getenv(kElevationChildVariable);
    if (folder == nullptr) {
        GTEST_SKIP() << "runs only as the child of ElevationLauncher";
    }
    vyx::test::RecordingLogger logger;
    Process process;
    ProcessInfo info;
    // Writes the variable, the folder, the first argument and the user id on separate lines, so
    // one comparison covers everything the launcher had to carry over. The final 0 shows the
    // program ran as root.
    std::ofstream(std::string(folder) + "/report.sh")
        << "printf '%s\\n' \"$VYX_A\" \"$PWD\" \"$1\" \"$(id -u)\" > out.txt\n";
    info.executable = "/bin/sh";
    // Shell characters in an argument reach the program as they stand.
    info.commandLine = "sh report.sh \"a;b & c|d $(touch pwned) `touch pwned` %PATH%\"";
    info.currentDirectory = folder;
    // Two entries do not have the NAME=value form: one has nothing before its first equals sign
    // and the other has none at all. The start must succeed in spite of them.
    info.environment = envText("VYX_A=one two\0=C:=C:\\x\0NOEQUALS\0\0");
    info.elevate = true;
    ASSERT_EQ(process.createProcess(info), 0);
    EXPECT_EQ(process.state(), Process::Created);
    ProcessMonitor monitor = monitorFor(process);
    ASSERT_EQ(process.run(), 0);
    ASSERT_TRUE(waitForQuery(monitor, 2));
    EXPECT_EQ(readFile(std::string(folder) + "/out.txt"),
              "one two\n" + std::string(folder) + "\na;b & c|d $(touch pwned) `touch pwned` %PATH%\n0\n");
    // The file would exist if a shell on the way had carried out either form of command
    // substitution in the argument.
    EXPECT_NE(access((std::string(folder) + "/pwned").c_str(), F_OK), 0);
}

TEST(MonitorJobObject, RefusesMissingProcess) {
    vyx::test::RecordingLogger logger;
    // A default handle names no process, so the monitor stays uninitialised and query() gives 0,
    // distinct from both active and ended.
    ProcessMonitor monitor(std::make_unique<MonitorJobObject>(), ProcessHandle{});
    EXPECT_FALSE(monitor.initialized());
    EXPECT_EQ(monitor.query(), 0);
}

} // namespace
