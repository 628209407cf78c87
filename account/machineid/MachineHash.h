#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "account/machineid/MachineIdentitySource.h"
#include "base/thread/ThreadAnnotations.h"

namespace vyx::machineid {

constexpr int kMachineHashKinds = 5;
// The kind the programs ask for (hardware snapshot, telemetry).
constexpr int kMachineHashKind = 4;

// The cached machine hash of `kind` (0 to 4): "" when no identifier text could be collected, and
// then a later call tries again. Any thread may call it; identifiers are collected at most once per
// kind for the process.
std::string getMachineHash(int kind);
// getMachineHash(kMachineHashKind), for the telemetry seam of the programs.
std::string getMachineHash();

// SHA-1 of `text` (up to its first NUL) in hexadecimal: 40 digits with `longForm`, otherwise each
// byte without a leading zero. "" when the digest cannot be computed.
std::string hashToText(const std::string& text, bool longForm);

// The text hashed for `kind`, composed from the identifiers; each part ends with ";".
std::string composeIdentifierText(const MachineIdentifiers& ids, int kind);

// The cache behind getMachineHash, over a given source (tests make their own).
class MachineHashCache {
public:
    explicit MachineHashCache(std::unique_ptr<IMachineIdentitySource> source);
    std::string get(int kind) VEY_EXCLUDES(mMutex);
    // How many times the source was read (tests).
    int collections() const VEY_EXCLUDES(mMutex);

private:
    mutable Vey::Thread::StdMutex mMutex;
    std::unique_ptr<IMachineIdentitySource> mSource VEY_GUARDED_BY(mMutex);
    std::string mSlots[kMachineHashKinds] VEY_GUARDED_BY(mMutex);
    int mCollections VEY_GUARDED_BY(mMutex) = 0;
};

// Digest wrapper over OpenSSL. Algorithm numbers: 2 MD4, 3 MD5, 5 SHA-1, 6 SHA-256, 7 SHA-384,
// 8 SHA-512; any other is refused.
class VeyCryptoOpenSSL {
public:
    enum Algorithm : int32_t { Md4 = 2, Md5 = 3, Sha1 = 5, Sha256 = 6, Sha384 = 7, Sha512 = 8 };
    [[nodiscard]] static bool digest(int32_t algorithm, const void* bytes, size_t length, std::string& out);
};

} // namespace vyx::machineid
