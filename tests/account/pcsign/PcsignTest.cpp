/*
 * Tests the signed description of a PC and the hardware snapshot it draws on. buildPcSign takes
 * hardware, clock, config and an optional key choice, and returns base64url JSON, a dot, and the
 * base64url HMAC-SHA256 of the part before the dot. Fake hardware and a fixed clock make the
 * output repeatable, so it can be compared with golden strings. The later tests go below the
 * signature, to the device id parser, the snapshot rules and the EDID parser, and end with a
 * snapshot of the real machine.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "account/pcsign/Edid.h"
#include "account/pcsign/PcSign.h"
#include "foundation/crypto/Crypto.h"
#include "foundation/strings/StringUtils.h"
#include "shell/config/ConfigSystem.h"
#include "support/FakeHardware.h"

using namespace vyx;
using namespace vyx::pcsign;
using services::settings::ConfigScope;
using services::settings::ConfigSystem;
using vyx::test::FakeHardware;
using vyx::test::FixedClock;

namespace {

constexpr const char* kSecretV1 = "test-pcsign-secret-one";
constexpr const char* kSecretV2 = "test-pcsign-secret-two";

// Keeps hardware, clock and config alive together, because PcSignInputs refers to them by pointer.
// A test may change the members between construction and sign(); the inputs are built anew in each
// call, so the change is picked up.
struct Signer {
    FakeHardware hardware;
    FixedClock clock{vyx::test::kGoldenSeconds};
    ConfigSystem config;

    Signer() {
        config.set("pcSign.secretV1", kSecretV1, ConfigScope::Application);
        config.set("pcSign.secretV2", kSecretV2, ConfigScope::Application);
    }
    PcSignError sign(std::string& out, KeyVersion version) {
        PcSignInputs inputs;
        inputs.hardware = &hardware;
        inputs.clock = &clock;
        inputs.config = &config;
        // Pins the key version. Left unset, as in the test of 200 draws, buildPcSign picks one of
        // the two by itself, and golden strings could not be compared.
        inputs.chooseKey = [version] { return version; };
        return buildPcSign(inputs, out);
    }
};

// Decodes the part before the first dot, the JSON payload. It doesn't check the HMAC.
std::string decodePayload(const std::string& signature) {
    return foundation::base64Decode(signature.substr(0, signature.find('.')), foundation::Base64UrlSafe);
}

TEST(PcSign, GoldenSignatureOfAFixedMachine) {
    Signer signer;
    std::string v1;
    std::string v2;
    ASSERT_EQ(signer.sign(v1, KeyVersion::V1), PcSignError::None);
    ASSERT_EQ(signer.sign(v2, KeyVersion::V2), PcSignError::None);
    EXPECT_EQ(v1, vyx::test::kGoldenPcSignV1);
    EXPECT_EQ(v2, vyx::test::kGoldenPcSignV2);
    // The raw text is compared, not parsed JSON, so key order and spacing are fixed too; a change
    // in either would alter the signed bytes. The gid is the device id in decimal: 7040 is 0x1B80.
    // The mid is a string because its value is above the signed 64-bit range.
    EXPECT_EQ(decodePayload(v1),
              R"({"av":"v1","bsn":"BS-456","gid":7040,"hsn":"HD-789","mac":"$0a1b2c3d4e5f",)"
              R"("mid":"9633816308036217860","msn":"MB-123","sv":"v1","ts":"2021-06-01 08:05:09:000"})");
}

TEST(PcSign, ShapeAndKeyOfEveryDrawnSignature) {
    Signer signer;
    PcSignInputs inputs;
    inputs.hardware = &signer.hardware;
    inputs.clock = &signer.clock;
    inputs.config = &signer.config;
    int v1 = 0;
    constexpr int kDraws = 200;
    for (int i = 0; i < kDraws; ++i) {
        std::string signature;
        ASSERT_EQ(buildPcSign(inputs, signature), PcSignError::None);
        const size_t dot = signature.find('.');
        ASSERT_NE(dot, std::string::npos);
        const std::string b = signature.substr(0, dot);
        const std::string s = signature.substr(dot + 1);
        EXPECT_EQ(b.find_first_of("=+/"), std::string::npos);
        // A SHA-256 MAC has 32 bytes, or 256 bits; at 6 bits a character that makes 43 characters
        // once the padding is left off.
        EXPECT_EQ(s.size(), 43u);
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        const auto payload = nlohmann::json::parse(decodePayload(signature));
        const bool isV1 = payload["sv"] == "v1";
        v1 += isV1 ? 1 : 0;
        const std::string sig = foundation::base64Decode(s, foundation::Base64UrlSafe);
        // The MAC covers the encoded text `b`, not the JSON inside it, so a verifier must use the
        // received characters as they are. The payload's sv says which secret applies, and the
        // next check shows that the other one doesn't match.
        EXPECT_EQ(sig, foundation::hmacSha256(b, isV1 ? kSecretV1 : kSecretV2));
        EXPECT_NE(sig, foundation::hmacSha256(b, isV1 ? kSecretV2 : kSecretV1));
    }
    // Binomial(200, 0.5): outside 60..140 is a one-in-10^8 event.
    EXPECT_GT(v1, 60);
    EXPECT_LT(v1, 140);
}

TEST(PcSign, WhatCannotBeReadStillSigns) {
    Signer signer;
    signer.hardware = FakeHardware{};
    signer.hardware.video.clear();
    signer.hardware.diskSerials.clear();
    signer.hardware.bios.clear();
    signer.hardware.board.clear();
    signer.hardware.os.clear();
    signer.hardware.mac.clear();
    signer.config.set("pcSign.secretV1", "", ConfigScope::Application);
    std::string signature;
    ASSERT_EQ(signer.sign(signature, KeyVersion::V1), PcSignError::None);
    const auto payload = nlohmann::json::parse(decodePayload(signature));
    // The dollar sign is a fixed prefix, so it remains when there is no address to put after it.
    // The other fields checked here likewise stay in the payload, with an empty string or 0.
    EXPECT_EQ(payload["mac"], "$");
    EXPECT_EQ(payload["mid"], "12638113533276551859");
    EXPECT_EQ(payload["gid"], 0);
    EXPECT_EQ(payload["hsn"], "");
    EXPECT_EQ(payload["bsn"], "");
    const std::string b = signature.substr(0, signature.find('.'));
    EXPECT_EQ(foundation::base64Decode(signature.substr(signature.find('.') + 1), foundation::Base64UrlSafe),
              foundation::hmacSha256(b, ""));
}

TEST(PcSign, FailuresAreResultsNotExceptions) {
    struct Case {
        std::string pnp;
        std::string sizeText;
        PcSignError expected;
    };
    const Case cases[] = {
        {"PCI\\VEN_10DE&DEV_ZZZZ&SUBSYS", "1024", PcSignError::InvalidNumber},
        {"PCI\\VEN_10DE&DEV_1B80&SUBSYS", "no size", PcSignError::InvalidNumber},
        {"PCI\\VEN_10DE&DEV_1B80&SUBSYS", "99999999999999999999999", PcSignError::NumberOutOfRange},
    };
    for (const Case& c : cases) {
        // A fresh Signer per case keeps one bad value from reaching the next. The second and third
        // cases have a valid device id, so their failure comes from the disk size, which stops the
        // signature although the payload has no size field.
        Signer signer;
        signer.hardware.video[0].pnpDeviceId = c.pnp;
        signer.hardware.disks[0].sizeText = c.sizeText;
        // The old text shows that a failed call empties the output instead of leaving an earlier
        // signature behind.
        std::string signature = "stale";
        EXPECT_EQ(signer.sign(signature, KeyVersion::V1), c.expected) << c.pnp << " " << c.sizeText;
        EXPECT_TRUE(signature.empty());
    }
    std::string signature;
    PcSignInputs noClock;
    FakeHardware hardware;
    noClock.hardware = &hardware;
    // A null clock is reported as an error value, so a caller may leave it out without a crash.
    EXPECT_EQ(buildPcSign(noClock, signature), PcSignError::NoClock);
}

TEST(PcSign, GpuDeviceIdFromTheFirstController) {
    struct Case {
        std::vector<std::string> pnps;
        bool ok;
        uint16_t expected;
    };
    const Case cases[] = {
        {{}, true, 0},
        {{"PCI\\VEN_10DE&DEV_1B80&SUBSYS_10DE1B80"}, true, 0x1B80},
        {{"PCI\\VEN_8086&DEV_3E92"}, true, 0}, // nothing after the four digits
        {{"PCI\\VEN_8086&DEV_3E92&"}, true, 0x3E92},
        {{"PCI\\VEN_8086"}, true, 0},
        {{"PCI\\VEN_8086&DEV_ 1a&X"}, true, 0x1A}, // white space skipped, reading stops at '&'
        {{"PCI\\VEN_8086&DEV_xyz1&X"}, false, 0},
        {{"PCI\\VEN_1&DEV_00FF&S", "PCI\\VEN_1&DEV_1111&S"}, true, 0xFF},
    };
    for (const Case& c : cases) {
        HardwareInfo info;
        for (const auto& pnp : c.pnps) {
            info.videoControllers.push_back(VideoControllerInfo{"", "", "", 0, pnp});
        }
        // Starts at 1 so that a written 0 can be told from an untouched output. The id is set to 0
        // on failure too, so callers must look at the return value to tell a malformed id from an
        // absent one.
        uint16_t gid = 1;
        EXPECT_EQ(gpuDeviceId(info, gid), c.ok) << (c.pnps.empty() ? "" : c.pnps[0]);
        EXPECT_EQ(gid, c.expected);
    }
}

TEST(HardwareInfo, SnapshotRules) {
    FakeHardware hardware;
    // Disks A and B share the value 4 but differ in the next field: with 7200 the type becomes
    // Unspecified, with 0 it is SSD. B's two free amounts are added up: 1048576 + 1048576 bytes
    // make 2 MiB.
    hardware.disks = {{"A", "1099511627776", 4, 7200, {}},
                      {"B", "1024", 4, 0, {"1048576", "1048576"}},
                      {"C", "0", 3, 0, {}},
                      {"D", "0", 5, 0, {}},
                      {"E", "0", 0, 0, {}}};
    hardware.os.push_back({"64-bit", "2", "Second", "2", "x", "y"});
    MonitorRow monitor;
    monitor.friendlyName = u"DELL U2415";
    monitor.hasMode = true;
    monitor.horizontalPixels = 1920;
    monitor.verticalPixels = 1200;
    monitor.refreshNumerator = 60000;
    monitor.refreshDenominator = 1001;
    monitor.maxHorizontalImageSizeCm = 53;
    monitor.maxVerticalImageSizeCm = 30;
    MonitorRow broken;
    broken.hasMode = true;
    broken.refreshNumerator = 60;
    hardware.monitors = {monitor, broken};
    hardware.capture = {{"Cam", "camera"}, {"Mic", "microphone"}};
    HardwareInfo info;
    ASSERT_EQ(collectHardwareInfo(hardware, info), HardwareError::None);
    EXPECT_EQ(info.system.biosReleaseDate, "20190415");
    EXPECT_EQ(info.osName, "Second"); // the last row wins
    ASSERT_EQ(info.physicalDisks.size(), 5u);
    EXPECT_EQ(info.physicalDisks[0].mediaType, "Unspecified");
    EXPECT_EQ(info.physicalDisks[0].sizeMiB, 1048576.0);
    EXPECT_EQ(info.physicalDisks[0].freeMiB, 0.0);
    EXPECT_EQ(info.physicalDisks[1].mediaType, "SSD");
    EXPECT_EQ(info.physicalDisks[1].freeMiB, 2.0);
    EXPECT_EQ(info.physicalDisks[2].mediaType, "HDD");
    EXPECT_EQ(info.physicalDisks[3].mediaType, "SCM");
    EXPECT_EQ(info.physicalDisks[4].mediaType, "Unspecified");
    EXPECT_EQ(info.system.totalPhysicalMemoryMiB, 16384u);
    ASSERT_EQ(info.monitors.size(), 2u);
    EXPECT_EQ(info.monitors[0].name, "DELL U2415");
    // 60000 / 1001 is 59.94, and the fraction is cut off, not rounded.
    EXPECT_EQ(info.monitors[0].refreshRate, 59);
    // The diagonal comes from the size in centimetres: the root of 53² + 30² is 60.90, and divided
    // by 2.54 that gives 23.98 inches.
    EXPECT_NEAR(info.monitors[0].diagonalInches, 23.98, 0.01);
    EXPECT_EQ(info.monitors[1].refreshRate, 0); // no denominator: no rate, no fault
    EXPECT_EQ(info.captureDevices[0].kind, "camera");
    EXPECT_EQ(info.captureDevices[1].kind, "microphone");
    EXPECT_STREQ(hardwareErrorText(HardwareError::InvalidNumber), "invalid stoull argument");
}

TEST(HardwareInfo, EdidBlock) {
    std::string edid(128, '\0');
    const unsigned char header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::copy(header, header + 8, edid.begin());
    edid[21] = 53;
    edid[22] = 30;
    // Preferred timing: 148.5 MHz, 1920x1080, blanking 280 and 45 -> 60 Hz.
    const unsigned char timing[8] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40};
    std::copy(timing, timing + 8, edid.begin() + 54);
    // The length 5 is needed because the descriptor's first bytes contain NULs, which would end a
    // plain literal at once. The name stops at the line feed; the spaces after it are padding and
    // must not appear in the result.
    const std::string name = std::string("\0\0\0\xFC\0", 5) + "DELL U2415\n  ";
    std::copy(name.begin(), name.end(), edid.begin() + 72);
    const auto row = parseEdid(edid);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->friendlyName, u"DELL U2415");
    EXPECT_EQ(row->horizontalPixels, 1920);
    EXPECT_EQ(row->verticalPixels, 1080);
    // Pixel clock over total pixels: 148500000 / ((1920 + 280) * (1080 + 45)) = 148500000 /
    // 2475000 = 60.
    EXPECT_EQ(row->refreshNumerator / row->refreshDenominator, 60);
    EXPECT_EQ(row->maxHorizontalImageSizeCm, 53);
    // One byte short of a block is refused, and so is a full-length block that lacks the header.
    EXPECT_FALSE(parseEdid(std::string(127, '\0')).has_value());
    EXPECT_FALSE(parseEdid(std::string(128, '\x01')).has_value());
}

TEST(HardwareInfo, ThisMachineGivesASnapshot) {
    const auto source = createSystemHardwareSource();
    HardwareInfo info;
    ASSERT_EQ(collectHardwareInfo(*source, info), HardwareError::None);
    // Values of a real machine can't be known here, so the checks stop at what any successful
    // snapshot must have.
    EXPECT_EQ(info.system.machineHash.size(), 40u);
    EXPECT_GT(info.system.totalPhysicalMemoryMiB, 0u);
    EXPECT_FALSE(info.osArchitecture.empty());
}

} // namespace
