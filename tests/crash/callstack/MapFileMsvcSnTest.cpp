// Microsoft and SN map readers over small maps written here (and one written by lld-link):
// lookups at symbol boundaries, line numbers, labels, sections, and the lazy index against a full
// load.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "crash/callstack/AddressRep.h"
#include "crash/callstack/MapFile.h"
#include "support/TempDir.h"

namespace {

using namespace Vey::Callstack;
using vyx::test::runQuietly;
using vyx::test::TempDir;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a reader opens it. Binary mode keeps the newlines exactly as written.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One lookup result in comparable form. Parts that were not answered keep their defaults, so an
// expected value of {0, "", 0, "", 0} also checks that nothing was reported.
struct Answer {
    int bits = 0;
    std::string name;
    int offset = 0;
    std::string file;
    int line = 0;
    bool operator==(const Answer& other) const {
        return bits == other.bits && name == other.name && offset == other.offset && file == other.file &&
               line == other.line;
    }
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print both sides of a
// failed comparison.
void PrintTo(const Answer& answer, std::ostream* out) {
    *out << "{" << answer.bits << ", \"" << answer.name << "\" +" << answer.offset << ", " << answer.file
         << ":" << answer.line << "}";
}

// Runs one lookup and keeps only the parts whose bit came back. Slot 0 of both arrays carries the
// file and line, slot 1 the symbol name and offset, so the two kinds of answer never overwrite
// each other. The expected tables write the bits as numbers: 1 is file and line, 2 is function, 3
// is both.
Answer ask(IAddressRepLookup& database, uint64_t address,
           int types = AddressRepFunction | AddressRepFileLine) {
    AddressRepText texts[4];
    int integers[4] = {};
    Answer answer;
    answer.bits = database.GetAddressRep(types, address, texts, integers);
    if ((answer.bits & AddressRepFunction) != 0) {
        answer.name = texts[1];
        answer.offset = integers[1];
    }
    if ((answer.bits & AddressRepFileLine) != 0) {
        answer.file = texts[0];
        answer.line = integers[0];
    }
    return answer;
}

// Expected names go through the same demangler as the reader's, so the tests do not depend on its
// exact spelling. Mode 1 is used for the Microsoft names and mode 3 for the SN ones.
std::string readable(const char* decorated, int mode) {
    char out[512];
    DemangleSymbolName(decorated, out, sizeof(out), mode);
    return out;
}

// Section 1 begins 0x1000 into the image, so 0001:00000100 and 0000000140001100 are the same
// place. The symbol lines carry both forms, while the line number records carry only section and
// offset. The absolute symbol, the shared address, the label and the data symbol are each there
// for a check below.
const char* const kMsvcMap =
    " demo\n"
    "\n"
    " Timestamp is 5f000000 (Thu Jul  2 00:00:00 2020)\n"
    "\n"
    " Preferred load address is 0000000140000000\n"
    "\n"
    " Start         Length     Name                   Class\n"
    " 0001:00000000 00030000H .text                   CODE\n"
    " 0002:00000000 00000800H .rdata                  DATA\n"
    "\n"
    "  Address         Publics by Value              Rva+Base               Lib:Object\n"
    "\n"
    " 0000:00000000       __guard_flags              0000000000000000     <absolute>\n"
    " 0001:00000000       ?first@@YAHH@Z             0000000140001000 f   a.obj\n"
    " 0001:00000100       second                     0000000140001100 f   a.obj\n"
    " 0001:00000100       secondAlias                0000000140001100 f   a.obj\n"
    " 0001:00000200       Label_inner                0000000140001200     a.obj\n"
    " 0001:00000300       third                      0000000140001300 f   b.obj\n"
    " 0001:00020000       fourth                     0000000140021000 f   b.obj\n"
    " 0002:00000000       constantTable              0000000140003000     b.obj\n"
    "\n"
    " entry point at        0001:00000000\n"
    "\n"
    " Static symbols\n"
    "\n"
    "Line numbers for c:\\build\\a.obj(c:\\src\\dir\\a.cpp) segment .text\n"
    "\n"
    "    10 0001:00000000    11 0001:00000008    12 0001:00000100    13 0001:00000110\n"
    "\n"
    "Line numbers for /build/b.obj(/src/b.cpp) segment .text\n"
    "\n"
    "    40 0001:00000300\n";

TEST(MapFileMSVC, LookupsOverAHandWrittenMap) {
    TempDir dir;
    const std::string path = dir.file("demo.map");
    writeFile(path, kMsvcMap);
    MapFileMSVC map;
    // With module lookup off, the base stays kUnknownBaseAddress and lookups take addresses as if
    // the image sat at its preferred load address.
    map.SetOption(kMapFileOptionNoModuleLookup, 1);
    ASSERT_TRUE(map.Init(path.c_str(), false));
    EXPECT_EQ(map.GetPreferredLoadAddress(), 0x140000000u);
    // The five are first, second, Label_inner, third and fourth. secondAlias shares an address
    // with second, and __guard_flags and constantTable are not in a code section.
    EXPECT_EQ(map.GetSymbolCount(), 5u); // code symbols, one per address
    EXPECT_EQ(map.GetBaseAddress(), kUnknownBaseAddress);
    const std::string first = readable("?first@@YAHH@Z", 1);
    ASSERT_NE(first.find("first"), std::string::npos);

    struct Case {
        uint64_t address;
        Answer expected;
    };
    const Case cases[] = {
        {0x140001000, {3, first, 0, "a.cpp", 10}},
        {0x140001010, {3, first, 0x10, "a.cpp", 11}},
        {0x1400010FF, {3, first, 0xFF, "a.cpp", 11}},
        {0x140001104, {3, "second", 4, "a.cpp", 12}}, // two symbols at one address: the first wins
        {0x140001300, {3, "third", 0, "b.cpp", 40}},
        // The data symbol answers nothing; the code symbol before it does.
        {0x140003000, {3, "third", 0x1D00, "b.cpp", 40}},
        // 65536 bytes past "third": the line still, no function.
        {0x140011300, {1, "", 0, "b.cpp", 40}},
        {0x140021004, {3, "fourth", 4, "b.cpp", 40}},
        // Below the image, and past the last symbol by more than 10000.
        {0x13FFFFFFF, {0, "", 0, "", 0}},
        {0x140021000 + 10001, {0, "", 0, "", 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask(map, c.address), c.expected) << std::hex << c.address;
    }
    // A label sends the lookup below it: A + 16 answers as A - 1.
    EXPECT_EQ(ask(map, 0x140001210), ask(map, 0x1400011FF));
    // Label_inner is 0x100 above second, so stepping to the byte below the label gives offset
    // 0xFF, not the 0x110 that the asked address would give.
    EXPECT_EQ(ask(map, 0x140001210).name, "second");
    EXPECT_EQ(ask(map, 0x140001210).offset, 0xFF);
    // Only what is asked for.
    EXPECT_EQ(ask(map, 0x140001010, AddressRepFunction).bits, AddressRepFunction);
    EXPECT_EQ(ask(map, 0x140001010, AddressRepFileLine).bits, AddressRepFileLine);

    // Loaded elsewhere: process address B + (S - P) + 16 is symbol S at offset 16.
    const uint64_t base = 0x7F1200000000;
    // The base can change after loading. From here on, 0x1300 is the distance of third from the
    // preferred address, 0x140001300 - 0x140000000.
    map.SetBaseAddress(base);
    const Answer moved = ask(map, base + 0x1300 + 16);
    EXPECT_EQ(moved.name, "third");
    EXPECT_EQ(moved.offset, 16);
    EXPECT_EQ(moved.line, 40);
    // The old address now lies below the new base, so it must not match any more.
    EXPECT_EQ(ask(map, 0x140001300).bits, 0);

    // Shutdown forgets everything but the path; the next lookup loads again.
    EXPECT_TRUE(map.Shutdown());
    EXPECT_EQ(map.GetSymbolCount(), 0u);
    EXPECT_EQ(map.GetPreferredLoadAddress(), 0u);
    // Answering at the preferred address again shows that the base set above was dropped along
    // with the symbols.
    EXPECT_EQ(ask(map, 0x140001300).name, "third");
    // AsInterface hands back the object only for a type it implements, and null for another
    // reader's id.
    EXPECT_EQ(map.AsInterface(MapFileMSVC::kTypeId), &map);
    EXPECT_EQ(map.AsInterface(MapFileGCC3::kTypeId), nullptr);
}

TEST(MapFileMSVC, WithoutPreferredLineAddressesAreTheMapsOwn) {
    TempDir dir;
    std::string text = kMsvcMap;
    // Removes the whole line with its newline; the length comes from the same text, so it must
    // match the line in kMsvcMap exactly.
    text.erase(text.find(" Preferred"), std::string(" Preferred load address is 0000000140000000\n").size());
    const std::string path = dir.file("noPreferred.txt");
    writeFile(path, text);
    MapFileMSVC map;
    map.SetOption(kMapFileOptionNoModuleLookup, 1);
    ASSERT_TRUE(map.Init(path.c_str(), false));
    EXPECT_EQ(map.GetPreferredLoadAddress(), 0u);
    // The preferred address reads as 0, yet lookups still work with the full addresses from the
    // Rva+Base column.
    EXPECT_EQ(ask(map, 0x140001104).name, "second");
    EXPECT_EQ(ask(map, 0x140001104).offset, 4);
}

TEST(MapFileMSVC, BrokenAndMissingMapsAnswerNothing) {
    TempDir dir;
    // In order: an empty file, a section line with a non-hex offset, symbols without a section
    // table, line number headers with missing parentheses, and a map whose last symbol is a label.
    // In the last one, 0x140001011 hits the label at 0x140001010 and has to step back to f.
    const char* const broken[] = {
        "",
        " Start\n 0001:zz 00030000H .text CODE\n Address\n 0001:00000000 f 0000000140001000\n",
        // Code symbols without a section table: no code sections, nothing kept.
        "  Address         Publics by Value\n 0001:00000000       f    0000000140001000 f a.obj\n",
        "Line numbers for (\n    10 0001:00000000\nLine numbers for x(y\n",
        " Start\n 0001:00000000 00030000H .text CODE\n Address\n 0001:00000000 f 0000000140001000\n"
        " 0001:00000010 Label_a 0000000140001010\n",
    };
    for (const char* text : broken) {
        const std::string path = dir.file("broken.map");
        writeFile(path, text);
        for (int lazy = 0; lazy < 2; ++lazy) {
            // A fresh reader for each mode, so nothing carries over from the full load to the lazy
            // one. The result of Init is ignored because the inputs may be either accepted or
            // refused; only the lookups are judged.
            MapFileMSVC map;
            map.SetOption(kMapFileOptionNoModuleLookup, 1);
            map.SetOption(kMapFileOptionLazyIndex, lazy);
            (void)map.Init(path.c_str(), true);
            // Covers both ends of the address range, the start of f and one byte past the label.
            // The extremes matter because subtracting or adding a base there could wrap around.
            for (uint64_t address :
                 {uint64_t(0), uint64_t(0x140001000), uint64_t(0x140001011), ~uint64_t(0)}) {
                const Answer answer = ask(map, address);
                EXPECT_TRUE(answer.bits == 0 || answer.name == "f") << text;
            }
        }
    }
    MapFileMSVC missing;
    missing.SetOption(kMapFileOptionNoModuleLookup, 1);
    EXPECT_FALSE(missing.Init(dir.file("absent.map").c_str(), false));
    // A lookup after a failed Init must still be harmless and report nothing.
    EXPECT_EQ(ask(missing, 0x140001000).bits, 0);
}

// A map of `count` code symbols with gaps of varying size.
std::string bigMsvcMap(size_t count, std::vector<uint64_t>& addresses) {
    // The fixed seed gives the same map on each run, since the standard defines this engine's
    // output exactly.
    std::mt19937_64 random(7);
    std::string text =
        " big\n\n Timestamp is 5f000000 (Thu Jul  2 00:00:00 2020)\n\n"
        " Preferred load address is 0000000140000000\n\n"
        " Start         Length     Name                   Class\n"
        " 0001:00000000 7fff0000H .text                   CODE\n\n"
        "  Address         Publics by Value              Rva+Base               Lib:Object\n\n";
    uint32_t offset = 0;
    char line[256];
    for (size_t i = 0; i < count; ++i) {
        // Gaps run from 1 to 400 bytes, so addresses rise strictly and no two symbols share one.
        // Even 6000 of them span at most 2,400,000 bytes, well inside the section length of
        // 0x7fff0000.
        offset += 1 + static_cast<uint32_t>(random() % 400);
        const uint64_t address = 0x140001000 + offset;
        std::snprintf(line, sizeof(line), " 0001:%08x       fn_%zu_x                 %016llx f   o%zu.obj\n",
                      offset, i, static_cast<unsigned long long>(address), i / 16);
        text += line;
        // Collected in file order, so the index of an address is also the number in its symbol's
        // name.
        addresses.push_back(address);
    }
    text += "\n entry point at        0001:00000000\n\n Static symbols\n";
    return text;
}

TEST(MapFileMSVC, LazyIndexAnswersAsTheFullLoad) {
    TempDir dir;
    std::vector<uint64_t> addresses;
    const std::string path = dir.file("big.map");
    writeFile(path, bigMsvcMap(6000, addresses));
    MapFileMSVC full;
    MapFileMSVC lazy;
    for (MapFileMSVC* map : {&full, &lazy}) {
        map->SetOption(kMapFileOptionNoModuleLookup, 1);
        // Far smaller than the map, which runs to hundreds of kilobytes, so loading cannot finish
        // in one buffer of this size.
        map->SetOption(kMapFileOptionReadBufferSize, 1000);
    }
    lazy.SetOption(kMapFileOptionLazyIndex, 1);
    ASSERT_TRUE(full.Init(path.c_str(), false));
    ASSERT_TRUE(lazy.Init(path.c_str(), false));
    // Lazy Init keeps no symbols and starts with a single index entry; the index then grows as
    // lookups need it.
    EXPECT_EQ(lazy.GetSymbolCount(), 0u);
    EXPECT_EQ(lazy.GetIndexSize(), 1u);
    // Probes out of order so the index grows and is searched backwards too.
    std::vector<uint64_t> probes;
    // Each sampled symbol is probed at its start and one byte to either side, where an off-by-one
    // in the search would show. For the first symbol, the byte below belongs to no symbol.
    for (size_t i = 0; i < addresses.size(); i += 7) {
        probes.push_back(addresses[i]);
        probes.push_back(addresses[i] - 1);
        probes.push_back(addresses[i] + 1);
    }
    probes.push_back(addresses.back() + 50);
    // The section start is below the first symbol, because the first gap is at least 1.
    probes.push_back(0x140001000);
    std::shuffle(probes.begin(), probes.end(), std::mt19937_64(3));
    for (uint64_t address : probes) {
        // Only the function is asked for, as this map has no line number records. The fully loaded
        // reader serves as the reference.
        ASSERT_EQ(ask(lazy, address, AddressRepFunction), ask(full, address, AddressRepFunction))
            << std::hex << address;
    }
    EXPECT_GT(lazy.GetIndexSize(), 10u);
    // Holds only if the next symbol is at least 4 bytes further on, which depends on the seed;
    // changing the seed or gap range may break it.
    EXPECT_EQ(ask(lazy, addresses[100] + 3).name, "fn_100_x");
}

TEST(MapFileMSVC, MapWrittenByLldLink) {
    TempDir dir;
    writeFile(dir.file("p.c"),
              "int alpha(int x) { int s = 0; for (int i = 0; i < x; ++i) s += i * x; return s; }\n"
              "int beta(int x) { return alpha(x) + alpha(x + 1) + 7; }\n"
              "int mainCRTStartup(void) { return beta(3) & 1; }\n");
    const std::string map = dir.file("p.map");
    // Needs the external compiler and linker, so the test is skipped, not failed, when either
    // command does not succeed. Building at -O0 keeps alpha and beta as separate functions.
    if (!runQuietly("clang-14 --target=x86_64-pc-windows-msvc -O0 -c -o " + dir.file("p.obj") + " " +
                    dir.file("p.c")) ||
        !runQuietly("lld-link-14 /entry:mainCRTStartup /subsystem:console /nodefaultlib /out:" +
                    dir.file("p.exe") + " /map:" + map + " " + dir.file("p.obj"))) {
        GTEST_SKIP() << "clang or lld-link is not available";
    }
    EXPECT_EQ(GetSymbolFileType(map.c_str()), kSymbolFileTypeMapMSVC);
    for (int lazy = 0; lazy < 2; ++lazy) {
        MapFileMSVC database;
        database.SetOption(kMapFileOptionNoModuleLookup, 1);
        database.SetOption(kMapFileOptionLazyIndex, lazy);
        ASSERT_TRUE(database.Init(map.c_str(), false));
        const uint64_t preferred = database.GetPreferredLoadAddress();
        ASSERT_NE(preferred, 0u);
        // lld places the first function at the start of .text, one page into the image.
        EXPECT_EQ(ask(database, preferred + 0x1000).name, "alpha");
        // How long alpha is depends on the generated code, so 0x60 bytes in may fall in either
        // function and both names are accepted.
        const Answer inBeta = ask(database, preferred + 0x1000 + 0x60);
        EXPECT_TRUE(inBeta.name == "beta" || inBeta.name == "alpha") << inBeta.name;
        // 0x500 lies before the first section, which starts at 0x1000, so no symbol can cover it.
        EXPECT_EQ(ask(database, preferred + 0x500).bits, 0);
    }
}

// SN map lines: address, size and align, then the text at column 24 (out section), 32 (in
// section), 40 (object file) or 48 (symbol).
std::string sn(uint64_t address, uint32_t size, int column, const std::string& text) {
    // The three fields and their spaces take 8+1+8+1+5+1 = 24 characters, which is why the padding
    // is column - 24. A column below 24 would wrap to a huge count, and an address of more than
    // eight hex digits would shift the text.
    char head[64];
    std::snprintf(head, sizeof(head), "%08llx %08x %5u ", static_cast<unsigned long long>(address), size, 8u);
    return std::string(head) + std::string(static_cast<size_t>(column - 24), ' ') + text + "\n";
}

// The address of .interp decides how the tests expect the map to load: 0x400200 gives a fixed map,
// 0 a relocatable one.
std::string snHeader(uint64_t interp) {
    return "Address  Size     Align Out     In      File    Symbol\n"
           "=================================================================\n" +
           sn(interp, 0x13, 24, ".interp") + sn(interp, 0x13, 32, ".interp") + sn(interp, 0x13, 40, "crt.o");
}

// The code section covers 0x10000 to 0x103FF in two object files: first (0x80 bytes), _Z6secondi
// (0x180) and third (0x100). The zero-size __text_end and the symbol in .data are there to be left
// out.
std::string snMap(uint64_t interp) {
    return snHeader(interp) + sn(0x10000, 0x400, 24, ".text") + sn(0x10000, 0x200, 32, ".text") +
           sn(0x10000, 0x200, 40, "a.o") + sn(0x10000, 0x80, 48, "first") +
           sn(0x10080, 0x180, 48, "_Z6secondi") + sn(0x10200, 0x200, 32, ".text") +
           sn(0x10200, 0x200, 40, "b.o") + sn(0x10200, 0x100, 48, "third") +
           sn(0x10300, 0, 48, "__text_end") + sn(0x30000, 0x100, 24, ".data") +
           sn(0x30000, 0x100, 32, ".data") + sn(0x30000, 0x100, 40, "c.o") +
           sn(0x30000, 0x10, 48, "dataSymbol");
}

TEST(MapFileSN, LookupsFullAndLazy) {
    TempDir dir;
    const std::string path = dir.file("sn.map");
    writeFile(path, snMap(0x400200));
    EXPECT_EQ(GetSymbolFileType(path.c_str()), kSymbolFileTypeMapSN);
    const std::string second = readable("_Z6secondi", 3);
    for (int lazy = 0; lazy < 2; ++lazy) {
        MapFileSN map;
        map.SetOption(kMapFileOptionNoModuleLookup, 1);
        map.SetOption(kMapFileOptionLazyIndex, lazy);
        ASSERT_TRUE(map.Init(path.c_str(), false));
        EXPECT_FALSE(map.IsRelocatable());
        struct Case {
            uint64_t address;
            int bits;
            std::string name;
            int offset;
        };
        // Symbols meet without gaps, so 0x1007F is the last byte of first and 0x10080 the start of
        // the next. 0x101FF - 0x10080 = 0x17F, the last byte of the second symbol, and 0xFFFF is
        // one below the section.
        const Case cases[] = {
            {0x10000, 2, "first", 0},    {0x1007F, 2, "first", 0x7F}, {0x10080, 2, second, 0},
            {0x101FF, 2, second, 0x17F}, {0x10250, 2, "third", 0x50}, {0xFFFF, 0, "", 0},
        };
        for (const Case& c : cases) {
            const Answer answer = ask(map, c.address);
            EXPECT_EQ(answer.bits, c.bits) << lazy << " " << std::hex << c.address;
            EXPECT_EQ(answer.name, c.name) << lazy << " " << std::hex << c.address;
            EXPECT_EQ(answer.offset, c.offset) << lazy << " " << std::hex << c.address;
        }
        // Nothing outside the code section answers with a data symbol, and 64 KiB past is too far.
        EXPECT_NE(ask(map, 0x30004).name, "dataSymbol");
        EXPECT_EQ(ask(map, 0x10200 + 0x10000).bits, 0);
        // The bits are 0 even on a known symbol, because these map lines carry no source lines.
        EXPECT_EQ(ask(map, 0x10200, AddressRepFileLine).bits, 0);
    }
    MapFileSN full;
    full.SetOption(kMapFileOptionNoModuleLookup, 1);
    ASSERT_TRUE(full.Init(path.c_str(), false));
    // Only first, second and third are kept; __text_end and dataSymbol do not count.
    EXPECT_EQ(full.GetSymbolCount(), 3u);
    EXPECT_EQ(full.AsInterface(MapFileSN::kTypeId), &full);
}

TEST(MapFileSN, RelocatableMapSubtractsTheBase) {
    TempDir dir;
    const std::string path = dir.file("reloc.map");
    writeFile(path, snMap(0));
    for (int lazy = 0; lazy < 2; ++lazy) {
        MapFileSN map;
        map.SetOption(kMapFileOptionNoModuleLookup, 1);
        map.SetOption(kMapFileOptionLazyIndex, lazy);
        // Here the base is given before Init and must survive the load. The lookup then subtracts
        // it: 0x500010204 - 0x500000000 = 0x10204, which is third at 0x10200 plus 4.
        map.SetBaseAddress(0x500000000);
        ASSERT_TRUE(map.Init(path.c_str(), false));
        EXPECT_TRUE(map.IsRelocatable());
        EXPECT_EQ(ask(map, 0x500010204).name, "third");
        EXPECT_EQ(ask(map, 0x500010204).offset, 4);
        EXPECT_EQ(ask(map, 0x10204).bits, 0); // below the base
    }
}

TEST(MapFileSN, LazyIndexAnswersAsTheFullLoad) {
    TempDir dir;
    std::mt19937_64 random(11);
    // The section length is a fixed upper bound: 300 objects of at most 20 symbols of at most 300
    // bytes come to 1,800,000 bytes, below 0x7000000. The nonzero .interp address keeps the
    // addresses absolute.
    std::string text = snHeader(0x400200) + sn(0x100000, 0x7000000, 24, ".text");
    std::vector<std::pair<uint64_t, uint32_t>> symbols;
    uint64_t address = 0x100000;
    for (int object = 0; object < 300; ++object) {
        const size_t count = 1 + random() % 20;
        std::vector<uint32_t> sizes;
        uint32_t total = 0;
        // Sizes are drawn first because the section and object lines, which carry the total, come
        // before the symbol lines in the map.
        for (size_t i = 0; i < count; ++i) {
            sizes.push_back(1 + static_cast<uint32_t>(random() % 300));
            total += sizes.back();
        }
        text += sn(address, total, 32, ".text") + sn(address, total, 40, "o" + std::to_string(object) + ".o");
        for (size_t i = 0; i < count; ++i) {
            text += sn(address, sizes[i], 48, "s" + std::to_string(symbols.size()));
            symbols.emplace_back(address, sizes[i]);
            // Each symbol starts where the last one ended, also across objects, so every byte in
            // the range has exactly one owner.
            address += sizes[i];
        }
    }
    text += sn(address + 0x100, 0x10, 24, ".data");
    const std::string path = dir.file("bigsn.map");
    writeFile(path, text);
    MapFileSN full;
    MapFileSN lazy;
    full.SetOption(kMapFileOptionNoModuleLookup, 1);
    lazy.SetOption(kMapFileOptionNoModuleLookup, 1);
    lazy.SetOption(kMapFileOptionLazyIndex, 1);
    ASSERT_TRUE(full.Init(path.c_str(), false));
    ASSERT_TRUE(lazy.Init(path.c_str(), false));
    EXPECT_EQ(lazy.GetIndexSize(), 1u);
    std::vector<uint64_t> probes;
    for (size_t i = 0; i < symbols.size(); i += 3) {
        probes.push_back(symbols[i].first);
        // The last byte of the symbol. Sizes are at least 1, so this never falls below the start;
        // for a size of 1 both probes are the same address.
        probes.push_back(symbols[i].first + symbols[i].second - 1);
    }
    std::shuffle(probes.begin(), probes.end(), std::mt19937_64(5));
    for (uint64_t probe : probes) {
        const Answer expected = ask(full, probe);
        // Checks the reference answer as well, since otherwise two readers that both found nothing
        // would agree and pass.
        ASSERT_EQ(expected.bits, AddressRepFunction) << std::hex << probe;
        ASSERT_EQ(ask(lazy, probe), expected) << std::hex << probe;
    }
    EXPECT_GT(lazy.GetIndexSize(), 100u);
}

TEST(LookupSet, AddSymbolFileCreatesTheReaderOfEachFormat) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        uint32_t typeId;
    };
    // Three of the four files share the .map extension, so the extension alone cannot pick the
    // reader; the content has to.
    const Case cases[] = {
        {"m.map", kMsvcMap, MapFileMSVC::kTypeId},
        {"s.map", snMap(0), MapFileSN::kTypeId},
        {"a.txt", "# Path: p\n# Arch: x86_64\n# Symbols:\n# Address Size File Name\n0x1000\t0x10\t[1] _f\n",
         MapFileApple::kTypeId},
        {"g.map",
         " .text          0x0000000000401000       0x40 t.o\n                0x0000000000401000   f\n",
         MapFileGCC3::kTypeId},
    };
    AddressRepLookupSet set;
    // With discovery off, the set should hold only what is added below, which the final count
    // relies on.
    set.EnableAutoDiscovery(false);
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        writeFile(path, c.content);
        ASSERT_TRUE(set.AddSymbolFile(path.c_str(), kUnknownBaseAddress, true, nullptr, nullptr, nullptr))
            << c.name;
        // Looked up by the same path it was added under; asking for the format's type id then
        // shows which reader was created.
        IAddressRepLookup* database = set.FindSymbolFile(path.c_str());
        ASSERT_NE(database, nullptr);
        EXPECT_NE(database->AsInterface(c.typeId), nullptr) << c.name;
    }
    // This file was never written, so adding it must fail and leave the four databases as they
    // were.
    EXPECT_FALSE(set.AddSymbolFile(dir.file("none.bin").c_str(), 0, true, nullptr, nullptr, nullptr));
    EXPECT_EQ(set.GetDatabaseCount(), 4u);
}

} // namespace
