/*
 * Gives signature tests a machine and a clock whose answers stay put, so that equal inputs can be
 * expected to give an equal signature. Code that signs asks FakeHardware and FixedClock through
 * their interfaces, and its result can be compared with a golden string when the clock stands at
 * kGoldenSeconds. A default that goes into the signature cannot change without computing both
 * golden strings again; a test that wants other hardware changes the fields of its own instance.
 */
#pragma once

#include <string>
#include <vector>

#include "account/pcsign/HardwareInfo.h"
#include "foundation/clock/IClock.h"

namespace vyx::test {

// A machine with fixed hardware facts, for signatures that can be compared byte for byte.
class FakeHardware : public pcsign::IHardwareSource {
public:
    // The fields are public so that a test can alter one fact before signing. The queries that
    // read them return copies made at the time of the call, so a later change does not reach a
    // result already handed out.
    std::vector<pcsign::ProcessorInfo> processors{{"Fake CPU", 8, 3600}};
    std::vector<pcsign::VideoControllerInfo> video{
        {"Fake GPU", "fake.sys", "31.0.15", 4u << 30, "PCI\\VEN_10DE&DEV_1B80&SUBSYS_10DE1B80"}};
    std::vector<pcsign::OperatingSystemRow> os{
        {"64-bit", "19045", "Fake OS", "10.0.19045", "20200101120000.000000+000", "00330-80000"}};
    std::vector<pcsign::PhysicalDiskRow> disks{{"Fake Disk", "1099511627776", 4, 0, {"1048576", "2097152"}}};
    std::vector<pcsign::ComputerSystemRow> computer{{"SysCo", "Model X", "FAKEHOST", "x64-based PC"}};
    std::vector<pcsign::BiosRow> bios{{"BiosCo", "1.2.3", "20190415000000.000000+000", "BS-456"}};
    std::vector<pcsign::BaseBoardRow> board{{"Board", "1.0", "MB-123", "BoardCo"}};
    // Two serials against the single row in `disks`: the lists are independent, and a test that
    // changes one has to change the other itself if they are to agree.
    std::vector<std::string> diskSerials{"HD-789", "HD-2"};
    // Monitors and capture devices start empty, so their queries report none until a test adds
    // rows.
    std::vector<pcsign::MonitorRow> monitors;
    std::vector<pcsign::CaptureDeviceInfo> capture;
    std::string mac = "0a-1b-2c-3d-4e-5f";
    // 16 GiB, as 16 * 1024 * 1024 * 1024 bytes.
    uint64_t memoryBytes = 17179869184ull;

    std::vector<pcsign::ProcessorInfo> queryProcessors() const override { return processors; }
    std::vector<pcsign::VideoControllerInfo> queryVideoControllers() const override { return video; }
    std::vector<pcsign::OperatingSystemRow> queryOperatingSystem() const override { return os; }
    std::vector<pcsign::PhysicalDiskRow> queryPhysicalDisks() const override { return disks; }
    uint64_t totalPhysicalMemoryBytes() const override { return memoryBytes; }
    // Fixed in the method, like the screen size below: a test that needs another value has to
    // override it in a subclass.
    std::string machineHash() const override { return "0123456789abcdef0123456789abcdef01234567"; }
    std::vector<pcsign::ComputerSystemRow> queryComputerSystem() const override { return computer; }
    std::vector<pcsign::BiosRow> queryBios() const override { return bios; }
    std::vector<pcsign::BaseBoardRow> queryBaseBoard() const override { return board; }
    std::vector<std::string> queryDiskSerialNumbers() const override { return diskSerials; }
    int32_t virtualScreenWidth() const override { return 3840; }
    int32_t virtualScreenHeight() const override { return 1080; }
    std::vector<pcsign::MonitorRow> queryMonitors() const override { return monitors; }
    std::vector<pcsign::CaptureDeviceInfo> queryCaptureDevices() const override { return capture; }
    std::string macAddress() const override { return mac; }
};

// A wall clock that stands still unless the test moves it.
class FixedClock : public IClock {
public:
    explicit FixedClock(int64_t seconds) : mSeconds(seconds) {}
    int64_t nowSeconds() const override { return mSeconds; }
    // Negative when `seconds` lies ahead of the clock: at 100, secondsSince(40) is 60 and
    // secondsSince(130) is -30.
    int64_t secondsSince(int64_t seconds) const override { return mSeconds - seconds; }
    // Ticks come from whole seconds, so since(now()) is 0 until set() moves the clock, and one
    // second moves it by kTicksPerSecond.
    int64_t now() const override { return mSeconds * kTicksPerSecond; }
    int64_t since(int64_t ticks) const override { return now() - ticks; }
    void set(int64_t seconds) { mSeconds = seconds; }

private:
    int64_t mSeconds;
};

// The signature of FakeHardware at 1622534709 (2021-06-01 08:05:09 UTC) under the test keys of
// IdentityServicePeer, computed independently of the code under test.
constexpr const char* kGoldenPcSignV1 =
    "eyJhdiI6InYxIiwiYnNuIjoiQlMtNDU2IiwiZ2lkIjo3MDQwLCJoc24iOiJIRC03ODkiLCJtYWMiOiIkMGExYjJjM2Q0ZTVmIiwibWlk"
    "IjoiOT"
    "YzMzgxNjMwODAzNjIxNzg2MCIsIm1zbiI6Ik1CLTEyMyIsInN2IjoidjEiLCJ0cyI6IjIwMjEtMDYtMDEgMDg6MDU6MDk6MDAwIn0."
    "IU2H3PuOUVOOOWxNH9DkzOrNGZMkQFM1RwRw2hUszPc";
// Differs from kGoldenPcSignV1 before the last dot as well as after it, so neither can be made
// from the other by replacing the end.
constexpr const char* kGoldenPcSignV2 =
    "eyJhdiI6InYxIiwiYnNuIjoiQlMtNDU2IiwiZ2lkIjo3MDQwLCJoc24iOiJIRC03ODkiLCJtYWMiOiIkMGExYjJjM2Q0ZTVmIiwibWlk"
    "IjoiOT"
    "YzMzgxNjMwODAzNjIxNzg2MCIsIm1zbiI6Ik1CLTEyMyIsInN2IjoidjIiLCJ0cyI6IjIwMjEtMDYtMDEgMDg6MDU6MDk6MDAwIn0."
    "Si8G54x6n0d58VGUwgb_FTyPxXcDrKt3eRJlaAPcdak";
constexpr int64_t kGoldenSeconds = 1622534709;

} // namespace vyx::test
