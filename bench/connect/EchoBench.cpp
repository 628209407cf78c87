// Echo latency and throughput of the bridge against a bare asynchronous grpc++ Echo server with the
// same certificates, in one run. The bridge runs as its own process (the real program); the bare
// server runs in this process.
//   connect_echo_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "content_control_service.grpc.pb.h"
#include "tests/support/FreePort.h"

// POSIX leaves this declaration to the program. PortavoProgram walks the array to build the
// child's environment.
extern char** environ;

namespace {

using vyx::connect::ContentControlService;

// Reads up to end of file instead of asking for a size, so it also works for /proc files. A file
// that can't be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string cert(const std::string& name) {
    return readFile(std::string(DEVCERT_DIR) + "/" + name);
}

uint16_t freeLoopbackPort() {
    return vyx::test::freeLoopbackPort();
}

// The reference: Echo answered on the completion-queue thread itself.
class BareEchoServer {
public:
    BareEchoServer() {
        // The handshake demands a client certificate that chains to portavo-CA.crt, so a caller
        // without the partner's key pair can't connect.
        grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        options.pem_root_certs = cert("portavo-CA.crt");
        options.pem_key_cert_pairs.push_back({cert("portavo-server.key"), cert("portavo-server.pem")});
        grpc::ServerBuilder builder;
        int chosen = 0;
        // Port 0 lets the system pick a free one; the number is written to chosen by
        // BuildAndStart, so it must be read after that.
        builder.AddListeningPort("localhost:0", grpc::SslServerCredentials(options), &chosen);
        builder.RegisterService(&mService);
        mQueue = builder.AddCompletionQueue();
        mServer = builder.BuildAndStart();
        port = static_cast<uint16_t>(chosen);
        // Needs the started server. Nobody keeps the pointer: the call is found again through its
        // tag and deletes itself in proceed.
        new Call(this);
        mThread = std::thread([this] {
            void* tag = nullptr;
            bool ok = false;
            // Next blocks for an event and returns false only once the queue is shut down and
            // drained, which ends the thread.
            while (mQueue->Next(&tag, &ok)) {
                static_cast<Call*>(tag)->proceed(ok);
            }
        });
    }
    ~BareEchoServer() {
        // The server goes first, so that the waiting RequestEcho comes back with ok false and
        // frees its Call. Only then may the queue be shut down, and the join waits until the
        // thread has drained it.
        mServer->Shutdown();
        mQueue->Shutdown();
        mThread.join();
    }
    uint16_t port = 0;

private:
    // One RPC, seen twice by the queue thread under the same tag: first when a request has
    // arrived, then when the reply is out. The answered flag tells the two apart.
    struct Call {
        explicit Call(BareEchoServer* owner) : owner(owner), writer(&context) {
            owner->mService.RequestEcho(&context, &request, &writer, owner->mQueue.get(), owner->mQueue.get(),
                                        this);
        }
        void proceed(bool ok) {
            // Either the server shut down before a caller came, or the reply is finished. Both are
            // the last event for this tag, so nothing refers to the object afterwards.
            if (!ok || answered) {
                delete this;
                return;
            }
            // Posts the successor before answering, so that a request slot is open for the next
            // caller.
            new Call(owner);
            vyx::connect::EchoReply reply;
            reply.mutable_status()->set_message(request.message());
            answered = true;
            // The reply may be a local: Finish serializes it before returning. The object itself
            // must live on until the tag comes back.
            writer.Finish(reply, grpc::Status::OK, this);
        }
        BareEchoServer* owner;
        grpc::ServerContext context;
        vyx::connect::EchoRequest request;
        grpc::ServerAsyncResponseWriter<vyx::connect::EchoReply> writer;
        bool answered = false;
    };
    // Members are destroyed in reverse, so the server goes before the queue and the service it
    // uses.
    ContentControlService::AsyncService mService;
    std::unique_ptr<grpc::ServerCompletionQueue> mQueue;
    std::unique_ptr<grpc::Server> mServer;
    std::thread mThread;
};

std::shared_ptr<grpc::Channel> partnerChannel(uint16_t port) {
    grpc::SslCredentialsOptions options;
    // The server's own certificate is the trust root here, so the bare server and the bridge must
    // both present one that verifies against it.
    options.pem_root_certs = cert("portavo-server.pem");
    options.pem_cert_chain = cert("partner-client.crt");
    options.pem_private_key = cert("partner-client.key");
    return grpc::CreateChannel("localhost:" + std::to_string(port), grpc::SslCredentials(options));
}

// False for any status but OK. Wait-for-ready is not set, so a call to a port nobody listens on
// yet fails early, which PortavoProgram's start-up probe relies on.
bool echoOnce(ContentControlService::Stub& stub) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    vyx::connect::EchoRequest request;
    request.set_message("ping");
    vyx::connect::EchoReply reply;
    return stub.Echo(&context, request, &reply).ok();
}

// The real program on a port of its own, with the development bundles beside it.
class PortavoProgram {
public:
    PortavoProgram() {
        // An array, because mkdtemp writes the chosen name over the X characters.
        char pattern[] = "/tmp/vyxbenchXXXXXX";
        mHome = mkdtemp(pattern);
        port = freeLoopbackPort();
        // No display needed: the main window's page is not what is measured. A sanitized build's
        // exit report is of no interest here.
        std::vector<std::string> own = {"XDG_DATA_HOME=" + mHome,    "XDG_STATE_HOME=" + mHome,
                                        "XDG_CONFIG_HOME=" + mHome,  "XDG_CACHE_HOME=" + mHome,
                                        "QT_QPA_PLATFORM=offscreen", "LSAN_OPTIONS=detect_leaks=0"};
        // Chromium, which Qt WebEngine embeds, refuses to run as root with its sandbox on.
        if (geteuid() == 0) {
            own.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
        }
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            // Drops what own replaces, so that no name occurs twice. Every XDG_ variable goes,
            // while the '=' in "QT_QPA_PLATFORM=" lets QT_QPA_PLATFORM_PLUGIN_PATH through.
            if (entry.rfind("XDG_", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
                entry.rfind("LSAN_OPTIONS=", 0) != 0) {
                env.push_back(*e);
            }
        }
        // These pointers lead into own's strings, so own must not change from here until the
        // spawn.
        for (std::string& entry : own) {
            env.push_back(entry.data());
        }
        env.push_back(nullptr);
        std::string program = PORTAVO_PROGRAM;
        std::string uri = "portavo.microsoft://launch?port=" + std::to_string(port);
        char* argv[] = {program.data(), uri.data(), nullptr};
        // posix_spawn returns the error number itself. The pid is set to -1 so that the destructor
        // signals nobody.
        if (posix_spawn(&mPid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) {
            mPid = -1;
            return;
        }
        auto stub = ContentControlService::NewStub(partnerChannel(port));
        // Polls until the first answered Echo, with up to 600 pauses of 100 ms, so 60 s plus the
        // calls' own time.
        for (int i = 0; i < 600 && !echoOnce(*stub); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~PortavoProgram() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            // Waits for the exit before the home directory is removed, so the program no longer
            // writes there.
            waitpid(mPid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(mHome, ignored);
    }
    // Resident memory in KiB.
    long residentKiB() const {
        std::istringstream status(readFile("/proc/" + std::to_string(mPid) + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            // For a line like "VmRSS:   123456 kB", the offset 6 skips the label and strtol stops
            // at the unit, giving 123456. Without such a line the result is 0.
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::strtol(line.c_str() + 6, nullptr, 10);
            }
        }
        return 0;
    }
    uint16_t port = 0;

private:
    pid_t mPid = -1;
    std::string mHome;
};

// Benchmark functions receive only their State, so main hands both servers over here before the
// run.
PortavoProgram* gPortavo = nullptr;
BareEchoServer* gBare = nullptr;

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

void runEcho(benchmark::State& state, uint16_t port) {
    // Made outside the timed loop, but gRPC connects on first use, so the handshake can fall into
    // a first latency.
    auto stub = ContentControlService::NewStub(partnerChannel(port));
    std::vector<double> latencies;
    int64_t answered = 0;
    int64_t failures = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (!echoOnce(*stub)) {
            ++failures;
            continue;
        }
        ++answered;
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    }
    // Answered calls only: a refusal is no work done. Failures are a figure of their own, 0 in
    // every fair run; latencies are those of answered calls.
    state.SetItemsProcessed(answered);
    // kAvgThreads divides the sum over threads by their number: with p50 of 4 and 6 ms on two
    // threads, 5 is shown. It is a mean of percentiles, not the percentile of all calls.
    state.counters["p50_ms"] =
        benchmark::Counter(percentile(latencies, 0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_ms"] =
        benchmark::Counter(percentile(latencies, 0.99), benchmark::Counter::kAvgThreads);
    state.counters["failures"] = static_cast<double>(failures);
}

void BM_BareEcho(benchmark::State& state) {
    runEcho(state, gBare->port);
}

void BM_PortavoEcho(benchmark::State& state) {
    runEcho(state, gPortavo->port);
}

// Resident memory of the bridge before and after many more calls from 64 callers: 100,000 by
// default, PORTAVO_BENCH_RSS_CALLS to choose (the bridge answers one call of a method per kernel
// tick, so 100,000 Echo calls take close to an hour).
int rssCallCount() {
    const char* text = std::getenv("PORTAVO_BENCH_RSS_CALLS");
    // Text that is no number parses as 0 and so falls back to the default, as does a value above
    // the limit; nothing is clamped.
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 && value <= 10000000 ? static_cast<int>(value) : 100000;
}

void BM_PortavoResident(benchmark::State& state) {
    const int calls = rssCallCount();
    for (auto _ : state) {
        const long before = gPortavo->residentKiB();
        std::vector<std::thread> callers;
        std::atomic<int> left{calls};
        for (int t = 0; t < 64; ++t) {
            callers.emplace_back([&left] {
                auto stub = ContentControlService::NewStub(partnerChannel(gPortavo->port));
                // fetch_sub returns the value before the subtraction, so with 3 left the callers
                // see 3, 2 and 1 and exactly three calls are made. Each thread then stops at its
                // first value of 0 or less.
                while (left.fetch_sub(1) > 0) {
                    (void)echoOnce(*stub);
                }
            });
        }
        for (auto& c : callers) {
            c.join();
        }
        state.counters["calls"] = static_cast<double>(calls);
        state.counters["rss_before_kib"] = static_cast<double>(before);
        state.counters["rss_after_kib"] = static_cast<double>(gPortavo->residentKiB());
    }
}

BENCHMARK(BM_BareEcho)->Threads(1)->Threads(64)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PortavoEcho)->Threads(1)->Threads(64)->UseRealTime()->MinTime(3.0);
// One iteration already holds all the calls. Repetitions(1) overrides the repetitions flag for
// this case.
BENCHMARK(BM_PortavoResident)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    BareEchoServer bare;
    PortavoProgram portavo;
    gBare = &bare;
    gPortavo = &portavo;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gBare = nullptr;
    gPortavo = nullptr;
    return 0;
}
