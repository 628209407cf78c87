/*
 * Tests how a code address becomes readable text, from the lowest layer up: recognising symbol
 * files, demangling names, asking a set of databases in turn, and caching the answers. Fake
 * databases count their calls, which shows who was asked and when the search stopped. Lookup tests
 * switch auto discovery off so that only the databases they add can answer. The last test leaves
 * it on and compares the program's own debug information with the output of addr2line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "crash/callstack/AddressRep.h"
#include "crash/callstack/Callstack.h"
#include "support/CommandOutput.h"

namespace {

using namespace Vey::Callstack;

std::string selfPath() {
    // readlink doesn't terminate the text, so the string is built from the returned length. A
    // failure gives an empty string.
    char buffer[4096];
    const ssize_t got = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the X characters in place, so this must be a writable array, and after
        // success it holds the real path.
        char pattern[] = "/tmp/vey-symbols-XXXXXX";
        mPath = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~TempFolder() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    std::string write(const std::string& name, const std::string& content) const {
        const std::string path = mPath + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

private:
    std::string mPath;
};

// A database answering from fixed values and counting its calls.
class FakeDatabase : public IAddressRepLookup {
public:
    // The counter belongs to the test because the set takes ownership of the database, and the
    // test still has to read the count.
    FakeDatabase(int delivers, std::string file, int line, std::string function, int offset, int* calls)
        : mDelivers(delivers), mFile(std::move(file)), mLine(line), mFunction(std::move(function)),
          mOffset(offset), mCalls(calls) {}
    // Answers only types that are both asked for and in mDelivers, and leaves the other slots
    // untouched, so what an earlier database wrote there survives. Slot 0 holds file and line,
    // slot 1 function and offset.
    int GetAddressRep(int types, uint64_t, AddressRepText texts[4], int integers[4]) override {
        ++*mCalls;
        int delivered = 0;
        if ((types & mDelivers & AddressRepFileLine) != 0) {
            texts[0] = mFile;
            integers[0] = mLine;
            delivered |= AddressRepFileLine;
        }
        if ((types & mDelivers & AddressRepFunction) != 0) {
            texts[1] = mFunction;
            integers[1] = mOffset;
            delivered |= AddressRepFunction;
        }
        return delivered;
    }
    IAddressRepLookup* AsInterface(uint32_t) override { return nullptr; }
    void SetAllocator(Vey::Allocator::ICoreAllocator*) override {}
    bool Init(const char*, bool) override { return true; }
    bool Shutdown() override { return true; }
    void SetOption(int, int) override {}
    void SetBaseAddress(uint64_t) override {}
    uint64_t GetBaseAddress() const override { return 0; }
    const char* GetDatabasePath() const override { return "fake"; }

private:
    int mDelivers;
    std::string mFile;
    int mLine;
    std::string mFunction;
    int mOffset;
    int* mCalls;
};

TEST(SymbolFileType, KindComesFromContentAndExtension) {
    TempFolder folder;
    // The literal is split because the E after \x7F would otherwise be read as another hex digit.
    std::string elf = "\x7F"
                      "ELF";
    elf += std::string(60, '\0');
    // The explicit length keeps the zero byte. The header then grows from 4 to 16 bytes, and the
    // eight-byte big-endian offset brings it to 24. Padding of 32 - 24 = 8 bytes puts the ELF
    // image at byte 32, where the offset 0x20 points.
    std::string sce("SCE\0", 4);
    sce += std::string(12, '\0');
    sce += std::string("\0\0\0\0\0\0\0\x20", 8); // embedded image at byte 32
    sce += std::string(32 - sce.size(), '\0') + elf;
    // Content outweighs the extension for ELF, which is recognised even in a .map file. A
    // timestamp line makes a .txt file a map but not a .dat file, the extension may be in upper
    // case, and a .pdb without a known header has no kind.
    const struct {
        const char* name;
        std::string content;
        SymbolFileType kind;
    } cases[] = {
        {"a.txt", "x\n Timestamp is 5e1\n", kSymbolFileTypeMapMSVC},
        {"b.map", "Address  Size     Align Out     In      File    Symbol\n", kSymbolFileTypeMapSN},
        {"c.map", "# Path: /x\n# Arch: x86_64\n", kSymbolFileTypeMapApple},
        {"d.MAP", "Memory Configuration\n", kSymbolFileTypeMapGCC},
        {"e.pdb",
         "Microsoft C/C++ MSF 7.00\r\n\x1a"
         "DS",
         kSymbolFileTypePDB7},
        {"f.pdb", "Microsoft C/C++ MSF 8.00\r\n", kSymbolFileTypePDB8},
        {"g.pdb", "something else", kSymbolFileTypeNone},
        {"h.map", elf, kSymbolFileTypeELF},
        {"i.self", sce, kSymbolFileTypeELF},
        {"j.dat", "Timestamp is", kSymbolFileTypeNone},
        {"k.map", "", kSymbolFileTypeNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetSymbolFileType(folder.write(c.name, c.content).c_str()), c.kind) << c.name;
    }
    EXPECT_EQ(GetSymbolFileType("/no/such/file.map"), kSymbolFileTypeNone);
}

// Names that are not mangled or not valid come back unchanged, and mode 0 copies even a valid
// mangled name as it is. A second leading underscore is accepted in mode 2.
TEST(Demangle, ItaniumNamesBecomeReadable) {
    const struct {
        const char* name;
        int mode;
        const char* expected;
    } cases[] = {
        {"_ZN3foo3barEv", 4, "foo::bar()"},
        {"__ZN3foo3barEv", 2, "foo::bar()"},
        {"_ZNSt6vectorIiSaIiEE9push_backERKi", 3,
         "std::vector<int, std::allocator<int> >::push_back(int const&)"},
        {"_ZN3Vey9Callstack12GetCallstackEPPvmPKNS0_12StackContextE", 4,
         "Vey::Callstack::GetCallstack(void**, unsigned long, Vey::Callstack::StackContext const*)"},
        {"main", 4, "main"},
        {"_Z_not_valid", 4, "_Z_not_valid"},
        {"_ZN3foo3barEv", 0, "_ZN3foo3barEv"},
    };
    for (const auto& c : cases) {
        char out[256];
        const size_t length = DemangleSymbolName(c.name, out, sizeof(out), c.mode);
        EXPECT_EQ(std::string(out), c.expected) << c.name;
        EXPECT_EQ(length, std::string(c.expected).size());
    }
    // Five bytes hold four characters and the terminator. The result is the length actually
    // written, 4, not the 10 characters of "foo::bar()", so it doesn't tell a caller how large a
    // buffer would be needed.
    char small[5];
    EXPECT_EQ(DemangleSymbolName("_ZN3foo3barEv", small, sizeof(small), 4), 4u);
    EXPECT_EQ(std::string(small), "foo:");
    EXPECT_EQ(DemangleSymbolName("abcdefgh", small, sizeof(small), 9), 4u);
    EXPECT_EQ(std::string(small), "abcd");
}

// Addresses up to 0xFFFFFFFF get eight hex digits and larger ones sixteen, both padded with zeros.
// The set writes this text without any database. The function is asked for too, but nobody can
// deliver it, so its bit is missing from the result.
TEST(LookupSet, AddressTextWidthFollowsTheValue) {
    AddressRepLookupSet set;
    set.EnableAutoDiscovery(false);
    const struct {
        uint64_t address;
        const char* text;
    } cases[] = {{0xFFFFFFFFull, "0xffffffff"}, {0x100000000ull, "0x0000000100000000"}, {0x10, "0x00000010"}};
    for (const auto& c : cases) {
        AddressRepText texts[4];
        int integers[4] = {};
        EXPECT_EQ(set.GetAddressRep(AddressRepAddress | AddressRepFunction, c.address, texts, integers),
                  AddressRepAddress);
        EXPECT_EQ(texts[3], c.text);
    }
    EXPECT_FALSE(set.IsDiscoveryDone());
}

// The first database gives only a function, so the search goes on and the second overwrites
// "first" with "second". Because the second also gives the line, the search ends there and the
// third is never asked.
TEST(LookupSet, LaterDatabaseOverwritesUntilOneGivesTheLine) {
    AddressRepLookupSet set;
    set.EnableAutoDiscovery(false);
    int calls[3] = {};
    set.AddDatabase(std::make_unique<FakeDatabase>(AddressRepFunction, "", 0, "first", 1, &calls[0]));
    set.AddDatabase(std::make_unique<FakeDatabase>(AddressRepFunction | AddressRepFileLine, "b.cpp", 7,
                                                   "second", 2, &calls[1]));
    set.AddDatabase(std::make_unique<FakeDatabase>(AddressRepFunction, "", 0, "third", 3, &calls[2]));
    AddressRepText texts[4];
    int integers[4] = {};
    EXPECT_EQ(set.GetAddressRep(AddressRepFunction | AddressRepFileLine, 0x1234, texts, integers),
              AddressRepFunction | AddressRepFileLine);
    EXPECT_EQ(texts[1], "second");
    EXPECT_EQ(texts[0], "b.cpp");
    EXPECT_EQ(integers[0], 7);
    EXPECT_EQ(calls[2], 0);
}

TEST(LookupSet, SourceLinesAroundTheLine) {
    TempFolder folder;
    const std::string source =
        folder.write("s.cpp", "one\ntwo\r\nthree\rfour\n\rfive\nsix\nseven\neight\nnine\n");
    AddressRepLookupSet set;
    set.EnableAutoDiscovery(false);
    int calls = 0;
    set.AddDatabase(std::make_unique<FakeDatabase>(AddressRepFileLine, source, 3, "", 0, &calls));
    AddressRepText texts[4];
    int integers[4] = {};
    EXPECT_EQ(set.GetAddressRep(AddressRepSource, 1, texts, integers), AddressRepSource | AddressRepFileLine);
    EXPECT_EQ(texts[2],
              ">    one\r\n>    two\r\n> => three\r\n>    four\r\n>    five\r\n>    six\r\n>    seven\r\n");
}

// The cached offset wraps at 4096 and the line at 65536: 5000 - 4096 = 904 and 70000 - 65536 =
// 4464. The second round is answered without the database, and a type that wasn't asked for yields
// a null text.
TEST(Cache, AsksTheSetOnceAndPacksOffsetAndLine) {
    AddressRepCache cache;
    cache.GetLookupSet().EnableAutoDiscovery(false);
    int calls = 0;
    cache.GetLookupSet().AddDatabase(std::make_unique<FakeDatabase>(AddressRepFunction | AddressRepFileLine,
                                                                    "f.cpp", 70000, "fn", 5000, &calls));
    for (int round = 0; round < 2; ++round) {
        const char* texts[4];
        int integers[4] = {};
        EXPECT_EQ(
            cache.GetCachedAddressRep(AddressRepFunction | AddressRepFileLine, 0x42, texts, integers, true),
            AddressRepFunction | AddressRepFileLine);
        EXPECT_STREQ(texts[1], "fn");
        EXPECT_EQ(integers[1], 904);
        EXPECT_EQ(integers[0], 4464);
        EXPECT_EQ(texts[2], nullptr);
    }
    EXPECT_EQ(calls, 1);
    // A type the set cannot deliver is asked for again every time.
    for (int round = 0; round < 2; ++round) {
        AddressRepText texts[4];
        int integers[4] = {};
        // The function is already cached, but the missing source sends each round back to the set,
        // which takes the count from 1 to 3.
        cache.GetAddressRep(AddressRepFunction | AddressRepSource, 0x42, texts, integers);
    }
    EXPECT_EQ(calls, 3);
}

// A database whose function name grows with every question.
class GrowingDatabase : public FakeDatabase {
public:
    // The base class keeps its counter private, so the pointer is stored here as well. The base
    // delivers nothing because its lookup is overridden.
    explicit GrowingDatabase(int* calls) : FakeDatabase(0, "", 0, "", 0, calls), mCalls(calls) {}
    int GetAddressRep(int types, uint64_t, AddressRepText texts[4], int integers[4]) override {
        ++*mCalls;
        if ((types & AddressRepFunction) == 0) {
            return 0;
        }
        // The first answer has 2 + 64 = 66 characters and the second 2 + 128 = 130, so storing the
        // later name over the earlier one would show in the text or in the pointer.
        texts[1] = "fn" + std::string(static_cast<size_t>(*mCalls) * 64, 'x');
        integers[1] = 1;
        return AddressRepFunction;
    }

private:
    int* mCalls;
};

TEST(Cache, TextAlreadyHandedOutStaysValidWhenMoreTypesAreAsked) {
    AddressRepCache cache;
    cache.GetLookupSet().EnableAutoDiscovery(false);
    int calls = 0;
    cache.GetLookupSet().AddDatabase(std::make_unique<GrowingDatabase>(&calls));
    const char* first[4];
    int integers[4] = {};
    ASSERT_EQ(cache.GetCachedAddressRep(AddressRepFunction, 0x42, first, integers, true), AddressRepFunction);
    const std::string firstText = first[1];
    const char* again[4];
    // Source isn't cached, so the database is asked again and answers with the longer name. The
    // cache must still return the first text at the same pointer, because callers may be holding
    // it.
    cache.GetCachedAddressRep(AddressRepFunction | AddressRepSource, 0x42, again, integers, true);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(again[1], first[1]);
    EXPECT_EQ(std::string(first[1]), firstText);
}

TEST(LookupSet, SamePathInAnotherCaseIsFoundNotAdded) {
    AddressRepLookupSet set;
    set.EnableAutoDiscovery(false);
    const std::string path = selfPath();
    // Both flags start out true, so reading false later proves that the call wrote them.
    bool found = true;
    bool sameBase = true;
    ASSERT_TRUE(set.AddSymbolFile(path.c_str(), 0x1000, true, nullptr, &found, &sameBase));
    EXPECT_FALSE(found);
    std::string upper = path;
    // The upper-case path normally names no existing file on Linux, so success below comes from
    // comparing it with the known path. The cast is needed because toupper is undefined for
    // negative char values.
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(set.AddSymbolFile(upper.c_str(), 0x1000, true, nullptr, &found, &sameBase));
    EXPECT_TRUE(found);
    EXPECT_TRUE(sameBase);
    // Adding a known file with another base moves the existing database to 0x2000 instead of
    // adding a second one, and sameBase reports the difference.
    EXPECT_TRUE(set.AddSymbolFile(upper.c_str(), 0x2000, true, nullptr, &found, &sameBase));
    EXPECT_FALSE(sameBase);
    EXPECT_EQ(set.FindSymbolFile(upper.c_str())->GetBaseAddress(), 0x2000u);
    EXPECT_EQ(set.GetDatabaseCount(), 1u);
    EXPECT_FALSE(set.AddSymbolFile("/no/such.pdb", 0, true, nullptr, nullptr, nullptr));
}

// Must not be inlined: the test expects the one captured address to lie in this function and to
// resolve to its name.
__attribute__((noinline)) void* returnAddressHere() {
    void* address = nullptr;
    GetCallstack(&address, 1, nullptr);
    // The compiler may not move memory accesses across this empty statement, so the captured
    // address is read only after it.
    asm volatile("" ::: "memory");
    return address;
}

TEST(ElfDebugInfo, FileLineAndFunctionMatchAddr2line) {
    if (access("/usr/bin/addr2line", X_OK) != 0) {
        GTEST_SKIP() << "addr2line is not installed";
    }
    // The call before the return address; the same byte addr2line is asked about.
    const uint64_t address = reinterpret_cast<uint64_t>(returnAddressHere()) - 1;
    // Auto discovery keeps its default here, so the lookup has to find the running program's
    // symbols by itself.
    AddressRepLookupSet set;
    AddressRepText texts[4];
    int integers[4] = {};
    const int found = set.GetAddressRep(AddressRepFileLine | AddressRepFunction, address, texts, integers);
    EXPECT_TRUE(set.IsDiscoveryDone());
    ASSERT_EQ(found, AddressRepFileLine | AddressRepFunction);
    EXPECT_NE(texts[1].find("returnAddressHere"), std::string::npos) << texts[1];
    EXPECT_GT(integers[1], 0);

    // addr2line expects the address as it stands in the file, so the load base is taken off: with
    // a base of 0x555555554000, address 0x555555555234 becomes 0x1234.
    const uint64_t fileAddress = address - GetModuleBaseAddress(nullptr);
    char hex[32];
    std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(fileAddress));
    const std::string tool = vyx::test::commandOutput("addr2line -C -f -e '" + selfPath() + "' " + hex);
    std::istringstream lines(tool);
    std::string function;
    std::string fileLine;
    // With -f the tool prints the function on one line and file:line on the next, so they are read
    // in that order.
    std::getline(lines, function);
    std::getline(lines, fileLine);
    const std::string expected = texts[0] + ":" + std::to_string(integers[0]);
    // addr2line can add a note such as a discriminator after the line number. Cutting at the first
    // blank removes it, and without a blank the whole text is compared.
    EXPECT_EQ(fileLine.substr(0, fileLine.find(' ')), expected) << tool;
    EXPECT_NE(function.find("returnAddressHere"), std::string::npos) << tool;
    EXPECT_NE(texts[0].find("AddressRepTest.cpp"), std::string::npos);
}

} // namespace
