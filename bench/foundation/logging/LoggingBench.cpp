// The whole log call (format, lock, write, flush per record) against spdlog's basic file sink
// with the same flush policy, and a settings getter against a plain map lookup.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unordered_map>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "foundation/logging/Log.h"
#include "foundation/logging/Logger.h"
#include "foundation/strings/StringUtils.h"
#include "shell/config/ConfigSystem.h"

namespace {

// Compares the project's logging and settings lookups with common alternatives. Both loggers write
// into a scratch folder created on first use, and each is built once and shared by all benchmark
// threads. The settings benchmarks fill a ConfigSystem and a plain map with the same entries, then
// read one integer repeatedly. main runs everything and afterwards removes the folder.
const std::string& benchFolder() {
    static const std::string folder = [] {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/logbench-XXXXXX";
        const char* made = mkdtemp(tmpl);
        return std::string(made != nullptr ? made : "/tmp") + "/";
    }();
    return folder;
}

vyx::Logger& ourLogger() {
    static vyx::Logger* logger = [] {
        // Never deleted, so the logger and the global pointer to it stay valid until the process
        // ends.
        auto* l = new vyx::Logger();
        l->initInFolder(benchFolder(), "Bench", 99999, false);
        vyx::gLogger = l;
        return l;
    }();
    return *logger;
}

std::shared_ptr<spdlog::logger> spdLogger() {
    // spdlog registers the logger under its name and throws if that name is taken, so it must be
    // created only once even with eight threads calling.
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto l = spdlog::basic_logger_mt("bench", benchFolder() + "spdlog.log");
        // Same fields and the same flush after every record.
        l->set_pattern("%6#\t[%Y-%m-%dT%H:%M:%S.%eZ]\t%6t\t%-8l\t(%!)\t%v", spdlog::pattern_time_type::utc);
        // trace is the lowest level, so every record triggers a flush.
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return logger;
}

void BM_LogCall(benchmark::State& state) {
    // Called for its side effect: it makes sure gLogger is set before the first record.
    ourLogger();
    int i = 0;
    for (auto _ : state) {
        VYX_LOG_INFO("request {} finished with status {} in {}", ++i, "ok", 12);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogCall)->Threads(1)->Threads(8)->UseRealTime();

void BM_SpdlogCall(benchmark::State& state) {
    auto logger = spdLogger();
    int i = 0;
    for (auto _ : state) {
        // The macro passes the source location along, which the function-name field of the pattern
        // needs.
        SPDLOG_LOGGER_INFO(logger, "request {} finished with status {} in {}", ++i, "ok", 12);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogCall)->Threads(1)->Threads(8)->UseRealTime();

// Adds 200 entries spread over ten sections, for example section7.key37 with the value 37, and
// then the one key that is read. The map gets that key in lower case because its lookups use the
// folded form.
void fill(vyx::services::settings::ConfigSystem& config, std::unordered_map<std::string, std::string>& map) {
    for (int k = 0; k < 200; ++k) {
        const std::string key = "section" + std::to_string(k % 10) + ".key" + std::to_string(k);
        config.set(key, std::to_string(k), vyx::services::settings::ConfigScope::Application);
        map[key] = std::to_string(k);
    }
    config.set("logging.logLevel", "3", vyx::services::settings::ConfigScope::Application);
    map["logging.loglevel"] = "3";
}

void BM_ConfigGetInt(benchmark::State& state) {
    vyx::services::settings::ConfigSystem config;
    std::unordered_map<std::string, std::string> map;
    fill(config, map);
    for (auto _ : state) {
        benchmark::DoNotOptimize(config.getInt("logging.logLevel", 0));
    }
}
BENCHMARK(BM_ConfigGetInt);

void BM_PlainMapGetInt(benchmark::State& state) {
    vyx::services::settings::ConfigSystem config;
    std::unordered_map<std::string, std::string> map;
    fill(config, map);
    // Already folded and built once, so the loop measures only the hash lookup and the number
    // conversion.
    const std::string key = "logging.loglevel";
    for (auto _ : state) {
        const auto it = map.find(key);
        benchmark::DoNotOptimize(it != map.end() ? std::atoi(it->second.c_str()) : 0);
    }
}
BENCHMARK(BM_PlainMapGetInt);

void BM_PlainMapGetIntWithKeyFolding(benchmark::State& state) {
    vyx::services::settings::ConfigSystem config;
    std::unordered_map<std::string, std::string> map;
    fill(config, map);
    const std::string key = "logging.logLevel";
    for (auto _ : state) {
        // Folding happens on every lookup, turning logging.logLevel into the stored
        // logging.loglevel, so this shows the cost of case-insensitive keys on top of the plain
        // lookup.
        const auto it = map.find(vyx::foundation::toLower(key));
        benchmark::DoNotOptimize(it != map.end() ? std::atoi(it->second.c_str()) : 0);
    }
}
BENCHMARK(BM_PlainMapGetIntWithKeyFolding);

} // namespace

// Written out instead of using BENCHMARK_MAIN, because the clean-up has to follow the last
// benchmark. The exit code is 1 if the removal fails.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string cmd = "rm -rf '" + benchFolder() + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
