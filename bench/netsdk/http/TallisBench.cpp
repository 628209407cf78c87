// Tallis against Python's http.client and curl on the same loopback server: 1 KiB GETs over keep-alive
// (plain and TLS; requests per second and p50 latency) and the throughput of a 64 MiB body (plain and TLS).
// The server writes each answer at once with TCP_NODELAY, so no client waits on a delayed acknowledgement.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "netsdk/http/tallis.h"
#include "netsdk/socket/socket.h"
#include "netsdk/tls/quenby.h"

// Times the same downloads through Tallis inside this process and through Python and curl as child
// processes, all against local Python servers. The first runner to ask for the fixture creates a
// certificate, registers it for TLS and starts one plain and one TLS server; later runs reuse
// their ports. Each runner hands its own seconds to SetIterationTime, so the registrations need
// UseManualTime. For the child processes those seconds come from their output, not from a clock
// around popen.
extern char** environ;

// The stand-in CA-fetch client: a service name so secure connections may start.
extern "C" int32_t FrettleCertStatus(int32_t selector, void* buffer, int32_t size) {
    // Only this selector is answered. A null buffer or a size of zero still returns success but
    // writes nothing; a small buffer gets a truncated, terminated string.
    if (selector != 'snam') {
        return -1;
    }
    if (buffer != nullptr && size > 0) {
        snprintf((char*)buffer, size, "%s", "vey-bench-2015-pc");
    }
    return 0;
}

namespace {

// Requests per iteration in the small-body runs; five iterations give Tallis 1000 latency samples.
constexpr int kRequests = 200;

// Owns the temporary directory, both server processes and the write ends of their standard input.
// The values -1 and 0 mean not started, which is how they stay when certificate creation fails and
// the constructor returns early.
struct Fixture {
    std::string dir;
    pid_t plainPid = -1, tlsPid = -1;
    int plainIn = -1, tlsIn = -1;
    int plainPort = 0, tlsPort = 0;

    // Starts args[0] with its standard input and output on pipes, then blocks until it prints a
    // line or closes its output. That line is returned as a number, the port; 0 means a pipe
    // failed or no number came.
    static int spawn(const std::vector<std::string>& args, pid_t* pid, int* inputFd) {
        // argv needs writable pointers. They point into this copy, which must not be changed again
        // before the spawn.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& arg : copy) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int input[2];
        int output[2];
        if (pipe(input) != 0 || pipe(output) != 0) {
            return 0;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        // The child gives up the parent's ends; if it kept the write end of its own input, it
        // could never see end of file there.
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        // posix_spawn does not search PATH, so args[0] has to be a full path.
        if (posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            *pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        // With the parent's copy of the write end closed, a server that dies early ends the read
        // loop below instead of hanging it.
        close(output[1]);
        *inputFd = input[1];
        std::string line;
        char c = 0;
        // Reads byte by byte and stops at the newline: "43121\n" becomes 43121, and an empty line
        // becomes 0.
        while (read(output[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(output[0]);
        return std::atoi(line.c_str());
    }

    Fixture() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a literal.
        char pattern[] = "/tmp/tallisbenchXXXXXX";
        dir = mkdtemp(pattern);
        // Creates a self-signed P-256 certificate with an unencrypted key, valid for one day. The
        // alternative name localhost has to match the host in the https URLs.
        std::string script =
            "set -e; cd '" + dir +
            "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
            "key.pem -out cert.pem -subj /CN=localhost -days 1 -addext "
            "subjectAltName=DNS:localhost 2>/dev/null";
        if (std::system(script.c_str()) != 0) {
            return;
        }
        SocketCreate(0, 0, 0);
        QuenbyStartup();
        // The certificate is self-signed, so it is its own issuer; registering it as a CA lets
        // Tallis verify the TLS server.
        std::ifstream in(dir + "/cert.pem");
        std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        (void)QuenbySetCACert((const uint8_t*)pem.data(), (int32_t)pem.size());
        std::string server = std::string(VEY_SOURCE_DIR) + "/bench/netsdk/http/server.py";
        // spawn returns only after reading the port line, so the port is known before a URL is
        // built from it.
        plainPort = spawn({"/usr/bin/python3", server}, &plainPid, &plainIn);
        tlsPort = spawn({"/usr/bin/python3", server, "--cert", dir + "/cert.pem", "--key", dir + "/key.pem"},
                        &tlsPid, &tlsIn);
    }
    ~Fixture() {
        // Closes the input pipe, asks the server to stop and waits for it, so the certificate
        // directory is removed only after both have gone.
        for (auto [pid, fd] : {std::pair{plainPid, plainIn}, std::pair{tlsPid, tlsIn}}) {
            close(fd);
            // The guard matters: kill with -1 would signal every process this user may signal.
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Fixture& fixture() {
    // Built on the first call and destroyed at normal program exit, so the benchmarks share one
    // pair of servers.
    static Fixture f;
    return f;
}

struct TallisDeleter {
    // Lets the unique_ptr in runTallis release the client on the early return after a failed
    // request too.
    void operator()(TallisRefT* ref) const { TallisDestroy(ref); }
};

// One GET, body read and discarded; false on failure.
bool tallisGet(TallisRefT* ref, const std::string& url, std::vector<char>& body) {
    if (TallisGet(ref, url.c_str(), 0) != 0) {
        return false;
    }
    // The limit of 120 seconds covers the whole transfer, not each receive, and uses a clock that
    // is not moved by time changes.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        // The transfer advances through this call, so it runs before each receive. The loop does
        // not sleep, which keeps sleep intervals out of the latencies at the price of a busy core.
        TallisUpdate(ref);
        // Each receive writes from the start of the buffer again, which is how the body gets
        // discarded.
        int got = TallisRecv(ref, body.data(), 1, (int)body.size());
        if (got == TALLIS_RECV_COMPLETE) {
            return true;
        }
        // TALLIS_RECV_NO_HEADER just means keep polling; other negative results, apart from the
        // completion code handled above, end the request as failed.
        if (got < 0 && got != TALLIS_RECV_NO_HEADER) {
            return false;
        }
    }
    return false;
}

void runTallis(benchmark::State& state, bool secure, const std::string& path, int count) {
    Fixture& f = fixture();
    // TLS goes to localhost because the certificate carries that name; the plain URL uses the
    // address directly.
    std::string url = std::string(secure ? "https://localhost:" : "http://127.0.0.1:") +
                      std::to_string(secure ? f.tlsPort : f.plainPort) + path;
    // One client object serves the whole run, so its connection can carry over between requests
    // and iterations.
    std::unique_ptr<TallisRefT, TallisDeleter> ref(TallisCreate(65536));
    (void)TallisControl(ref.get(), 'keep', 1, 0, nullptr);
    std::vector<char> body(65536);
    std::vector<double> latencies;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            auto begin = std::chrono::steady_clock::now();
            if (!tallisGet(ref.get(), url, body)) {
                state.SkipWithError("request failed");
                return;
            }
            latencies.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        }
        // One iteration covers the full batch of count requests, with the small cost of recording
        // latencies included.
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // The median is taken over all iterations together: 1000 samples give index 500, and seconds
    // become microseconds. An empty list reports 0.
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies.empty() ? 0 : latencies[latencies.size() / 2] * 1e6;
    // This flag multiplies count by the iterations and divides by the time, giving requests per
    // second: 200 requests in 0.05 s show as 4000.
    state.counters["requests"] =
        benchmark::Counter((double)count, benchmark::Counter::kIsIterationInvariantRate);
}

void runPython(benchmark::State& state, bool secure, const std::string& path, int count) {
    Fixture& f = fixture();
    // Arguments in order: host, port, path, count, a TLS flag of 1 or 0, and the certificate path,
    // which is passed for plain runs as well.
    std::string command = "/usr/bin/python3 '" + std::string(VEY_SOURCE_DIR) +
                          "/bench/netsdk/http/client.py' " + (secure ? "localhost " : "127.0.0.1 ") +
                          std::to_string(secure ? f.tlsPort : f.plainPort) + " '" + path + "' " +
                          std::to_string(count) + (secure ? " 1 '" : " 0 '") + f.dir + "/cert.pem'";
    double p50 = 0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        double seconds = 0;
        // The client must print two numbers, total seconds and median seconds. Each iteration
        // overwrites p50, so the counter shows the last one, unlike the pooled Tallis median.
        if (pipe == nullptr || fscanf(pipe, "%lf %lf", &seconds, &p50) != 2) {
            if (pipe != nullptr) {
                pclose(pipe);
            }
            state.SkipWithError("reference client failed");
            return;
        }
        pclose(pipe);
        state.SetIterationTime(seconds);
    }
    state.counters["p50_us"] = p50 * 1e6;
    state.counters["requests"] =
        benchmark::Counter((double)count, benchmark::Counter::kIsIterationInvariantRate);
}

// curl fetches the path count times over one kept connection (a URL range); each transfer's time comes back
// on its standard error.
void runCurl(benchmark::State& state, bool secure, const std::string& path, int count) {
    Fixture& f = fixture();
    std::string url = std::string(secure ? "https://localhost:" : "http://127.0.0.1:") +
                      std::to_string(secure ? f.tlsPort : f.plainPort) + path;
    // curl expands the range itself: "?[1-200]" makes 200 URLs in one process. A single download
    // keeps its URL unchanged.
    if (count > 1) {
        url += "?[1-" + std::to_string(count) + "]";
    }
    // The order of redirections matters: standard error goes to the pipe first, then standard
    // output, which carries the bodies, is dropped. Only the timing lines reach the reader.
    std::string command = "/usr/bin/curl -s --http1.1 -w '%{stderr}%{time_total}\n' " +
                          (secure ? "--cacert '" + f.dir + "/cert.pem' " : std::string()) + "'" + url +
                          "' 2>&1 >/dev/null";
    double p50 = 0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        std::vector<double> times;
        double value = 0;
        while (pipe != nullptr && fscanf(pipe, "%lf", &value) == 1) {
            times.push_back(value);
        }
        // Reading ends at end of file, then three things must hold: the pipe opened, curl exited
        // with 0, and there is one time per request.
        if (pipe == nullptr || pclose(pipe) != 0 || (int)times.size() != count) {
            state.SkipWithError("curl failed");
            return;
        }
        // Adds up the transfer times alone, so process start-up and gaps between transfers are
        // left out.
        double seconds = 0;
        for (double t : times) {
            seconds += t;
        }
        std::sort(times.begin(), times.end());
        // The check above guarantees count entries, so the index is valid; 200 entries give index
        // 100.
        p50 = times[times.size() / 2];
        state.SetIterationTime(seconds);
    }
    state.counters["p50_us"] = p50 * 1e6;
    state.counters["requests"] =
        benchmark::Counter((double)count, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TallisGet1KPlain(benchmark::State& s) {
    runTallis(s, false, "/data/1024", kRequests);
}
void BM_PythonGet1KPlain(benchmark::State& s) {
    runPython(s, false, "/data/1024", kRequests);
}
void BM_CurlGet1KPlain(benchmark::State& s) {
    runCurl(s, false, "/data/1024", kRequests);
}
void BM_TallisGet1KTls(benchmark::State& s) {
    runTallis(s, true, "/data/1024", kRequests);
}
void BM_PythonGet1KTls(benchmark::State& s) {
    runPython(s, true, "/data/1024", kRequests);
}
void BM_CurlGet1KTls(benchmark::State& s) {
    runCurl(s, true, "/data/1024", kRequests);
}
void BM_TallisDownload64M(benchmark::State& s) {
    runTallis(s, false, "/zeros/67108864", 1);
    // 64 * 1024 * 1024 = 67108864; the figure must match the size in the path, or the throughput
    // is wrong.
    s.SetBytesProcessed(s.iterations() * 67108864LL);
}
void BM_PythonDownload64M(benchmark::State& s) {
    runPython(s, false, "/zeros/67108864", 1);
    s.SetBytesProcessed(s.iterations() * 67108864LL);
}
void BM_CurlDownload64M(benchmark::State& s) {
    runCurl(s, false, "/zeros/67108864", 1);
    s.SetBytesProcessed(s.iterations() * 67108864LL);
}
void BM_TallisDownload64MTls(benchmark::State& s) {
    runTallis(s, true, "/zeros/67108864", 1);
    s.SetBytesProcessed(s.iterations() * 67108864LL);
}
void BM_PythonDownload64MTls(benchmark::State& s) {
    runPython(s, true, "/zeros/67108864", 1);
    s.SetBytesProcessed(s.iterations() * 67108864LL);
}
void BM_CurlDownload64MTls(benchmark::State& s) {
    runCurl(s, true, "/zeros/67108864", 1);
    s.SetBytesProcessed(s.iterations() * 67108864LL);
}

// Iterations are fixed instead of being chosen by the library, so the clients make equal numbers
// of requests: 5 * 200 per benchmark.
BENCHMARK(BM_TallisGet1KPlain)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonGet1KPlain)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGet1KPlain)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TallisGet1KTls)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonGet1KTls)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGet1KTls)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
// Three downloads per client, 192 MiB in total; the Tallis p50 is therefore the middle one of
// three.
BENCHMARK(BM_TallisDownload64M)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonDownload64M)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownload64M)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TallisDownload64MTls)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonDownload64MTls)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownload64MTls)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
