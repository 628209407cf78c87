/*
 * Checks that a running server program exits with code 0 when it is told to stop while partner
 * clients are still calling it. The test body splits the runs over parallel lanes, and runLane
 * takes each lane's own Instance through start, readiness probe, load, stop request and wait. A
 * lane gives up at its first failed run and hands back the exit codes so far plus a failure text,
 * which are checked once the threads are joined. The way of ending is the test parameter, so
 * SIGTERM, SIGINT and a hangup call go through the same steps.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connect/e2e/PortavoInstance.h"
#include "tests/support/PeerProcess.h"

namespace {

using namespace vyx::test::e2e;

// How the program is asked to end while partners keep calling it.
enum class Ending { Terminate, Interrupt, HangUp };

struct ShutdownCase {
    const char* name;
    Ending ending;
};

class ShutdownUnderLoad : public ::testing::TestWithParam<ShutdownCase> {};

// Runs per ending; VEY_SHUTDOWN_RUNS asks for more (the suite keeps its time bounded).
int runCount() {
    const char* asked = std::getenv("VEY_SHUTDOWN_RUNS");
    const int runs = asked != nullptr ? std::atoi(asked) : 0;
    // atoi gives 0 for text that is not a number, so such a value, a negative one or one above
    // 1000 falls back to 4 runs: "12" gives 12, "5000" gives 4.
    return runs > 0 && runs <= 1000 ? runs : 4;
}
// Programs run side by side, each serving its own partners.
constexpr int kLanes = 2;
constexpr int kPartners = 8;

// How a run ended, for the failure message.
std::string describeEnd(const Instance& instance) {
    if (!instance.exited) {
        return "still running at the bound";
    }
    // WEXITSTATUS is meaningful only after a normal exit, so a death by signal has to be sorted
    // out first.
    if (WIFSIGNALED(instance.exitStatus)) {
        return "killed by signal " + std::to_string(WTERMSIG(instance.exitStatus));
    }
    return "exit code " + std::to_string(WEXITSTATUS(instance.exitStatus));
}

std::string tail(const std::string& text) {
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// One lane: its own copy of the program, started and ended `runs` times. Returns the exit
// codes seen, one per run.
std::vector<int> runLane(Ending ending, int runs, std::string& failure) {
    std::vector<int> codes;
    Instance instance;
    instance.prepare();
    const uint16_t port = freeLoopbackPort();
    instance.install("grpcPort = " + std::to_string(port));
    const std::string logPath = instance.dir.file("home/data/Veyland/Lumora/Logs/Portavo.log");
    for (int run = 0; run < runs; ++run) {
        // Removing the log before each start keeps the grep below from reporting lines of an
        // earlier run.
        std::remove(logPath.c_str());
        // The instance is reused, and a flag left set by the previous run would make the extra
        // waits below be skipped.
        instance.exited = false;
        instance.start();
        if (instance.client(port, Instance::Cert::Partner, "ready") != "OK 0 ready") {
            failure = "not serving: " + tail(instance.log());
            instance.kill9();
            return codes;
        }
        vyx::test::PeerProcess storm(
            vyx::test::PeerProcess::python({PORTAVO_CLIENT_SCRIPT, PORTAVO_STUBS_DIR, std::to_string(port),
                                            std::string(DEVCERT_DIR) + "/portavo-server.pem",
                                            std::string(DEVCERT_DIR) + "/partner-client.crt",
                                            std::string(DEVCERT_DIR) + "/partner-client.key", "storm",
                                            std::to_string(kPartners)}),
            120000);
        // The request to end must come after the script has reported its load, or the program
        // might be stopped while idle.
        if (storm.firstLine() != "STORMING") {
            failure = "partners not served: " + storm.firstLine();
            instance.kill9();
            return codes;
        }
        std::string asked;
        switch (ending) {
        case Ending::Terminate:
            kill(instance.pid, SIGTERM);
            break;
        case Ending::Interrupt:
            kill(instance.pid, SIGINT);
            break;
        case Ending::HangUp:
            // Answered, or refused once the shutdown it started is under way.
            asked = "hangup answered: " + instance.client(port, Instance::Cert::Partner, "hangup") + "\n";
            break;
        }
        // The rest of the program's teardown may take a while on a loaded machine: up to three bounds.
        int code = instance.waitForExit();
        for (int wait = 0; wait < 2 && !instance.exited; ++wait) {
            code = instance.waitForExit();
        }
        // The partners are stopped only after the wait, so their calls can go on through the whole
        // shutdown.
        storm.stop(SIGTERM);
        // Stored before the check, so a failing code reaches the caller too.
        codes.push_back(code);
        if (code != 0) {
            failure = "run " + std::to_string(run) + ": " + describeEnd(instance) + "\n" + asked +
                      commandOutput("grep -a -E 'HangUp|WARN|ERROR' " + quoted(logPath) + " | tail -n 40") +
                      "\n" + tail(instance.log());
            instance.kill9();
            return codes;
        }
    }
    return codes;
}

TEST_P(ShutdownUnderLoad, EveryRunEndsWithZero) {
    const int total = runCount();
    std::vector<std::vector<int>> codes(kLanes);
    std::vector<std::string> failures(kLanes);
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
        // The first lanes take the remainder: 5 runs over 2 lanes give 3 and 2, and a single run
        // gives 1 and 0.
        const int runs = total / kLanes + (lane < total % kLanes ? 1 : 0);
        // Both vectors already have their full size and each thread writes only its own element,
        // so no lock is needed; the results are read after the joins.
        lanes.emplace_back(
            [&, lane, runs] { codes[lane] = runLane(GetParam().ending, runs, failures[lane]); });
    }
    for (std::thread& lane : lanes) {
        lane.join();
    }
    int runs = 0;
    for (int lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(failures[lane], "") << "lane " << lane;
        for (int code : codes[lane]) {
            EXPECT_EQ(code, 0);
            ++runs;
        }
    }
    // A lane that returned before recording a code, for instance because the program never served,
    // shows up here as a missing run.
    EXPECT_EQ(runs, total);
}

INSTANTIATE_TEST_SUITE_P(Endings, ShutdownUnderLoad,
                         ::testing::Values(ShutdownCase{"Terminate", Ending::Terminate},
                                           ShutdownCase{"Interrupt", Ending::Interrupt},
                                           ShutdownCase{"HangUp", Ending::HangUp}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
