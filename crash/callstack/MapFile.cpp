/*
 * Turns a linker's text map into (address, name) pairs kept in address order, then answers lookups
 * by binary search for the nearest symbol at or below an address. Load opens the file, lets the
 * subclass's LoadSymbols pass what it parses to AddSymbol, and last works out the load address
 * from the bookmark function. The pairs point at names held in the stack allocator, so the two are
 * dropped together. With a delayed Init, the first function lookup does the loading.
 */
#include "crash/callstack/MapFile.h"

#include <algorithm>
#include <cstring>

#include "base/allocator/ICoreAllocator.h"
#include "base/stdc/StdCStrto.h"
#include "crash/callstack/Callstack.h"

extern "C" void VeyCallstackBookmarkFunction() {
    // Only its address matters; the asm keeps the function from being folded into another.
    asm volatile("");
}

namespace Vey::Callstack {

namespace {

constexpr uint64_t kFirstNameBlock = 65536;
constexpr int64_t kMaxOffset = 65536;

void* coreAlloc(uint64_t requested, uint64_t* actual, void* user) {
    auto* allocator = static_cast<Vey::Allocator::ICoreAllocator*>(user);
    void* block = allocator->Alloc(requested, "MapFile names", 0);
    if (block != nullptr) {
        *actual = requested;
    }
    return block;
}

void coreFree(void* block, void* user) {
    static_cast<Vey::Allocator::ICoreAllocator*>(user)->Free(block, 0);
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

MapFileSorted::MapFileSorted(Vey::Allocator::ICoreAllocator* allocator)
    : mAllocator(allocator != nullptr ? allocator : VeyCallstack::GetAllocator()) {}

MapFileSorted::~MapFileSorted() {
    mNames.Reset();
}

void MapFileSorted::SetAllocator(Vey::Allocator::ICoreAllocator* allocator) {
    if (allocator != nullptr && mNames.Empty()) {
        mAllocator = allocator;
    }
}

// With delayLoad the file is not touched, so true does not mean that it exists; otherwise true
// means at least one symbol was read. A null path keeps the earlier one.
bool MapFileSorted::Init(const char* path, bool delayLoad) {
    if (path != nullptr) {
        mPath = path;
    }
    if (delayLoad) {
        return true;
    }
    Load();
    return !mSymbols.empty();
}

bool MapFileSorted::Shutdown() {
    mSymbols.clear();
    mSymbols.shrink_to_fit();
    mNames.Reset();
    mLoaded = false;
    mBaseAddress = kUnknownBaseAddress;
    return true;
}

void MapFileSorted::SetOption(int option, int value) {
    switch (option) {
    case kMapFileOptionReadBufferSize:
        if (value > 0) {
            mReadBufferSize = static_cast<uint32_t>(value);
        }
        break;
    case kMapFileOptionNoModuleLookup:
        mNoModuleLookup = value != 0;
        break;
    default:
        break;
    }
}

bool MapFileSorted::ReadLine(std::FILE* file, char* line, size_t capacity) {
    size_t length = 0;
    // A reader's streams are used by one thread: no stream lock per character.
    int c = getc_unlocked(file);
    if (c == EOF) {
        return false;
    }
    while (c != EOF && c != '\n') {
        // Excess characters are read but dropped, so the next call starts on a fresh line: at
        // capacity 512, a 600-character line yields its first 511.
        if (length + 1 < capacity) {
            line[length++] = static_cast<char>(c);
        }
        c = getc_unlocked(file);
    }
    if (length > 0 && line[length - 1] == '\r') {
        --length;
    }
    line[length] = 0;
    return true;
}

uint64_t MapFileSorted::LeadingAddress(const char* line, const char** after) {
    char* end = nullptr;
    const uint64_t address = Vey::StdC::StrtoU64(line, &end, 16);
    *after = end;
    return address;
}

void MapFileSorted::AddSymbol(uint64_t address, const char* name) {
    const size_t length = std::min(std::strlen(name), kNameLimit);
    if (address == 0 || length == 0) {
        return;
    }
    // The first block is taken only when a symbol arrives, which leaves SetAllocator free to
    // change the allocator until then.
    if (mNames.Empty()) {
        if (mAllocator != nullptr) {
            if (mNames.AddCoreBlock(nullptr, kFirstNameBlock, coreAlloc, coreFree, mAllocator) == 0) {
                return;
            }
        } else if (mNames.Init(nullptr, kFirstNameBlock) == 0) {
            return;
        }
    }
    auto* copy = static_cast<char*>(mNames.Malloc(length + 1));
    if (copy == nullptr) {
        return;
    }
    std::memcpy(copy, name, length);
    copy[length] = 0;
    // lower_bound puts a new pair before those with an equal address, while FindSymbol picks the
    // last of them, so the first name added for an address is the one reported.
    const auto position = std::lower_bound(mSymbols.begin(), mSymbols.end(), address,
                                           [](const auto& pair, uint64_t key) { return pair.first < key; });
    mSymbols.insert(position, {address, copy});
}

void MapFileSorted::ApplyBookmark() {
    if (mSymbols.empty() || mBaseAddress != kUnknownBaseAddress || mNoModuleLookup) {
        return;
    }
    for (const auto& [address, name] : mSymbols) {
        if (std::strstr(name, "VeyCallstackBookmarkFunction") != nullptr) {
            // Running address minus map address gives the load offset: a function at
            // 0x555555555140 that the map lists at 0x1140 gives 0x555555554000. A base set
            // beforehand is kept.
            mBaseAddress = reinterpret_cast<uint64_t>(&VeyCallstackBookmarkFunction) - address;
            return;
        }
    }
}

std::FILE* MapFileSorted::OpenFile(std::vector<char>& buffer) const {
    std::FILE* file = std::fopen(mPath.c_str(), "rb");
    if (file == nullptr) {
        return nullptr;
    }
    buffer.resize(mReadBufferSize);
    // The stream uses this buffer until it is closed, so the caller must keep the vector alive and
    // unresized until after fclose.
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    return file;
}

const std::pair<uint64_t, const char*>* MapFileSorted::FindSymbol(uint64_t key) const {
    // upper_bound finds the first symbol above key, and the one before it is the answer: with
    // symbols at 0x1000 and 0x1040, key 0x1050 gives 0x1040 and key 0xFFF gives null.
    auto after = std::upper_bound(mSymbols.begin(), mSymbols.end(), key,
                                  [](uint64_t k, const auto& pair) { return k < pair.first; });
    if (after == mSymbols.begin()) {
        return nullptr;
    }
    return &*(after - 1);
}

void MapFileSorted::Load() {
    // Set before opening, so a file that cannot be opened is not tried again on every lookup;
    // Shutdown clears it.
    mLoaded = true;
    std::vector<char> buffer;
    std::FILE* file = OpenFile(buffer);
    if (file == nullptr) {
        return;
    }
    if (mSymbols.capacity() < mReserve) {
        mSymbols.reserve(mReserve);
    }
    LoadSymbols(file);
    std::fclose(file);
    ApplyBookmark();
}

int MapFileSorted::GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) {
    if ((types & AddressRepFunction) == 0) {
        return 0;
    }
    if (!mLoaded) {
        Load();
    }
    // An unknown base counts as zero, which treats the address as a map address.
    const uint64_t base = mBaseAddress == kUnknownBaseAddress ? 0 : mBaseAddress;
    if (address < base) {
        return 0;
    }
    const uint64_t key = address - base;
    const auto* found = FindSymbol(key);
    if (found == nullptr) {
        return 0;
    }
    const auto& symbol = *found;
    const uint64_t distance = key - symbol.first;
    // The map's symbol sizes are not kept, so this limit stops a far-off address from taking the
    // last symbol's name: distance 65535 is accepted, 65536 is not.
    if (distance >= static_cast<uint64_t>(kMaxOffset)) {
        return 0;
    }
    char readable[512];
    DemangleSymbolName(symbol.second, readable, sizeof(readable), 2);
    texts[1] = readable;
    integers[1] = static_cast<int>(distance);
    return AddressRepFunction;
}

void MapFileGCC3::LoadSymbols(std::FILE* file) {
    char line[kLineCapacity];
    bool inCode = false;
    while (ReadLine(file, line)) {
        if (line[0] == ' ' && line[1] == '.') {
            if (startsWith(line, " .text ") || startsWith(line, " .gnu.linkonce")) {
                inCode = true;
                if (line[2] == 'g' && !ReadLine(file, line)) {
                    break;
                }
            } else if (startsWith(line, " .text._Z")) {
                // A wrapped section name: its symbols follow the address line.
                long resume = std::ftell(file);
                inCode = false;
                if (ReadLine(file, line)) {
                    // With 16 spaces, a 10-character address, a space and a size right-aligned in
                    // ten columns, the size's last digit falls at index 36. Such a line is stepped
                    // over, and the one after it decides whether symbols follow.
                    if (std::strlen(line) > 36 && startsWith(line, "        ") && isHexDigit(line[36])) {
                        resume = std::ftell(file);
                        if (!ReadLine(file, line)) {
                            line[0] = 0;
                        }
                    }
                    inCode = startsWith(line, "        ");
                }
                // Going back lets the main loop read the peeked line again, as it may be a symbol
                // or the next section.
                if (resume < 0 || std::fseek(file, resume, SEEK_SET) != 0) {
                    break;
                }
            } else {
                inCode = false;
            }
            continue;
        }
        if (!inCode) {
            continue;
        }
        const char* rest = nullptr;
        const uint64_t address = LeadingAddress(line, &rest);
        if (rest == line) {
            continue;
        }
        while (*rest == ' ' || *rest == '\t') {
            ++rest;
        }
        // The address and size line of a wrapped section names no symbol.
        if (rest[0] == '0' && rest[1] == 'x') {
            continue;
        }
        AddSymbol(address, rest);
    }
}

void MapFileApple::LoadSymbols(std::FILE* file) {
    char line[kLineCapacity];
    bool inSymbols = false;
    while (ReadLine(file, line)) {
        if (line[0] == '#') {
            inSymbols = startsWith(line, "# Symbols:");
            // The column heading below "# Symbols:" also begins with '#', so it is consumed here;
            // the loop would otherwise take it for a new section and clear inSymbols.
            if (inSymbols && !ReadLine(file, line)) {
                break;
            }
            continue;
        }
        if (!inSymbols) {
            continue;
        }
        const char* rest = nullptr;
        const uint64_t address = LeadingAddress(line, &rest);
        if (rest == line) {
            continue;
        }
        // The name follows the bracketed file number: "0x1000 0x20 [ 1] _main" gives "_main".
        // Stopping at the first ']' keeps names such as "-[Foo bar]" whole.
        const char* bracket = std::strchr(rest, ']');
        if (bracket == nullptr) {
            continue;
        }
        ++bracket;
        while (*bracket == ' ' || *bracket == '\t') {
            ++bracket;
        }
        AddSymbol(address, bracket);
    }
}

} // namespace Vey::Callstack
