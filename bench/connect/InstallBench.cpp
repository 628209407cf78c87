// Install calls through the bridge (the real program) against the stand-ins of the identity
// service and the background service, and the stand-ins' own answer time as the reference, in one
// run. The partner is signed in once (a silent account link); every Install then fetches an
// authorization code from the identity stand-in and sends InstallGameReq to the background
// service's stand-in, and is answered once that send was taken.
//   connect_install_bench --benchmark_repetitions=5
//   PORTAVO_BENCH_INSTALLS=N   Installs of the resident-memory case (default 10,000; the bridge
//                              serves one Install per kernel tick or slower, so that takes minutes)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "content_control_service.grpc.pb.h"
#include "messages.pb.h"
#include "server.grpc.pb.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/FreePort.h"
#include "tests/support/LoopbackHttp.h"

extern char** environ;

namespace {

using vyx::connect::ContentControlService;

constexpr const char* kSecretV1 = "bench-pcsign-secret-one";
constexpr const char* kSecretV2 = "bench-pcsign-secret-two";
constexpr const char* kClientId = "bench-client";
constexpr const char* kClientSecret = "bench-client-secret";
// The partner's identity for the bridge: Road signs this token in, and installOnce must send the
// same one.
constexpr const char* kToken = "bench-partner";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string cert(const std::string& name) {
    return readFile(std::string(DEVCERT_DIR) + "/" + name);
}

// Nothing is escaped, so the text must not contain a single quote itself.
std::string shellQuoted(const std::string& text) {
    return "'" + text + "'";
}

using vyx::test::commandOutput;

uint16_t freeLoopbackPort() {
    return vyx::test::freeLoopbackPort();
}

// Starts args[0], which must be a path since posix_spawn does not search PATH. A descriptor of -1
// leaves the child with this process's own input or output. Returns -1 when the start fails.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extraEnv, int stdinFd,
            int stdoutFd) {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool keep = true;
        for (const std::string& own : extraEnv) {
            // Compares the name up to and including '=': an own "QT_QPA_PLATFORM=offscreen" drops
            // the inherited QT_QPA_PLATFORM but keeps QT_QPA_PLATFORM_PLUGIN_PATH. Without this a
            // name could occur twice.
            keep = keep && entry.rfind(own.substr(0, own.find('=') + 1), 0) != 0;
        }
        if (keep) {
            env.push_back(*e);
        }
    }
    // A copy, because the environment array needs writable strings that stay in place until
    // posix_spawn returns.
    std::vector<std::string> ownEnv = extraEnv;
    for (std::string& entry : ownEnv) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) {
        // The duplicate on descriptor 0 does not inherit close-on-exec, so it survives the exec
        // while the pipe's original descriptors are closed by it.
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    }
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A Python stand-in: ends when its standard input closes; its first output line is its port.
class StandIn {
public:
    explicit StandIn(const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        mPid = spawn(args, {}, in[0], out[1]);
        close(in[0]);
        close(out[1]);
        mStdin = in[1];
        std::string line;
        // A round takes one character or waits up to 100 ms, so silence is borne for about 60 s. A
        // line such as "43127" and its newline uses six rounds beyond the waiting.
        for (int rounds = 0; rounds < 600 && mPid > 0; ++rounds) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char c = 0;
            // End of file and a read error end the line just as the newline does.
            if (read(out[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            line.push_back(c);
        }
        close(out[0]);
        port = static_cast<uint16_t>(std::atoi(line.c_str()));
    }
    ~StandIn() {
        close(mStdin);
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }
    // Sends the text as it is, so the caller supplies the newline that ends a command. The (void)!
    // form discards a result the compiler would otherwise warn about.
    void send(const std::string& line) const { (void)!write(mStdin, line.data(), line.size()); }
    uint16_t port = 0;

private:
    pid_t mPid = -1;
    int mStdin = -1;
};

// One plain HTTP/1.1 exchange on loopback; true when a status line came back.
bool httpCall(uint16_t port, const std::string& method, const std::string& path,
              const std::string& body = "") {
    // Only the start of the answer is checked, so an error status such as 404 counts as true as
    // well.
    return vyx::test::loopbackHttpExchange(port, method, path, body).rfind("HTTP/1.", 0) == 0;
}

std::shared_ptr<grpc::Channel> partnerChannel(uint16_t port) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = cert("portavo-server.pem");
    options.pem_cert_chain = cert("partner-client.crt");
    options.pem_private_key = cert("partner-client.key");
    grpc::ChannelArguments arguments;
    // One connection per partner, as separate partner programs would have.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("localhost:" + std::to_string(port), grpc::SslCredentials(options),
                                     arguments);
}

// The bridge with its stand-ins: the program copied beside a settings bundle of its own.
class Road {
public:
    Road() {
        char pattern[] = "/tmp/vyxbenchXXXXXX";
        mDir = mkdtemp(pattern);
        identity = std::make_unique<StandIn>(
            std::vector<std::string>{"/usr/bin/python3", IDENTITY_SERVICE_SCRIPT, "-", "-", kSecretV1,
                                     kSecretV2, kClientId, kClientSecret});
        bgs = std::make_unique<StandIn>(std::vector<std::string>{
            "/usr/bin/python3", BGS_STANDIN_SCRIPT, BGS_STUBS_DIR, DEVCERT_DIR, mDir + "/bgs.jsonl"});
        // The names must agree across the file: this ties Offer.New to new-game, the offers reply
        // below ties 9P.NEW to both, installOnce asks for 9P.NEW, and DirectCaller asks for
        // new-game.
        bgs->send(R"({"cmd": "status", "installInfos": [{"offerId": "Offer.New", "slug": "new-game"}]})"
                  "\n");
        const std::string base = "http://127.0.0.1:" + std::to_string(identity->port);
        (void)httpCall(
            identity->port, "POST", "/__control",
            R"({"path": "/offers", "replies": [{"status": 200, "body": )"
            R"("{\"offers\":[{\"pallackId\":\"Offer.New\",\"microsoftId\":\"9P.NEW\",\"gameSlug\":\"new-game\"}]}"}]})");
        port = freeLoopbackPort();
        const std::string program = PORTAVO_PROGRAM;
        const std::string programDir = program.substr(0, program.rfind('/'));
        // printf '%s' adds no newline that would become part of the encrypted text, and base64 -w0
        // wraps nothing, so the result fits on one line of the settings.
        const auto secret = [](const char* text) {
            return commandOutput("printf '%s' " + shellQuoted(text) +
                                 " | openssl enc -aes-256-cbc -K " PCSIGN_KEY_HEX " -iv " PCSIGN_IV_HEX
                                 " | base64 -w0");
        };
        std::filesystem::create_directories(mDir + "/res/config");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the bundle script reads it.
        std::ofstream(mDir + "/res/config/Portavo.cfg")
            << "grpcPort = " << port << "\n[app]\napplicationName = \"Portavo\"\nenablePortavoSsl = true\n"
            << "bgsIpcPort = " << bgs->port << "\nclientId = \"" << kClientId
            << "\"\nclientSecret.production = \"" << kClientSecret << "\"\nlogin.url = \"" << base
            << "\"\n[logging]\nlogLevel = 2\n"
            << "[pcSign]\nencryptedV1 = \"" << secret(kSecretV1) << "\"\nencryptedV2 = \""
            << secret(kSecretV2) << "\"\n[graphql]\nurl = \"" << base << "/graphql\"\n[Ecommerce]\nurl = \""
            << base << "\"\n[portavo]\nofferMapping.url = \"" << base << "/offers\"\n";
        // The steps are joined with &&, so "done" is printed only if the copying and the bundling
        // both succeeded. The script's own output is discarded and can't be mistaken for it.
        const std::string ok = commandOutput(
            "cp " + shellQuoted(program) + " " + shellQuoted(programDir + "/common.rcc.enc") + " " +
            shellQuoted(mDir) + "/ && bash " + shellQuoted(BUILD_BUNDLE_SCRIPT) + " --src " +
            shellQuoted(mDir + "/res") + " --out " + shellQuoted(mDir + "/Portavo.rcc.enc") + " --rcc " +
            shellQuoted(RCC_PROGRAM) + " --key " BUNDLE_KEY_HEX " --iv " BUNDLE_IV_HEX " --certdir " +
            shellQuoted(DEVCERT_DIR) +
            " --certs portavo-server.key,portavo-server.pem,portavo-CA.crt,ipcclient.key,ipcclient.crt,"
            "ipcserver.pem >/dev/null 2>&1 && echo done");
        if (ok.find("done") == std::string::npos) {
            return;
        }
        // No display: the main window's page is not what is measured.
        std::vector<std::string> env = {
            "XDG_DATA_HOME=" + mDir + "/home", "XDG_STATE_HOME=" + mDir + "/home",
            "XDG_CONFIG_HOME=" + mDir + "/home", "XDG_CACHE_HOME=" + mDir + "/home",
            "QT_QPA_PLATFORM=offscreen", "LSAN_OPTIONS=detect_leaks=0",
            // No session bus: D-Bus then fails at once instead of forking a launcher.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + mDir + "/no-session-bus"};
        if (geteuid() == 0) {
            env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
        }
        // No arguments: the bridge takes its port from the grpcPort setting in the bundle beside
        // it.
        mPid = spawn({mDir + "/Portavo"}, env, -1, -1);
        // Serving, the games known and the partner signed in.
        auto stub = ContentControlService::NewStub(partnerChannel(port));
        // Up to 1200 tries with 100 ms between them, so two minutes of pauses plus the calls' own
        // time, each of which may last up to its 60 s deadline.
        for (int i = 0; i < 1200 && !signedIn; ++i) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
            vyx::connect::AccountLinkRequest request;
            request.mutable_auth()->set_token(kToken);
            request.set_silent(true);
            vyx::connect::AccountLinkReply reply;
            // An OK call is not enough; the reply must carry code 1. An Install, by contrast,
            // counts as successful with code 0.
            signedIn = stub->AccountLink(&context, request, &reply).ok() && reply.status().code() == 1;
            if (!signedIn) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    ~Road() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
        identity.reset();
        bgs.reset();
        std::error_code ignored;
        std::filesystem::remove_all(mDir, ignored);
    }
    // If the bridge was not started, the path is /proc/-1/status, which reads as empty text, and
    // the result is 0.
    long residentKiB() const {
        std::istringstream status(readFile("/proc/" + std::to_string(mPid) + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::strtol(line.c_str() + 6, nullptr, 10);
            }
        }
        return 0;
    }

    std::unique_ptr<StandIn> identity;
    std::unique_ptr<StandIn> bgs;
    uint16_t port = 0;
    // Set only by the constructor's loop. The Install benchmarks check it before they send
    // anything.
    bool signedIn = false;

private:
    std::string mDir;
    pid_t mPid = -1;
};

Road* gRoad = nullptr;

bool installOnce(ContentControlService::Stub& stub) {
    grpc::ClientContext context;
    // Wider than the 30 s of a direct call, because with 16 partners an Install also waits for its
    // turn in the bridge.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    vyx::connect::InstallRequest request;
    request.mutable_auth()->set_token(kToken);
    request.set_content_id("9P.NEW");
    vyx::connect::InstallReply reply;
    // The bridge can refuse an Install within an OK call, so the status in the reply is checked
    // too.
    return stub.Install(&context, request, &reply).ok() && reply.status().code() == 0;
}

// The reference: what the stand-ins take for one Install's work, asked directly: the identity
// request for a code, then InstallGameReq over mutual TLS.
class DirectCaller {
public:
    DirectCaller() {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = cert("ipcserver.pem");
        options.pem_cert_chain = cert("ipcclient.crt");
        options.pem_private_key = cert("ipcclient.key");
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        mStub = vyx::services::ipc::GrpcServer::NewStub(grpc::CreateCustomChannel(
            "localhost:" + std::to_string(gRoad->bgs->port), grpc::SslCredentials(options), arguments));
    }
    bool once() {
        // The answer's content is not used; the request is made so that its time is counted.
        if (!httpCall(gRoad->identity->port, "GET", "/connect/auth?client_id=bench-client")) {
            return false;
        }
        vyx::services::ipc::InstallGameReq install;
        install.set_gameslug("new-game");
        vyx::services::ipc::Request request;
        // PackFrom stores the message's type name along with its bytes, so the receiver can tell
        // which request it holds.
        request.mutable_requestdata()->PackFrom(install);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        vyx::services::ipc::Response response;
        return mStub->CreateRequest(&context, request, &response).ok();
    }

private:
    std::unique_ptr<vyx::services::ipc::GrpcServer::Stub> mStub;
};

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Runs the reference and the bridge through the same loop and clock, so their figures can be
// compared. The callable does one unit of work and returns whether it succeeded; a failed one
// still uses up an iteration.
template <typename Once>
void measure(benchmark::State& state, Once once) {
    std::vector<double> latencies;
    int64_t answered = 0;
    int64_t failures = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (!once()) {
            ++failures;
            continue;
        }
        ++answered;
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    }
    // Answered calls only, failures a figure of their own (0 in every fair run).
    state.SetItemsProcessed(answered);
    // Averaged over the threads: 16 threads give the mean of 16 medians, not the median of all
    // Installs.
    state.counters["p50_ms"] =
        benchmark::Counter(percentile(latencies, 0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_ms"] =
        benchmark::Counter(percentile(latencies, 0.99), benchmark::Counter::kAvgThreads);
    // Default counters are summed over the threads, so this is the total number of failures.
    state.counters["failures"] =
        benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kDefaults);
}

void BM_StandInsDirect(benchmark::State& state) {
    // One per benchmark thread, and so one connection per thread, built before the timed loop
    // starts.
    DirectCaller caller;
    measure(state, [&] { return caller.once(); });
}

void BM_PortavoInstall(benchmark::State& state) {
    // Checked before the loop is entered: without a signed-in partner the calls would measure
    // refusals.
    if (!gRoad->signedIn) {
        state.SkipWithError("the bridge did not sign the partner in");
        return;
    }
    auto stub = ContentControlService::NewStub(partnerChannel(gRoad->port));
    measure(state, [&] { return installOnce(*stub); });
}

int installCount() {
    const char* text = std::getenv("PORTAVO_BENCH_INSTALLS");
    // "250" gives 250. An unset variable, text that is no number, 0, a negative value or one above
    // 1,000,000 all give 10,000.
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 && value <= 1000000 ? static_cast<int>(value) : 10000;
}

// Resident memory of the bridge before and after many Installs from 16 partners.
void BM_PortavoInstallResident(benchmark::State& state) {
    if (!gRoad->signedIn) {
        state.SkipWithError("the bridge did not sign the partner in");
        return;
    }
    const int installs = installCount();
    for (auto _ : state) {
        const long before = gRoad->residentKiB();
        std::atomic<int> left{installs};
        std::atomic<int> failures{0};
        std::vector<std::thread> partners;
        for (int t = 0; t < 16; ++t) {
            // Captures the counters by reference, which holds because all partners are joined
            // before the iteration ends.
            partners.emplace_back([&] {
                auto stub = ContentControlService::NewStub(partnerChannel(gRoad->port));
                // The partners share one countdown instead of fixed portions, so faster ones take
                // more. The value before the subtraction decides, so exactly the requested number
                // of Installs is sent.
                while (left.fetch_sub(1) > 0) {
                    if (!installOnce(*stub)) {
                        failures.fetch_add(1);
                    }
                }
            });
        }
        for (auto& p : partners) {
            p.join();
        }
        // Read only after every partner has been joined, so no Install from here is still under
        // way.
        const long after = gRoad->residentKiB();
        state.counters["installs"] = static_cast<double>(installs);
        state.counters["failures"] = static_cast<double>(failures.load());
        state.counters["rss_before_kib"] = static_cast<double>(before);
        state.counters["rss_after_kib"] = static_cast<double>(after);
        // Signed: a bridge that went from 200,000 to 198,000 KiB shows -2000.
        state.counters["rss_growth_kib"] = static_cast<double>(after - before);
    }
}

// Wall-clock time, because the callers mostly wait and their CPU time would say little about the
// rate.
BENCHMARK(BM_StandInsDirect)->Threads(1)->Threads(16)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PortavoInstall)->Threads(1)->Threads(16)->UseRealTime()->MinTime(5.0);
// A single iteration covers the whole count, and Repetitions(1) holds even when the command line
// asks for more.
BENCHMARK(BM_PortavoInstallResident)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Road road;
    gRoad = &road;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gRoad = nullptr;
    return 0;
}
