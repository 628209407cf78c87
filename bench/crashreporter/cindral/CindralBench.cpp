// The crash reporter with a 64 MiB minidump: zlib compression of the dump against `gzip -6` of the
// same file, and the time from the user's consent to the finished upload (dump search, report
// assembly, compression, post to the loopback stand-in of the report service). Run with
// --benchmark_repetitions=5 and compare medians.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crashreporter/CrashDataCollection.h"
#include "crashreporter/CrashReporterData.h"
#include "crashreporter/CrashReporterUploader.h"
#include "crashreporter/kelvry/ReportServiceStandIn.h"
#include "crashreporter/kelvry/SdkReportNetwork.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

constexpr size_t kDumpSize = 64u << 20;

// Like a minidump: stretches of zeros, of repeated structures and of incompressible bytes.
const std::vector<uint8_t>& dump() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> data(kDumpSize);
        std::mt19937 random(7);
        const size_t page = 4096;
        for (size_t offset = 0; offset < data.size(); offset += page) {
            const unsigned kind = random() % 4;
            for (size_t i = offset; i < offset + page && i < data.size(); ++i) {
                data[i] = kind == 0   ? 0
                          : kind == 1 ? static_cast<uint8_t>(i % 64)
                                      : static_cast<uint8_t>(random());
            }
        }
        std::copy_n("MDMP", 4, data.begin());
        return data;
    }();
    return bytes;
}

// The crash folder of a private home, with the crashed program's report, log and minidump.
struct CrashFolder {
    CrashFolder() {
        setenv("HOME", dir.path().c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        folder = vyx::apps::crashFolder();
        std::system(("mkdir -p '" + folder + "'").c_str());
        std::ofstream(folder + "Portavo.txt") << "Portavo crashed at 0x10\n";
        std::ofstream(folder + "Portavo.log") << std::string(64 * 1024, 'l');
        std::ofstream out(folder + "Portavo.1.mdmp", std::ios::binary);
        out.write(reinterpret_cast<const char*>(dump().data()), static_cast<std::streamsize>(dump().size()));
    }
    vyx::test::TempDir dir;
    std::string folder;
};

CrashFolder& crashFolder() {
    static CrashFolder folder;
    return folder;
}

void BM_CompressDumpZlib(benchmark::State& state) {
    vyx::apps::CrashReporterData data;
    vyx::CrashReporterUploader uploader(data);
    for (auto _ : state) {
        uploader.compressDumpFile(dump());
        benchmark::DoNotOptimize(uploader.compressedDump().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDumpSize));
    state.counters["ratio"] = static_cast<double>(uploader.compressedDump().size()) / kDumpSize;
}
BENCHMARK(BM_CompressDumpZlib)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: gzip at level 6 (zlib's default level) over the same bytes, read from the file.
void BM_CompressDumpGzip6Reference(benchmark::State& state) {
    const std::string path = crashFolder().folder + "Portavo.1.mdmp";
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"gzip", "-6", "-c", path.c_str(), nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, "gzip", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("gzip not found");
            posix_spawn_file_actions_destroy(&actions);
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDumpSize));
}
BENCHMARK(BM_CompressDumpGzip6Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

// From consent to the finished upload, as the consent flow runs it on the main thread.
void BM_ConsentToUploadFinished(benchmark::State& state) {
    CrashFolder& folder = crashFolder();
    kelvrytest::StandIn service(folder.dir.file("posts.jsonl"));
    if (!service.start()) {
        state.SkipWithError("report service stand-in did not start");
        return;
    }
    const std::string base = service.base("/ok");
    Vey::Kelvry::SdkReportNetwork network;
    Vey::Kelvry::KelvryEnvironment environment;
    environment.network = &network;
    environment.addresses.reportBase[1] = base.c_str();
    environment.addresses.reportBase[2] = base.c_str();
    vyx::apps::setReportEnvironment(environment);
    auto& data = vyx::apps::crashReporterData;
    data.crashingAppPath = "/opt/vey/Portavo";
    data.crashReportPath = folder.folder + "Portavo.txt";
    data.crashingAppLogFilePath = folder.folder + "Portavo.log";
    data.sku = "Lumora_PC";
    data.buildSignature = "1.2.3.4";
    data.categoryIdString = "cat";
    data.kelvryMode = 1;
    for (auto _ : state) {
        vyx::apps::uploadCrashReport(1);
    }
    vyx::apps::setReportEnvironment(Vey::Kelvry::KelvryEnvironment());
    state.counters["posts"] = static_cast<double>(service.posts().size());
}
BENCHMARK(BM_ConsentToUploadFinished)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
