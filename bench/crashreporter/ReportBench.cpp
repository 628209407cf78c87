// Building a crash report with a 32 MiB attachment (Base64 inside the document) against the
// system's `base64` encoding the same bytes. Run with --benchmark_repetitions=5 and compare medians.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crashreporter/kelvry/ReportGenerator.h"
#include "crashreporter/kelvry/ReportWriter.h"

namespace {

using namespace Vey::Kelvry;

constexpr size_t kAttachmentSize = 32u << 20;

const std::vector<char>& attachment() {
    static const std::vector<char> bytes = [] {
        std::vector<char> data(kAttachmentSize);
        std::mt19937 random(42);
        for (char& c : data) {
            c = static_cast<char>(random());
        }
        return data;
    }();
    return bytes;
}

// The attachment as a file for the reference tool; removed when the program ends.
struct AttachmentFile {
    AttachmentFile() {
        char name[] = "/tmp/kelvrybenchXXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            const auto& data = attachment();
            FILE* file = fdopen(fd, "wb");
            fwrite(data.data(), 1, data.size(), file);
            fclose(file);
        }
        path = name;
    }
    ~AttachmentFile() {
        std::remove(path.c_str());
        std::remove((path + ".peak").c_str());
    }
    std::string path;
};

const std::string& attachmentFile() {
    static const AttachmentFile file;
    return file.path;
}

double peakMegabytes(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

CrashData record() {
    CrashData crash;
    crash.titleId = "sku";
    crash.buildSignature = "build";
    crash.categoryId = "cat";
    crash.contextData = "context";
    crash.attachment = attachment().data();
    crash.attachmentSize = static_cast<int32_t>(attachment().size());
    return crash;
}

KelvryConfig config() {
    KelvryConfig c;
    c.mbOptIn = 1;
    return c;
}

// The whole document in memory, attachment in Base64.
void BM_ReportWithAttachment(benchmark::State& state) {
    CrashData crash = record();
    const KelvryConfig c = config();
    const size_t capacity = kAttachmentSize / 3 * 4 + 64 * 1024;
    std::vector<char> buffer(capacity);
    CrashReportGenerator generator;
    for (auto _ : state) {
        ReportMemoryWriter writer(buffer.data(), static_cast<int32_t>(buffer.size()));
        if (!generator.writeReport(writer, crash, c, true)) {
            state.SkipWithError("document refused");
            break;
        }
        benchmark::DoNotOptimize(writer.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kAttachmentSize));
    state.counters["peak_rss_mb"] = peakMegabytes(RUSAGE_SELF);
}
BENCHMARK(BM_ReportWithAttachment)->Unit(benchmark::kMillisecond)->UseRealTime();

// Measuring the same report: Base64 produced and counted, nothing kept.
void BM_MeasureReportWithAttachment(benchmark::State& state) {
    CrashData crash = record();
    const KelvryConfig c = config();
    CrashReportGenerator generator;
    for (auto _ : state) {
        ReportMemoryStatsWriter stats;
        (void)generator.writeReport(stats, crash, c, false);
        benchmark::DoNotOptimize(stats.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kAttachmentSize));
}
BENCHMARK(BM_MeasureReportWithAttachment)->Unit(benchmark::kMillisecond)->UseRealTime();

extern "C" char** environ;

// Runs base64 over the file with its output discarded; its peak memory in megabytes (as GNU time
// reports it: base64 is started from time, not from this large process), 0 when time is missing,
// negative when the run failed.
double runBase64(const std::string& path, const std::string& peakFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const bool haveTime = access("/usr/bin/time", X_OK) == 0;
    std::vector<std::string> words;
    if (haveTime) {
        words = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
    }
    words.insert(words.end(), {"base64", "-w0", path});
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (started != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    if (!haveTime) {
        return 0;
    }
    double kilobytes = 0;
    if (FILE* file = std::fopen(peakFile.c_str(), "r")) {
        if (std::fscanf(file, "%lf", &kilobytes) != 1) {
            kilobytes = 0;
        }
        std::fclose(file);
    }
    return kilobytes / 1024.0;
}

// The reference: coreutils base64 over the same bytes, output discarded.
void BM_SystemBase64(benchmark::State& state) {
    const std::string& path = attachmentFile();
    const std::string peakFile = path + ".peak";
    double peak = 0;
    for (auto _ : state) {
        peak = runBase64(path, peakFile);
        if (peak < 0) {
            state.SkipWithError("base64 failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kAttachmentSize));
    state.counters["peak_rss_mb"] = peak;
}
BENCHMARK(BM_SystemBase64)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
