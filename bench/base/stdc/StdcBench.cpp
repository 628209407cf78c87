// Formatting, UTF-8 decoding and the default allocator against the usual alternatives.

#include <benchmark/benchmark.h>

#include <QString>
#include <fmt/format.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/allocator/MallocAllocator.h"
#include "base/stdc/StdCPrintf.h"
#include "base/stdc/StdCString.h"

namespace {

// The benchmarks index these tables with literal moduli, 10, 5 and 8, so a change in a table's
// length must be carried into each of them.
const int kInts[] = {0, 7, -42, 1234, -98765, 2147483647, -2147483647, 31337, 100000, -5};
const char* const kWords[] = {"alpha", "kernel0", "network-3", "", "a somewhat longer string value"};
const double kDoubles[] = {0.0, 3.14159265, -2.5, 1234567.891, 1e-7, 6.02214076e23, 0.1, 42.0};

// Passes a running index to f so that the arguments change from call to call and can't be folded
// into constants. f must return a value, which DoNotOptimize keeps alive. Each call counts as one
// item, so the report shows calls per second.
template <typename F>
void loop(benchmark::State& state, F&& f) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(i++));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Integers.
void IntVey(benchmark::State& state) {
    char buffer[128];
    loop(state, [&](size_t i) {
        // With i = 3 this writes "1234 4000000000 0000bef2 3000009".
        return Vey::StdC::Snprintf(buffer, sizeof(buffer), "%d %u %08x %lld", kInts[i % 10], 4000000000u,
                                   0xBEEFu + static_cast<unsigned>(i), static_cast<long long>(i) * 1000003);
    });
}
void IntGlibc(benchmark::State& state) {
    char buffer[128];
    loop(state, [&](size_t i) {
        return std::snprintf(buffer, sizeof(buffer), "%d %u %08x %lld", kInts[i % 10], 4000000000u,
                             0xBEEFu + static_cast<unsigned>(i), static_cast<long long>(i) * 1000003);
    });
}
void IntFmt(benchmark::State& state) {
    char buffer[128];
    loop(state, [&](size_t i) {
        // format_to_n writes no terminator, so one byte is held back to match the room snprintf
        // has for text. Its size member is the full untruncated length, the same quantity snprintf
        // returns.
        return fmt::format_to_n(buffer, sizeof(buffer) - 1, "{} {} {:08x} {}", kInts[i % 10], 4000000000u,
                                0xBEEFu + static_cast<unsigned>(i), static_cast<long long>(i) * 1000003)
            .size;
    });
}

// Strings.
void StringVey(benchmark::State& state) {
    char buffer[256];
    loop(state, [&](size_t i) {
        // The bracketed field has a minimum width, not a maximum: i = 1 puts the empty word there
        // and gives 12 spaces, while i = 2 puts in the 30-character one, which is written whole.
        return Vey::StdC::Snprintf(buffer, sizeof(buffer), "%s/%s/ [%-12s] %s:%d", kWords[i % 5],
                                   kWords[(i + 1) % 5], kWords[(i + 2) % 5], "host", 8080);
    });
}
void StringGlibc(benchmark::State& state) {
    char buffer[256];
    loop(state, [&](size_t i) {
        return std::snprintf(buffer, sizeof(buffer), "%s/%s/ [%-12s] %s:%d", kWords[i % 5],
                             kWords[(i + 1) % 5], kWords[(i + 2) % 5], "host", 8080);
    });
}
void StringFmt(benchmark::State& state) {
    char buffer[256];
    loop(state, [&](size_t i) {
        return fmt::format_to_n(buffer, sizeof(buffer) - 1, "{}/{}/ [{:<12}] {}:{}", kWords[i % 5],
                                kWords[(i + 1) % 5], kWords[(i + 2) % 5], "host", 8080)
            .size;
    });
}

// Floating point.
void FloatVey(benchmark::State& state) {
    char buffer[256];
    loop(state, [&](size_t i) {
        // With i = 0 the output is "0.000 3.14159 -2.500000e+00". With i = 5 the %.3f field meets
        // 6.02214076e23 and has to write 24 digits before the point, the longest conversion in the
        // set.
        return Vey::StdC::Snprintf(buffer, sizeof(buffer), "%.3f %g %e", kDoubles[i % 8],
                                   kDoubles[(i + 1) % 8], kDoubles[(i + 2) % 8]);
    });
}
void FloatGlibc(benchmark::State& state) {
    char buffer[256];
    loop(state, [&](size_t i) {
        return std::snprintf(buffer, sizeof(buffer), "%.3f %g %e", kDoubles[i % 8], kDoubles[(i + 1) % 8],
                             kDoubles[(i + 2) % 8]);
    });
}
void FloatFmt(benchmark::State& state) {
    char buffer[256];
    loop(state, [&](size_t i) {
        return fmt::format_to_n(buffer, sizeof(buffer) - 1, "{:.3f} {:g} {:e}", kDoubles[i % 8],
                                kDoubles[(i + 1) % 8], kDoubles[(i + 2) % 8])
            .size;
    });
}

// A mix like the crash report's lines.
void MixVey(benchmark::State& state) {
    char buffer[256];
    loop(state, [&](size_t i) {
        // The mask holds the third field to four digits; as %04x sets only a minimum, an unmasked
        // index would grow to five from 65536 on. For i = 0 the line is 0x00007ffe12345678
        // "alpha":0x0000:0xc0000005 0 0.00.
        return Vey::StdC::Snprintf(buffer, sizeof(buffer), "0x%016llx \"%s\":0x%04x:0x%08x %d %.2f",
                                   0x7FFE12345678ull + i, kWords[i % 5], static_cast<unsigned>(i & 0xFFFF),
                                   0xC0000005u, kInts[i % 10], kDoubles[i % 8]);
    });
}
void MixGlibc(benchmark::State& state) {
    char buffer[256];
    loop(state, [&](size_t i) {
        return std::snprintf(buffer, sizeof(buffer), "0x%016llx \"%s\":0x%04x:0x%08x %d %.2f",
                             0x7FFE12345678ull + i, kWords[i % 5], static_cast<unsigned>(i & 0xFFFF),
                             0xC0000005u, kInts[i % 10], kDoubles[i % 8]);
    });
}
void MixFmt(benchmark::State& state) {
    char buffer[256];
    loop(state, [&](size_t i) {
        return fmt::format_to_n(buffer, sizeof(buffer) - 1, "0x{:016x} \"{}\":0x{:04x}:0x{:08x} {} {:.2f}",
                                0x7FFE12345678ull + i, kWords[i % 5], static_cast<unsigned>(i & 0xFFFF),
                                0xC0000005u, kInts[i % 10], kDoubles[i % 8])
            .size;
    });
}

BENCHMARK(IntVey);
BENCHMARK(IntGlibc);
BENCHMARK(IntFmt);
BENCHMARK(StringVey);
BENCHMARK(StringGlibc);
BENCHMARK(StringFmt);
BENCHMARK(FloatVey);
BENCHMARK(FloatGlibc);
BENCHMARK(FloatFmt);
BENCHMARK(MixVey);
BENCHMARK(MixGlibc);
BENCHMARK(MixFmt);

// UTF-8 to UTF-16.
std::string sampleText(size_t asciiRun) {
    // Each round adds the ASCII run and then seven bytes that form three characters of two, three
    // and two bytes. The text stops at the first whole round that reaches 4096 bytes, so no
    // character is cut: a run of 2 gives 456 rounds of 9, or 4104 bytes, and a run of 40 gives 88
    // rounds of 47, or 4136.
    std::string text;
    while (text.size() < 4096) {
        text.append(asciiRun, 'a');
        text += "\xC3\xA9\xE2\x82\xAC\xD0\x96";
    }
    return text;
}

void Utf8Vey(benchmark::State& state) {
    const std::string text = sampleText(static_cast<size_t>(state.range(0)));
    // UTF-8 never yields more UTF-16 units than it has bytes, so this size always suffices, with
    // one unit to spare for a terminator.
    std::vector<char16_t> out(text.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Vey::StdC::Strlcpy(out.data(), out.size(), text.data(), text.size()));
    }
    // Counts input bytes, as the other two decoders do, so the three rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void Utf8Iconv(benchmark::State& state) {
    const std::string text = sampleText(static_cast<size_t>(state.range(0)));
    std::vector<char16_t> out(text.size() + 1);
    // Opened once outside the timed loop. Naming the byte order keeps iconv from putting a byte
    // order mark in front of the output.
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    for (auto _ : state) {
        // iconv moves the pointers and lowers the counts as it converts, so all four are set again
        // in each pass; otherwise the second pass would find no input left. The cast only
        // satisfies its non-const parameter.
        char* in = const_cast<char*>(text.data());
        size_t inLeft = text.size();
        char* o = reinterpret_cast<char*>(out.data());
        size_t outLeft = out.size() * sizeof(char16_t);
        // Returns the descriptor to its initial state, so that no pass depends on the one before.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(iconv(cd, &in, &inLeft, &o, &outLeft));
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void Utf8QString(benchmark::State& state) {
    const std::string text = sampleText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A new QString is built and destroyed in each pass, so its storage is part of the time,
        // whereas the other two decoders write into a buffer made beforehand.
        QString s = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
        benchmark::DoNotOptimize(s.constData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// The argument is the ASCII run length. With 2, seven of every nine bytes belong to multi-byte
// characters; with 40, seven of every 47, which favours decoders with a fast path for ASCII.
BENCHMARK(Utf8Vey)->Arg(2)->Arg(40);
BENCHMARK(Utf8Iconv)->Arg(2)->Arg(40);
BENCHMARK(Utf8QString)->Arg(2)->Arg(40);

// The default allocator against the C heap.
void AllocMalloc(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        // Lets the pointer escape; without it the compiler may remove the unused malloc and free
        // pair and time an empty loop.
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
void AllocMallocAllocator(benchmark::State& state) {
    // Built before the loop, so only the Alloc and Free calls are timed. Free is handed the same
    // size that was asked for.
    vyx::foundation::MallocAllocator allocator("bench");
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        void* p = allocator.Alloc(size, "bench", 0);
        benchmark::DoNotOptimize(p);
        allocator.Free(p, size);
    }
}
void AllocMallocAllocatorAligned(benchmark::State& state) {
    vyx::foundation::MallocAllocator allocator("bench");
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        void* p = allocator.Alloc(size, "bench", 0, 64, 0);
        benchmark::DoNotOptimize(p);
        allocator.Free(p, size);
    }
}
void AllocAlignedAlloc(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // C11 asks for a size that is a multiple of the alignment, so it is rounded up: 16 becomes
        // 64, while 256 and 4096 stay as they are. The smallest case therefore requests 64 bytes.
        void* p = std::aligned_alloc(64, (size + 63) & ~size_t(63));
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
// All four allocation benchmarks use the same three sizes, so their rows can be compared one to
// one.
BENCHMARK(AllocMalloc)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(AllocMallocAllocator)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(AllocMallocAllocatorAligned)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(AllocAlignedAlloc)->Arg(16)->Arg(256)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
