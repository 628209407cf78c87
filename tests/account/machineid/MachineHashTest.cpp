/*
 * Checks how machine identifiers become a hash: composeIdentifierText joins them into a text laid
 * out by kind, hashToText turns a text into hex digits, and MachineHashCache does both once per
 * kind. A fake source with constant identifiers makes the expected texts exact and counts the
 * cache's reads. The last test asks the real machine instead, so it checks form and repeatability,
 * not a value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "account/machineid/MachineHash.h"

using namespace vyx::machineid;

namespace {

class FakeSource : public IMachineIdentitySource {
public:
    // `reads` belongs to the caller and must outlive the source; null turns the counting off.
    // Going through a pointer lets the const read() raise the counter, and it is atomic because
    // the cache is called from several threads.
    explicit FakeSource(MachineIdentifiers ids, std::atomic<int>* reads = nullptr)
        : mIds(std::move(ids)), mReads(reads) {}
    MachineIdentifiers read(int) const override {
        if (mReads != nullptr) {
            ++*mReads;
        }
        return mIds;
    }

private:
    MachineIdentifiers mIds;
    std::atomic<int>* mReads;
};

MachineIdentifiers fixedIds() {
    MachineIdentifiers ids;
    ids.items = {std::string("BoardCo"),
                 std::string("B-1"),
                 std::string("SysCo"),
                 std::string("Model"),
                 std::string("v2"),
                 std::string("BiosCo"),
                 std::string("0123456789abcdef0123456789abcdef")};
    ids.computerName = std::string("host");
    // The leading zero digit tells the kinds apart: kinds 2 and 3 print a0b0c0d, kind 4 pads to
    // 0A0B0C0D. The brand's two leading spaces do the same, since kind 4 drops them.
    ids.systemVolumeSerial = 0x0a0b0c0du;
    ids.primaryDisplayAdapter = std::string("0x8086:0x3e92");
    ids.cpuVendor = "GenuineIntel";
    ids.cpuSignature = 0x000906EA;
    ids.cpuFeaturesC = 0x7FFAFBBF;
    ids.cpuFeaturesD = 0xBFEBFBFF;
    ids.cpuBrand = std::string("  Intel(R) Core(TM) i7");
    return ids;
}

TEST(MachineHash, HashTextInLongAndShortForm) {
    EXPECT_EQ(hashToText("abc", true), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The short form prints a byte below 0x10 as one digit: the sixth byte, 06, becomes 6, leaving
    // 39 digits instead of 40.
    EXPECT_EQ(hashToText("abc", false), "a9993e36476816aba3e25717850c26c9cd0d89d");
    // The text ends at its first NUL.
    EXPECT_EQ(hashToText(std::string("abc\0def", 7), true), hashToText("abc", true));
}

TEST(MachineHash, ComposedTextPerKind) {
    const MachineIdentifiers ids = fixedIds();
    struct Case {
        int kind;
        std::string expected;
    };
    const Case cases[] = {
        {0, "BoardCo;B-1;host;SysCo;Model;v2;BiosCo;"},
        {1, "BoardCo;B-1;host;SysCo;Model;v2;BiosCo;"},
        {2, "BoardCo;B-1;SysCo;Model;v2;BiosCo;a0b0c0d;0x8086:0x3e92;GenuineIntel;bfebfbff;7ffafbbf;  "
            "Intel(R) Core(TM) i7;"},
        {3, "BoardCo;B-1;SysCo;Model;a0b0c0d;0x8086:0x3e92;GenuineIntel;bfebfbff;7ffafbbf;  Intel(R) "
            "Core(TM) i7;"},
        {4, "BoardCo;B-1;SysCo;Model;0A0B0C0D;0123456789abcdef0123456789abcdef;GenuineIntel;BFEBFBFF000906EA;"
            "Intel(R) Core(TM) i7;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(composeIdentifierText(ids, c.kind), c.expected) << "kind " << c.kind;
    }
}

TEST(MachineHash, MissingValuesTakeTheirDefaultsAndItemsAreCut) {
    MachineIdentifiers ids;
    ids.items[0] = std::string(300, 'x');
    ids.cpuVendor = "AuthenticAMD";
    const std::string kind4 = composeIdentifierText(ids, 4);
    // Item 1 holds 127 units; the unread items, the volume serial and the brand take defaults.
    EXPECT_EQ(kind4,
              std::string(127, 'x') + ";N/A;N/A;N/A;11335577;N/A;AuthenticAMD;0000000000000000;Unknown CPU;");
    EXPECT_NE(composeIdentifierText(ids, 3).find(";11335577;N/A;"), std::string::npos);
}

TEST(MachineHash, CollectedOncePerKindAcrossThreads) {
    std::atomic<int> reads{0};
    MachineHashCache cache(std::make_unique<FakeSource>(fixedIds(), &reads));
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i) {
        // Each thread writes its own element of a vector sized beforehand, so the results need no
        // lock.
        threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = cache.get(4); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(reads.load(), 1);
    for (const auto& r : results) {
        EXPECT_EQ(r, hashToText(composeIdentifierText(fixedIds(), 4), true));
    }
    EXPECT_EQ(results[0].size(), 40u);
    EXPECT_EQ(results[0].find_first_not_of("0123456789abcdef"), std::string::npos);
    for (int kind = 0; kind < 4; ++kind) {
        const std::string shortHash = cache.get(kind);
        // Twenty digest bytes take one or two digits each in the short form, hence 20 to 40.
        EXPECT_GE(shortHash.size(), 20u);
        EXPECT_LE(shortHash.size(), 40u);
    }
    EXPECT_EQ(cache.get(0), cache.get(1)); // same raw text
    // One read for kind 4 and one for each of kinds 0 to 3: kinds 0 and 1 are read separately
    // although their texts match.
    EXPECT_EQ(reads.load(), 5);
    EXPECT_EQ(cache.get(5), "");
    EXPECT_EQ(cache.get(-1), "");
}

TEST(MachineHash, ThisMachineHasAStableHash) {
    const std::string first = getMachineHash();
    EXPECT_EQ(first.size(), 40u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(getMachineHash(4), first);
}

} // namespace
