// The connection manager: start/stop order and counting, parameters, identity queries, update list.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "netsdk/certfetch/frettlecert.h"
#include "netsdk/halden/halden.h"
#include "netsdk/halden/haldensys.h"

namespace {

TEST(Halden, StartupIsCountedAndOnlyTheLastShutdownStops) {
    // Before a start, 'vers' already answers, 'open' is 0 and 'addr' gives -1. HaldenShutdown
    // tells three cases apart: -2 with nothing started, -1 while an earlier start still counts,
    // and 0 for the call that really stops.
    EXPECT_EQ(HaldenStatus('open', 0, nullptr, 0), 0);
    EXPECT_EQ(HaldenStatus('vers', 0, nullptr, 0), 1501050001);
    EXPECT_EQ(HaldenStatus('addr', 0, nullptr, 0), -1);
    EXPECT_EQ(HaldenShutdown(0), -2);

    ASSERT_EQ(HaldenStartup("-delaySEMD -affinity=0x3 -servicename=vey-test -noupnp"), 0);
    // The second start only raises the count. Its null parameters must not reset what the first
    // one set, so the affinity is still 3 and the service name still "vey-test" below.
    ASSERT_EQ(HaldenStartup(nullptr), 0);
    EXPECT_EQ(HaldenStatus('open', 0, nullptr, 0), 1);
    EXPECT_EQ(HaldenStatus('affn', 0, nullptr, 0), 3);
    char name[128];
    EXPECT_EQ(FrettleCertStatus('snam', name, sizeof(name)), 0);
    EXPECT_STREQ(name, "vey-test");
    EXPECT_EQ(HaldenStatus('type', 0, nullptr, 0), 4);
    EXPECT_EQ(HaldenStatus('bbnd', 0, nullptr, 0), 1);
    EXPECT_EQ(HaldenStatus('conn', 0, nullptr, 0), '-dsc');
    EXPECT_EQ(HaldenStatus('onln', 0, nullptr, 0), 0);
    EXPECT_EQ(HaldenStatus('upnp', 0, nullptr, 0), -1);
    EXPECT_EQ(HaldenShutdown(0), -1);
    EXPECT_EQ(HaldenStatus('open', 0, nullptr, 0), 1);
    EXPECT_EQ(HaldenShutdown(0), 0);
    EXPECT_EQ(HaldenStatus('open', 0, nullptr, 0), 0);
    EXPECT_EQ(HaldenStatus('affn', 0, nullptr, 0), -1);
    EXPECT_EQ(FrettleCertStatus('snam', name, sizeof(name)), -1); // the fetch client went with it
    // started again after a full stop
    ASSERT_EQ(HaldenStartup(""), 0);
    // The earlier affinity of 3 must not survive a full stop: started with an empty parameter
    // text, the manager reports 0, whereas a stopped one reports -1.
    EXPECT_EQ(HaldenStatus('affn', 0, nullptr, 0), 0);
    EXPECT_EQ(HaldenShutdown(0), 0);
}

TEST(Halden, ParamGet) {
    char value[16];
    const char* params = "-affinity=0x3 -servicename=vey-app -noupnp";
    // The result is the length of the copied value, which ends at the next space: "vey-app" gives
    // 7. If the name is absent, the default is copied and measured the same way.
    EXPECT_EQ(HaldenParamGet(value, sizeof(value), "-servicename=", params, "x"), 7);
    EXPECT_STREQ(value, "vey-app");
    EXPECT_EQ(HaldenParamGet(value, sizeof(value), "-absent=", params, "dflt"), 4);
    EXPECT_STREQ(value, "dflt");
    // A size of 4 leaves room for three characters and the terminator. The result is the cut
    // length 3, not the full 7.
    EXPECT_EQ(HaldenParamGet(value, 4, "-servicename=", params, ""), 3);
    EXPECT_STREQ(value, "vey");
}

TEST(Halden, LocaleCodes) {
    // The low ten bits of an id are the language and the rest the country variant: 0x0C09 is
    // language 9 with variant 3, hence enAU, while 0x0409 is the same language with variant 1.
    // Each half falls back separately, so 0x082E keeps its country as zzDE.
    struct Case {
        uint16_t id;
        int32_t code;
    } cases[] = {{0x0409, 'enUS'}, {0x0C09, 'enAU'}, {0x0407, 'deDE'}, {0x0411, 'jaJP'}, {0x7C09, 'enUS'},
                 {0x0001, 'zzZZ'}, {0x7FFF, 'zzZZ'}, {0x043B, 'seNO'}, {0x0C6B, 'quPE'}, {0x082E, 'zzDE'},
                 {0x241A, 'srRS'}, {0x0873, 'tiER'}, {0x7C3B, 'seNO'}};
    for (const Case& c : cases) {
        EXPECT_EQ(HaldenLocaleFromLangId(c.id), c.code) << std::hex << c.id;
    }
    ASSERT_EQ(HaldenStartup("-noupnp"), 0);
    // The variable is read again at each query, with no restart between the changes. An unknown
    // country falls back to the language's usual one for 'locl', but leaves 'locn' at zzZZ.
    setenv("LC_ALL", "de_AT.UTF-8", 1);
    EXPECT_EQ(HaldenStatus('locl', 0, nullptr, 0), 'deAT');
    EXPECT_EQ(HaldenStatus('locn', 0, nullptr, 0), 'zzAT');
    setenv("LC_ALL", "de_XX.UTF-8", 1);
    EXPECT_EQ(HaldenStatus('locl', 0, nullptr, 0), 'deDE');
    EXPECT_EQ(HaldenStatus('locn', 0, nullptr, 0), 'zzZZ');
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(HaldenStatus('locl', 0, nullptr, 0), 'zzZZ');
    unsetenv("LC_ALL");
    EXPECT_EQ(HaldenShutdown(0), 0);
}

TEST(Halden, MacAddressMatchesTheSystem) {
    ASSERT_EQ(HaldenStartup("-noupnp"), 0);
    uint8_t mac[8];
    // The 0xAA filling makes an untouched byte visible: an address has six bytes, so a zero in
    // mac[6] can only come from clearing.
    std::memset(mac, 0xAA, sizeof(mac));
    int32_t result = HaldenStatus('macx', 0, mac, sizeof(mac));
    std::string text = HaldenMacAddressString();
    if (result == 0) {
        char expected[16];
        snprintf(expected, sizeof(expected), "$%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3],
                 mac[4], mac[5]);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(mac[6], 0); // the buffer is cleared first
    } else {
        EXPECT_EQ(result, -3);
        EXPECT_EQ(text, "");
    }
    EXPECT_EQ(HaldenShutdown(0), 0);
}

int gRuns = 0;
void countRun(void* argument) {
    // Adds the pointed-to value instead of counting calls. The filler entries point to zeros, so
    // one round over the full list adds exactly 1.
    gRuns += *static_cast<int*>(argument);
}

TEST(Halden, UpdateList) {
    int one = 1;
    int slots[HALDEN_IDLE_SLOTS];
    EXPECT_EQ(HaldenIdleAdd(countRun, &one), 0);
    // An entry is the pair of function and argument: the same pair again is refused with -1, while
    // countRun with another argument takes a slot of its own.
    EXPECT_EQ(HaldenIdleAdd(countRun, &one), -1);
    // Starts at 1 because &one already holds a slot. The list is then full, and the next add fails
    // with -2.
    for (int i = 1; i < HALDEN_IDLE_SLOTS; ++i) {
        slots[i] = 0;
        EXPECT_EQ(HaldenIdleAdd(countRun, &slots[i]), 0);
    }
    EXPECT_EQ(HaldenIdleAdd(countRun, &slots[0]), -2);
    HaldenIdleRun();
    EXPECT_EQ(gRuns, 1);
    EXPECT_EQ(HaldenIdleDel(countRun, &one), 0);
    EXPECT_EQ(HaldenIdleDel(countRun, &one), -1);
    // The entries point into this stack frame, so they have to be gone before the test returns.
    for (int i = 1; i < HALDEN_IDLE_SLOTS; ++i) {
        EXPECT_EQ(HaldenIdleDel(countRun, &slots[i]), 0);
    }
}

} // namespace
