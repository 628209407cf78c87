// Scanning against glibc's sscanf on the same map-file lines, and block allocation against malloc.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/allocator/StackAllocator.h"
#include "base/stdc/StdCScanf.h"

namespace {

// The format takes the first four fields, 0x1, 0x12f40, the decorated name and 0x140013f40, and
// leaves the rest unread. The last value needs more than 32 bits, hence the 64-bit conversion.
const char* const kLine = " 0001:00012f40       ?Render@Scene@@QEAAXXZ 0000000140013f40 f   scene.obj";

void BM_ScanOurs(benchmark::State& state) {
    unsigned section = 0, offset = 0;
    // Room for the 2048 characters that %2048s may store, plus the terminator.
    char name[2049];
    unsigned long long address = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Vey::StdC::Sscanf(kLine, "%x:%x %2048s %I64x", &section, &offset, name, &address));
    }
}
BENCHMARK(BM_ScanOurs);

void BM_ScanGlibc(benchmark::State& state) {
    unsigned section = 0, offset = 0;
    char name[2049];
    unsigned long long address = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::sscanf(kLine, "%x:%x %2048s %llx", &section, &offset, name, &address));
    }
}
BENCHMARK(BM_ScanGlibc);

// One plain decimal and one with an exponent, so both number forms are parsed in each pass.
void BM_ScanFloatOurs(benchmark::State& state) {
    double a = 0, b = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Vey::StdC::Sscanf("3.14159 -2.5e-3", "%lf %lf", &a, &b));
    }
}
BENCHMARK(BM_ScanFloatOurs);

void BM_ScanFloatGlibc(benchmark::State& state) {
    double a = 0, b = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::sscanf("3.14159 -2.5e-3", "%lf %lf", &a, &b));
    }
}
BENCHMARK(BM_ScanFloatGlibc);

// 1000 names of 24 bytes, then all dropped at once.
void BM_StackAllocator(benchmark::State& state) {
    Vey::Allocator::StackAllocator allocator;
    if (allocator.Init(nullptr, 65536) == 0) {
        state.SkipWithError("no block");
        return;
    }
    void* mark = allocator.Malloc(8);
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            benchmark::DoNotOptimize(allocator.Malloc(24));
        }
        // Dropping the 1000 blocks in each pass keeps them from piling up over the run.
        allocator.FreeTo(mark);
    }
}
BENCHMARK(BM_StackAllocator);

void BM_Malloc(benchmark::State& state) {
    static void* blocks[1000];
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            blocks[i] = std::malloc(24);
        }
        // Makes the stored pointers count as used, so the compiler can't drop the malloc and free
        // pairs.
        benchmark::ClobberMemory();
        for (int i = 0; i < 1000; ++i) {
            std::free(blocks[i]);
        }
    }
}
BENCHMARK(BM_Malloc);

} // namespace

BENCHMARK_MAIN();
