// Program databases made here by clang-cl and lld-link, read through the symbol database.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "crash/callstack/AddressRep.h"

namespace {

using namespace Vey::Callstack;

constexpr char kSource[] = "int helper(int x) {\n"
                           "    return x * 3 + 1;\n"
                           "}\n"
                           "\n"
                           "int global_value = 5;\n"
                           "\n"
                           "int mainCRTStartup(void) {\n"
                           "    return helper(global_value);\n"
                           "}\n";

// lld-link places the first code at this offset from the image base.
constexpr uint64_t kTextOffset = 0x1000;
constexpr uint64_t kDefaultImageBase = 0x140000000ull;

class PdbTest : public ::testing::Test {
protected:
    // A skip or failed assertion here keeps the test body from running, though TearDown still
    // runs. mkdtemp fills in the X characters in place, so pattern has to be a writable array.
    void SetUp() override {
        if (access("/usr/bin/clang", X_OK) != 0 || access("/usr/bin/lld-link", X_OK) != 0) {
            GTEST_SKIP() << "clang or lld-link is not installed";
        }
        char pattern[] = "/tmp/vey-pdb-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        std::ofstream(mDir + "/t.c") << kSource;
        const std::string build =
            "cd '" + mDir +
            "' && clang --driver-mode=cl /nologo /Zi /O1 /c t.c /Fot.obj >/dev/null 2>&1 && "
            "lld-link /nologo /debug /entry:mainCRTStartup /subsystem:console /nodefaultlib "
            "t.obj /out:t.exe /pdb:t.pdb >/dev/null 2>&1";
        ASSERT_EQ(std::system(build.c_str()), 0);
        mPdb = mDir + "/t.pdb";
    }
    void TearDown() override {
        // mDir is empty when SetUp skipped before making a folder.
        if (!mDir.empty()) {
            std::system(("rm -rf '" + mDir + "'").c_str());
        }
    }

    std::string mDir;
    std::string mPdb;
};

TEST_F(PdbTest, FileIsRecognisedAndAddedByTheSet) {
    EXPECT_EQ(GetSymbolFileType(mPdb.c_str()), kSymbolFileTypePDB7);
    AddressRepLookupSet set;
    set.EnableAutoDiscovery(false);
    ASSERT_TRUE(set.AddSymbolFile(mPdb.c_str(), kDefaultImageBase, true, nullptr, nullptr, nullptr));
    AddressRepText texts[4];
    int integers[4] = {};
    // The address is 0x140001002. Both integers come back as 2 for different reasons: slot 1 is
    // the offset from helper's start, slot 0 the source line.
    const int found = set.GetAddressRep(AddressRepFunction | AddressRepFileLine | AddressRepAddress,
                                        kDefaultImageBase + kTextOffset + 2, texts, integers);
    EXPECT_EQ(found, AddressRepFunction | AddressRepFileLine | AddressRepAddress);
    EXPECT_EQ(texts[1], "helper");
    EXPECT_EQ(integers[1], 2);
    EXPECT_NE(texts[0].find("t.c"), std::string::npos) << texts[0];
    EXPECT_EQ(integers[0], 2);
}

TEST_F(PdbTest, UnloadedModuleEndsAtTheLastCandidateBase) {
    PDBFileMS database;
    ASSERT_TRUE(database.Init(mPdb.c_str(), true));
    EXPECT_EQ(database.GetBaseAddress(), kDefaultImageBase);
    EXPECT_EQ(database.GetRegisteredBase(), kDefaultImageBase);
    AddressRepText texts[4];
    int integers[4] = {};
    // Eight bytes into the code helper has ended and mainCRTStartup answers.
    EXPECT_EQ(
        database.GetAddressRep(AddressRepFunction, kDefaultImageBase + kTextOffset + 8, texts, integers),
        AddressRepFunction);
    EXPECT_EQ(texts[1], "mainCRTStartup");
    EXPECT_EQ(texts[0], "") << "no line was asked for";
}

// The registered base 0x1000 plus kTextOffset is 0x2000, which is where the query for address
// 0x1000 has to end up to find helper at offset 0.
TEST_F(PdbTest, ZeroBaseRegistersAtPageOneAndShutdownEndsLookups) {
    PDBFileMS database;
    ASSERT_TRUE(database.Init(mPdb.c_str(), true));
    database.SetBaseAddress(0);
    EXPECT_EQ(database.GetRegisteredBase(), 0x1000u);
    AddressRepText texts[4];
    int integers[4] = {};
    // Address a is looked up as a + 0x1000: helper starts one page into the image.
    EXPECT_EQ(database.GetAddressRep(AddressRepFunction | AddressRepFileLine, kTextOffset, texts, integers),
              AddressRepFunction | AddressRepFileLine);
    EXPECT_EQ(texts[1], "helper");
    EXPECT_EQ(integers[1], 0);
    // Unlike the map-file readers, this database does not load again on the next lookup.
    ASSERT_TRUE(database.Shutdown());
    AddressRepText after[4];
    EXPECT_EQ(database.GetAddressRep(AddressRepFunction | AddressRepFileLine, kTextOffset, after, integers),
              0);
}

// Text before the question mark and from the tilde on is dropped; a name without decoration comes
// back as it is.
TEST(MsvcNames, DecoratedNamesAreUndecorated) {
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"?helper@@YAHH@Z", "int __cdecl helper(int)"},
        {"MY_prefix?helper@@YAHH@Z~tail", "int __cdecl helper(int)"},
        {"plain_name", "plain_name"},
    };
    for (const auto& c : cases) {
        char out[256];
        DemangleSymbolName(c.name, out, sizeof(out), 1);
        EXPECT_EQ(std::string(out), c.expected) << c.name;
    }
}

} // namespace
