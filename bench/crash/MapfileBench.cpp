// Symbol lookups in map files of 100,000 symbols, for each reader (and the lazy index), against
// the floor of the same work: a binary search over a plain sorted vector of the same symbols that
// copies the found name out.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crash/callstack/MapFile.h"

namespace {

using namespace Vey::Callstack;

// Times address-to-function lookups and whole-map loads for three map file readers, all on the
// same generated symbols. One shared fixture creates the symbols, writes them out in three text
// formats and picks the addresses to ask for, so the readers and the sorted-vector reference
// answer the same questions. The lookups template sets up a reader, loads a map and runs the timed
// loop, and the small functions below it choose the reader, the file and the index mode. Options
// are set before Init in each case.
constexpr size_t kSymbols = 100000;
constexpr uint64_t kStart = 0x140001000;
// SN maps print eight hexadecimal digits: their symbols sit 4 GiB lower.
constexpr uint64_t kSnShift = 0x100000000;

struct Fixture {
    std::vector<std::pair<uint64_t, std::string>> symbols; // sorted by address
    std::vector<uint64_t> probes;                          // addresses inside the symbols, shuffled
    std::string folder;
    std::string gnu;
    std::string msvc;
    std::string sn;

    Fixture() {
        char pattern[] = "/tmp/vey-mapbench-XXXXXX";
        folder = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        // A fixed seed gives the same sizes and probes on each run, so results can be compared
        // between runs.
        std::mt19937_64 random(42);
        uint64_t address = kStart;
        std::vector<uint32_t> sizes;
        for (size_t i = 0; i < kSymbols; ++i) {
            // Sizes run from 16 to 527 bytes.
            const uint32_t size = 16 + static_cast<uint32_t>(random() % 512);
            symbols.emplace_back(address, "_Z10function" + std::to_string(i) + "i");
            sizes.push_back(size);
            // Each symbol starts where the one before ends, without gaps; after the loop, address
            // is the end of the last symbol, which the section lengths below rely on.
            address += size;
        }
        for (size_t i = 0; i < 4096; ++i) {
            const size_t at = random() % kSymbols;
            // The offset is smaller than the symbol's size, so the probe stays inside it: a
            // 16-byte symbol gets offsets 0 to 15.
            probes.push_back(symbols[at].first + random() % sizes[at]);
        }
        gnu = folder + "/gnu.map";
        msvc = folder + "/msvc.map";
        sn = folder + "/sn.map";
        char line[256];
        {
            // Each stream lives in its own block, so it is flushed and closed before a reader
            // opens the file.
            std::ofstream out(gnu);
            // std::hex stays in force on the stream, so the section length after the start address
            // is hexadecimal too.
            out << "Linker script and memory map\n\n .text          0x" << std::hex << kStart << "   0x"
                << (address - kStart) << " all.o\n";
            for (const auto& [at, name] : symbols) {
                std::snprintf(line, sizeof(line), "                0x%016llx                %s\n",
                              static_cast<unsigned long long>(at), name.c_str());
                out << line;
            }
        }
        {
            std::ofstream out(msvc);
            out << " bench\n\n Timestamp is 5f000000 (Thu Jul  2 00:00:00 2020)\n\n"
                   " Preferred load address is 0000000140000000\n\n"
                   " Start         Length     Name                   Class\n"
                   " 0001:00000000 7fff0000H .text                   CODE\n\n"
                   "  Address         Publics by Value              Rva+Base               Lib:Object\n\n";
            for (const auto& [at, name] : symbols) {
                // Each row carries the address twice: as an offset in section 1 and in full. The
                // first symbol has offset 00000000 and address 0000000140001000.
                std::snprintf(line, sizeof(line), " 0001:%08llx       %-26s %016llx f   all.obj\n",
                              static_cast<unsigned long long>(at - kStart), name.c_str(),
                              static_cast<unsigned long long>(at));
                out << line;
            }
            out << "\n entry point at        0001:00000000\n\n Static symbols\n";
        }
        {
            std::ofstream out(sn);
            out << "Address  Size     Align Out     In      File    Symbol\n"
                   "=================================================================\n";
            // The .text row spans all symbols. Its start is 0x140001000 less the shift,
            // 0x40001000, which fits the eight digits.
            std::snprintf(line, sizeof(line), "%08llx %08llx %5u .text\n",
                          static_cast<unsigned long long>(kStart - kSnShift),
                          static_cast<unsigned long long>(address - kStart), 16u);
            out << line;
            for (size_t i = 0; i < kSymbols; ++i) {
                // A section row and an object row come before each run of 50 symbols, which makes
                // 2000 objects, o0.o to o1999.o.
                if (i % 50 == 0) {
                    // A group ends where the next one starts. The last group, from symbol 99950,
                    // has no successor and ends at the final address.
                    const uint64_t end = i + 50 < kSymbols ? symbols[i + 50].first : address;
                    const auto length = static_cast<unsigned long long>(end - symbols[i].first);
                    const auto at = static_cast<unsigned long long>(symbols[i].first - kSnShift);
                    std::snprintf(line, sizeof(line), "%08llx %08llx %5u         .text\n", at, length, 8u);
                    out << line;
                    std::snprintf(line, sizeof(line), "%08llx %08llx %5u                 o%zu.o\n", at,
                                  length, 8u, i / 50);
                    out << line;
                }
                std::snprintf(line, sizeof(line), "%08llx %08x %5u                         %s\n",
                              static_cast<unsigned long long>(symbols[i].first - kSnShift), sizes[i], 0u,
                              symbols[i].second.c_str());
                out << line;
            }
        }
    }
    ~Fixture() {
        // rmdir removes only an empty folder, so the maps are deleted first.
        for (const std::string& path : {gnu, msvc, sn}) {
            unlink(path.c_str());
        }
        rmdir(folder.c_str());
    }
};

Fixture& fixture() {
    // Built on the first call and shared by all benchmarks in the process, so the maps are written
    // once.
    static Fixture instance;
    return instance;
}

template <typename Reader>
void lookups(benchmark::State& state, const std::string& path, bool lazy, uint64_t shift = 0) {
    Fixture& data = fixture();
    Reader reader;
    reader.SetOption(kMapFileOptionNoModuleLookup, 1);
    reader.SetOption(kMapFileOptionLazyIndex, lazy ? 1 : 0);
    if (!reader.Init(path.c_str(), false)) {
        state.SkipWithError("the map did not load");
        return;
    }
    AddressRepText texts[4];
    int integers[4] = {};
    if (lazy) {
        // Steady state: the index has grown over the whole map once (timed in BM_IndexLazily).
        for (uint64_t address : data.probes) {
            (void)reader.GetAddressRep(AddressRepFunction, address - shift, texts, integers);
        }
    }
    size_t next = 0;
    int64_t found = 0;
    for (auto _ : state) {
        // The probes are used in turn and start again after the last one. The shift moves an
        // address into the range of the SN map and is 0 for the other formats.
        const uint64_t address = data.probes[next++ % data.probes.size()] - shift;
        // Only hits are counted here; the comparison with the iteration count waits until after
        // the loop, so that one miss fails the benchmark without a branch to an error path in the
        // timed part.
        found += reader.GetAddressRep(AddressRepFunction, address, texts, integers) != 0;
        benchmark::DoNotOptimize(texts[1].data());
    }
    if (found != static_cast<int64_t>(state.iterations())) {
        state.SkipWithError("a lookup found nothing");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LookupReferenceSortedVector(benchmark::State& state) {
    Fixture& data = fixture();
    std::string name;
    size_t next = 0;
    for (auto _ : state) {
        const uint64_t address = data.probes[next++ % data.probes.size()];
        // upper_bound finds the first symbol that starts after the address, so the one before it
        // holds the address. With starts at 100 and 150, a probe of 120 finds 150 and steps back
        // to 100. No probe lies below the first symbol, so there is always one to step back to.
        const auto after = std::upper_bound(data.symbols.begin(), data.symbols.end(), address,
                                            [](uint64_t key, const auto& pair) { return key < pair.first; });
        // The string is reused between iterations, so its storage can be kept and the cost is
        // mostly search and copy.
        name = (after - 1)->second;
        benchmark::DoNotOptimize(name.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupReferenceSortedVector);

void BM_LookupGnuMap(benchmark::State& state) {
    lookups<MapFileGCC3>(state, fixture().gnu, false);
}
BENCHMARK(BM_LookupGnuMap);

void BM_LookupMsvcMap(benchmark::State& state) {
    lookups<MapFileMSVC>(state, fixture().msvc, false);
}
BENCHMARK(BM_LookupMsvcMap);

void BM_LookupMsvcMapLazyIndex(benchmark::State& state) {
    lookups<MapFileMSVC>(state, fixture().msvc, true);
}
BENCHMARK(BM_LookupMsvcMapLazyIndex);

void BM_LookupSnMap(benchmark::State& state) {
    // The shift must match the one used when the SN map was written, or the probes would lie 4 GiB
    // above its symbols.
    lookups<MapFileSN>(state, fixture().sn, false, kSnShift);
}
BENCHMARK(BM_LookupSnMap);

void BM_LookupSnMapLazyIndex(benchmark::State& state) {
    lookups<MapFileSN>(state, fixture().sn, true, kSnShift);
}
BENCHMARK(BM_LookupSnMapLazyIndex);

// Growing the lazy index over the whole map: the first lookup at the end of the code.
void BM_IndexLazilyMsvcMap(benchmark::State& state) {
    AddressRepText texts[4];
    int integers[4] = {};
    for (auto _ : state) {
        // A new reader in each iteration starts with no index; its construction, options and Init
        // are part of the measured time.
        MapFileMSVC reader;
        reader.SetOption(kMapFileOptionNoModuleLookup, 1);
        reader.SetOption(kMapFileOptionLazyIndex, 1);
        (void)reader.Init(fixture().msvc.c_str(), true);
        // The last symbol has the highest address, so a lookup there makes the index grow across
        // all the symbols before it.
        benchmark::DoNotOptimize(
            reader.GetAddressRep(AddressRepFunction, fixture().symbols.back().first, texts, integers));
    }
}
BENCHMARK(BM_IndexLazilyMsvcMap)->Unit(benchmark::kMillisecond);

// Loading the whole map once, for scale.
void BM_LoadGnuMap(benchmark::State& state) {
    for (auto _ : state) {
        // The reader is created and destroyed inside the loop, so the time covers building its
        // tables and releasing them.
        MapFileGCC3 reader;
        reader.SetOption(kMapFileOptionNoModuleLookup, 1);
        benchmark::DoNotOptimize(reader.Init(fixture().gnu.c_str(), false));
    }
}
BENCHMARK(BM_LoadGnuMap)->Unit(benchmark::kMillisecond);

void BM_LoadMsvcMap(benchmark::State& state) {
    for (auto _ : state) {
        MapFileMSVC reader;
        reader.SetOption(kMapFileOptionNoModuleLookup, 1);
        benchmark::DoNotOptimize(reader.Init(fixture().msvc.c_str(), false));
    }
}
BENCHMARK(BM_LoadMsvcMap)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
