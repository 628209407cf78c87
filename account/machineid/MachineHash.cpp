/*
 * Composes a machine's identifiers into one text, hashes it with SHA-1 and keeps the result per
 * kind. MachineHashCache::get reads the source, composeIdentifierText lays out the parts as the
 * kind demands, and hashToText writes the digest in hexadecimal. Parts are cut to fixed sizes and
 * absent ones replaced by defaults, so equal identifiers lead to equal hashes. Changing a default,
 * a capacity, the order of parts or a number format therefore changes the hashes that use it.
 */
#include "account/machineid/MachineHash.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "foundation/system/SystemUtils.h"

namespace vyx::machineid {

namespace {

// Texts used where the system gives no value.
constexpr const char* kDefaultText = "N/A";
constexpr const char* kDefaultBrand = "Unknown CPU";
constexpr uint32_t kDefaultVolumeSerial = 0x11335577;

// Capacities in UTF-16 units, terminator included, as the identifier buffers have.
constexpr size_t kItemCapacity[7] = {128, 128, 128, 64, 40, 64, 1024};
constexpr size_t kComputerNameCapacity = 50;
constexpr size_t kDisplayAdapterCapacity = 128;
// This limit and the next count UTF-8 bytes with no terminator, unlike the capacities above.
constexpr size_t kProcessorTextLimit = 175;
constexpr size_t kComposedLimit = 1851;

// Lets unique_ptr free the digest context on every way out of digest.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Cuts `text` to `capacity` - 1 UTF-16 units without splitting a surrogate pair.
std::string cutToUnits(const std::string& text, size_t capacity) {
    std::u16string wide = foundation::utf8ToUtf16(text);
    if (wide.empty() && !text.empty()) {
        return std::string(); // not valid UTF-8: nothing usable
    }
    // One unit belongs to the terminator, so a capacity of 40 keeps at most 39 units.
    if (wide.size() < capacity) {
        return text;
    }
    wide.resize(capacity - 1);
    // A high surrogate at the end has lost its other half to the cut, so it goes too.
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) {
        wide.pop_back();
    }
    return foundation::utf16ToUtf8(wide);
}

// `index` counts from 0 and must stay below 7; it is not checked here.
std::string item(const MachineIdentifiers& ids, int index) {
    const auto& value = ids.items[static_cast<size_t>(index)];
    return value ? cutToUnits(*value, kItemCapacity[index]) : std::string(kDefaultText);
}

// Cuts a UTF-8 text to at most `limit` bytes without splitting a character.
std::string cutToBytes(std::string text, size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    size_t end = limit;
    // text[end] is the first byte to be dropped. If it continues a character, the cut moves back
    // to that character's first byte: with a limit of 175 and a three-byte character at 174 to
    // 176, 174 bytes remain.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

std::string processorText(const MachineIdentifiers& ids, int kind) {
    std::string brand = ids.cpuBrand ? *ids.cpuBrand : std::string(kDefaultBrand);
    brand = std::string(brand.c_str()); // the brand registers may carry NULs
    std::string text;
    // The two layouts differ in more than padding: kind 4 follows the feature word with the
    // signature and strips leading spaces from the brand, while lower kinds use cpuFeaturesC and
    // keep the spaces. A word of 0x1F is written 0000001F for kind 4 and 1f for the others.
    if (kind >= 4) {
        const size_t first = brand.find_first_not_of(' ');
        brand = first == std::string::npos ? std::string() : brand.substr(first);
        text = fmt::format("{};{:08X}{:08X};{};", ids.cpuVendor, ids.cpuFeaturesD, ids.cpuSignature, brand);
    } else {
        text = fmt::format("{};{:x};{:x};{};", ids.cpuVendor, ids.cpuFeaturesD, ids.cpuFeaturesC, brand);
    }
    return cutToBytes(std::move(text), kProcessorTextLimit);
}

std::string volumeSerialText(const MachineIdentifiers& ids, int kind) {
    const uint32_t serial = ids.systemVolumeSerial.value_or(kDefaultVolumeSerial);
    // A serial of 0xAB becomes 000000AB for kind 4 and ab for lower kinds.
    return kind >= 4 ? fmt::format("{:08X}", serial) : fmt::format("{:x}", serial);
}

} // namespace

bool VeyCryptoOpenSSL::digest(int32_t algorithm, const void* bytes, size_t length, std::string& out) {
    // Cleared first, so that after a failure the caller does not find an earlier digest in `out`.
    out.clear();
    const EVP_MD* md = nullptr;
    switch (algorithm) {
    case Md4:
        md = EVP_md4();
        break;
    case Md5:
        md = EVP_md5();
        break;
    case Sha1:
        md = EVP_sha1();
        break;
    case Sha256:
        md = EVP_sha256();
        break;
    case Sha384:
        md = EVP_sha384();
        break;
    case Sha512:
        md = EVP_sha512();
        break;
    default:
        return false;
    }
    if (md == nullptr) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Large enough for the longest digest OpenSSL makes; `size` receives the length really
    // written.
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes, length) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), result, &size) != 1) {
        return false;
    }
    out.assign(reinterpret_cast<const char*>(result), size);
    return true;
}

std::string hashToText(const std::string& text, bool longForm) {
    const size_t length = ::strnlen(text.c_str(), text.size());
    std::string digest;
    if (!VeyCryptoOpenSSL::digest(VeyCryptoOpenSSL::Sha1, text.data(), length, digest)) {
        return std::string();
    }
    std::string result;
    for (unsigned char byte : digest) {
        // The short form writes 0x0A as "a", so its length varies with the digest, from 20 to 40
        // digits.
        result += longForm ? fmt::format("{:02x}", byte) : fmt::format("{:x}", byte);
    }
    return result;
}

std::string composeIdentifierText(const MachineIdentifiers& ids, int kind) {
    std::string text;
    auto part = [&text](const std::string& value) {
        text += value;
        text += ';';
    };
    part(item(ids, 0));
    part(item(ids, 1));
    // Kinds 0 and 1 put the computer name third and end after six items, without volume serial,
    // display adapter or processor.
    if (kind <= 1) {
        part(ids.computerName ? cutToUnits(*ids.computerName, kComputerNameCapacity)
                              : std::string(kDefaultText));
        part(item(ids, 2));
        part(item(ids, 3));
        part(item(ids, 4));
        part(item(ids, 5));
        return cutToBytes(std::move(text), kComposedLimit);
    }
    part(item(ids, 2));
    part(item(ids, 3));
    // Items 5 and 6 (index 4 and 5) take part up to kind 2 only; kinds 3 and 4 go straight on to
    // the volume serial.
    if (kind == 2) {
        part(item(ids, 4));
        part(item(ids, 5));
    }
    part(volumeSerialText(ids, kind));
    // Kind 4 has item 7 in the place where kinds 2 and 3 have the display adapter.
    if (kind >= 4) {
        // Converted into a byte buffer of the same size as the item's capacity.
        part(cutToBytes(item(ids, 6), kItemCapacity[6] - 1));
    } else {
        part(ids.primaryDisplayAdapter ? cutToUnits(*ids.primaryDisplayAdapter, kDisplayAdapterCapacity)
                                       : std::string(kDefaultText));
    }
    // Added without part(), because the processor text brings its own closing ";".
    text += processorText(ids, kind);
    return cutToBytes(std::move(text), kComposedLimit);
}

MachineHashCache::MachineHashCache(std::unique_ptr<IMachineIdentitySource> source)
    : mSource(std::move(source)) {}

std::string MachineHashCache::get(int kind) {
    // Checked before anything else, since `kind` indexes mSlots.
    if (kind < 0 || kind >= kMachineHashKinds) {
        return std::string();
    }
    // Held through reading and hashing, so threads that ask together wait for one collection
    // instead of each starting their own.
    Vey::Thread::LockGuard lock(mMutex);
    std::string& slot = mSlots[kind];
    if (!slot.empty()) {
        return slot;
    }
    if (!mSource) {
        return std::string();
    }
    // Counted before the read, so an attempt that yields no hash counts as well.
    ++mCollections;
    const std::string raw = composeIdentifierText(mSource->read(kind), kind);
    if (raw.empty()) {
        return std::string();
    }
    std::string hash = hashToText(raw, kind >= 4);
    // An empty slot means not computed yet; a failed hash is not stored, and the next call starts
    // over.
    if (!hash.empty()) {
        slot = hash;
    }
    return hash;
}

int MachineHashCache::collections() const {
    Vey::Thread::LockGuard lock(mMutex);
    return mCollections;
}

std::string getMachineHash(int kind) {
    // Built on first use, never destroyed: other threads may still ask during exit.
    static MachineHashCache* cache = new MachineHashCache(createSystemIdentitySource());
    return cache->get(kind);
}

std::string getMachineHash() {
    return getMachineHash(kMachineHashKind);
}

} // namespace vyx::machineid
