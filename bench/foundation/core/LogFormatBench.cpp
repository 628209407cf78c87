// formatLogMessage on both of its paths against fmt::format and snprintf.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "foundation/logging/Log.h"

namespace {

// Times one formatted message per iteration: formatLogMessage with a printf-style string and with
// a brace-style string, each next to the library call that does the same job. Both sides of a pair
// take the same text and arguments, so the results compare directly.
void BM_FormatLog_Printf(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(vyx::formatLogMessage("Could not parse [%s] from cfg %d", "abc", 42));
    }
}
BENCHMARK(BM_FormatLog_Printf);

void BM_Snprintf(benchmark::State& state) {
    for (auto _ : state) {
        char buffer[4096];
        const int n = std::snprintf(buffer, sizeof(buffer), "Could not parse [%s] from cfg %d", "abc", 42);
        // snprintf returns the length without the terminator, so the string is built without a
        // second scan. Building it also gives this baseline a std::string result.
        benchmark::DoNotOptimize(std::string(buffer, static_cast<size_t>(n)));
    }
}
BENCHMARK(BM_Snprintf);

void BM_FormatLog_Fmt(benchmark::State& state) {
    const std::string name = "kernel0";
    for (auto _ : state) {
        benchmark::DoNotOptimize(vyx::formatLogMessage("Queue [{}] holds {} items", name, 42));
    }
}
BENCHMARK(BM_FormatLog_Fmt);

void BM_FmtFormat(benchmark::State& state) {
    const std::string name = "kernel0";
    for (auto _ : state) {
        // fmt::runtime turns off compile-time checking of the format string.
        benchmark::DoNotOptimize(fmt::format(fmt::runtime("Queue [{}] holds {} items"), name, 42));
    }
}
BENCHMARK(BM_FmtFormat);

void BM_FmtFormatCompiled(benchmark::State& state) {
    const std::string name = "kernel0";
    for (auto _ : state) {
        benchmark::DoNotOptimize(fmt::format("Queue [{}] holds {} items", name, 42));
    }
}
BENCHMARK(BM_FmtFormatCompiled);

} // namespace
