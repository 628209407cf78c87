// Map-file readers over maps written by real linkers for a small program built by the test:
// lookups at symbol boundaries, offsets, and addresses outside every symbol.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "crash/callstack/MapFile.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"

namespace {

using namespace Vey::Callstack;
using vyx::test::commandOutput;
using vyx::test::runQuietly;
using vyx::test::TempDir;

// Links a small C program, reads the linker's map through IAddressRepLookup and compares the
// answers with the addresses nm reports for the same output file. symbols() supplies that
// reference table, lookup() reduces a query to bits, name and offset, and checkBoundaries() joins
// the two for either map format. A hand-written map adds rows whose handling can be counted
// exactly. Tests whose tools cannot build the program are skipped. alpha and beta must keep their
// names here, since the checks look them up.
const char* const kProgram =
    "int alpha(int x) { int s = 0; for (int i = 0; i < x; ++i) s += i * x; return s; }\n"
    "int beta(int x) { return alpha(x) + alpha(x + 1) + 7; }\n"
    "int gamma_(int x) { return beta(x) * 3 + alpha(2); }\n"
    "int main(void) { return gamma_(3) & 1; }\n";

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a compiler or reader opens it.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Symbol addresses of the linked file as nm prints them.
std::map<std::string, uint64_t> symbols(const std::string& nmLine) {
    std::map<std::string, uint64_t> out;
    std::istringstream in(commandOutput(nmLine));
    std::string address, kind, name;
    // Each row must hold three fields, such as "0000000000401126 T alpha"; a row of two would
    // shift everything after it. The callers pass --defined-only because undefined symbols are
    // printed without an address.
    while (in >> address >> kind >> name) {
        out[name] = std::strtoull(address.c_str(), nullptr, 16);
    }
    return out;
}

struct Lookup {
    int bits = 0;
    std::string name;
    int offset = 0;
};

Lookup lookup(IAddressRepLookup& database, uint64_t address) {
    AddressRepText texts[4];
    int integers[4] = {};
    Lookup result;
    result.bits = database.GetAddressRep(AddressRepFunction, address, texts, integers);
    result.name = texts[1];
    result.offset = integers[1];
    return result;
}

// alpha has to be placed before beta, or beta - 1 would not be the last byte that alpha covers.
// With alpha at 0x401106 and beta at 0x40114a, the query at 0x401149 must give alpha with offset
// 0x43, and one byte later beta with offset 0.
void checkBoundaries(IAddressRepLookup& database, const std::map<std::string, uint64_t>& table,
                     const std::string& prefix) {
    const uint64_t alpha = table.at(prefix + "alpha");
    const uint64_t beta = table.at(prefix + "beta");
    ASSERT_LT(alpha, beta);
    Lookup at = lookup(database, alpha);
    EXPECT_EQ(at.bits, AddressRepFunction);
    EXPECT_NE(at.name.find("alpha"), std::string::npos) << at.name;
    EXPECT_EQ(at.offset, 0);
    Lookup inside = lookup(database, beta - 1);
    EXPECT_NE(inside.name.find("alpha"), std::string::npos) << inside.name;
    EXPECT_EQ(inside.offset, static_cast<int>(beta - 1 - alpha));
    Lookup next = lookup(database, beta);
    EXPECT_NE(next.name.find("beta"), std::string::npos) << next.name;
    EXPECT_EQ(next.offset, 0);
    Lookup plus = lookup(database, beta + 3);
    EXPECT_EQ(plus.offset, 3);
    // Below the first symbol, far past the last one, and without the function bit: nothing.
    EXPECT_EQ(lookup(database, 0x10).bits, 0);
    uint64_t last = 0;
    for (const auto& [name, address] : table) {
        last = std::max(last, address);
    }
    // The table holds data symbols too, so the highest address of all is the starting point. A
    // symbol answers for 64 KiB at most, and the extra 4096 bytes go a page beyond that reach.
    EXPECT_EQ(lookup(database, last + 65536 + 4096).bits, 0);
    AddressRepText texts[4];
    int integers[4] = {};
    EXPECT_EQ(database.GetAddressRep(AddressRepFileLine, alpha, texts, integers), 0);
}

// Without position-independent code the linked addresses are final, so nm and the map agree while
// the base is still unknown. The bfd linker is asked for by name because this reader expects the
// GNU map layout.
TEST(MapFile, GnuLinkerMap) {
    TempDir dir;
    writeFile(dir.file("p.c"), kProgram);
    const std::string map = dir.file("p.map");
    if (!runQuietly("cc -O0 -fno-pie -no-pie -fuse-ld=bfd -o " + dir.file("p") + " " + dir.file("p.c") +
                    " -Wl,-Map=" + map)) {
        GTEST_SKIP() << "cc with GNU ld is not available";
    }
    const auto table = symbols("nm --defined-only " + dir.file("p"));
    MapFileGCC3 database;
    ASSERT_TRUE(database.Init(map.c_str(), false));
    EXPECT_EQ(database.GetBaseAddress(), kUnknownBaseAddress);
    checkBoundaries(database, table, "");
    EXPECT_TRUE(database.AsInterface(MapFileGCC3::kTypeId) == &database);
    EXPECT_TRUE(database.AsInterface(MapFileApple::kTypeId) == nullptr);

    // A known base moves every address; below it nothing answers.
    database.SetBaseAddress(0x10000000);
    // With beta at 0x401140 this asks for 0x10401145; taking off the base leaves 0x401145, five
    // bytes into beta.
    Lookup moved = lookup(database, 0x10000000 + table.at("beta") + 5);
    EXPECT_NE(moved.name.find("beta"), std::string::npos);
    EXPECT_EQ(moved.offset, 5);
    EXPECT_EQ(lookup(database, table.at("beta")).bits, 0);

    // Shutdown unloads; the next lookup loads again with the base unknown.
    EXPECT_TRUE(database.Shutdown());
    EXPECT_EQ(database.GetSymbolCount(), 0u);
    // Position 0 means the name begins with main. The symbol count is read after this lookup,
    // because the lookup is what fills the table again.
    EXPECT_EQ(lookup(database, table.at("main")).name.find("main"), 0u);
    EXPECT_GT(database.GetSymbolCount(), 3u);
}

TEST(MapFile, GnuMapLinesByHand) {
    TempDir dir;
    const std::string map = dir.file("h.map");
    writeFile(map, "Linker script and memory map\n"
                   " .data          0x0000000000404000       0x10 d.o\n"
                   "                0x0000000000404000                dataSymbol\n"
                   " .text          0x0000000000401000       0x40 t.o\n"
                   "                0x0000000000401000                first\n"
                   "                0x0000000000000000                zeroIgnored\n"
                   " *(.text.unlikely)\n"
                   "                0x0000000000401020                second\n"
                   " .text._Z5thirdv\n"
                   "                0x0000000000402000       0x10 t.o\n"
                   "                0x0000000000402000                _Z5thirdv\n"
                   " .rodata        0x0000000000403000       0x10 r.o\n"
                   "                0x0000000000403000                constant\n");
    MapFileGCC3 database;
    ASSERT_TRUE(database.Init(map.c_str(), false));
    // Kept are first, second and _Z5thirdv. The rows under .data and .rodata are dropped, as is
    // the zero address, while the wildcard row before second does not end the .text section.
    EXPECT_EQ(database.GetSymbolCount(), 3u);
    EXPECT_EQ(lookup(database, 0x401010).name, "first");
    EXPECT_EQ(lookup(database, 0x401021).name, "second");
    EXPECT_EQ(lookup(database, 0x402004).offset, 4);
    // Four bytes past the last kept symbol still answers. 0x412000 is 0x10000 bytes past it,
    // exactly 64 KiB, and that distance already gives nothing.
    EXPECT_EQ(lookup(database, 0x402004).bits, AddressRepFunction);
    // The data symbol sits 0x404000 - 0x402000 past "third": still inside its 64 KiB.
    EXPECT_EQ(lookup(database, 0x412000).bits, 0);

    MapFileGCC3 missing;
    EXPECT_FALSE(missing.Init(dir.file("absent.map").c_str(), false));
    EXPECT_EQ(lookup(missing, 0x401000).bits, 0);
}

TEST(MapFile, AppleLinkerMap) {
    TempDir dir;
    writeFile(dir.file("p.c"), kProgram);
    const std::string map = dir.file("p.map");
    if (!runQuietly("clang-14 --target=x86_64-apple-macos11 -O0 -c -o " + dir.file("p.o") + " " +
                    dir.file("p.c")) ||
        !runQuietly(
            "ld64.lld-14 -arch x86_64 -platform_version macos 11.0 11.0 -e _main -undefined dynamic_lookup "
            "-o " +
            dir.file("p") + " " + dir.file("p.o") + " -map " + map)) {
        GTEST_SKIP() << "clang or ld64.lld is not available";
    }
    const auto table = symbols("llvm-nm-14 --defined-only " + dir.file("p"));
    MapFileApple database;
    ASSERT_TRUE(database.Init(map.c_str(), false));
    // C names carry a leading underscore in this object format.
    checkBoundaries(database, table, "_");

    // Without a "# Symbols:" line nothing loads.
    writeFile(dir.file("none.map"), "# Path: p\n0x100003F50\t0x00000020\t[  1] _main\n");
    MapFileApple empty;
    EXPECT_FALSE(empty.Init(dir.file("none.map").c_str(), false));
}

} // namespace
