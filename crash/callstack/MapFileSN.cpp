/*
 * Finds the function that holds an address in a column-based text map, where the column at which a
 * name starts tells an output section, an object file and a symbol apart. LoadSymbols() walks the
 * file and, inside ".text", either hands each symbol to the sorted table of the base class or, in
 * lazy mode, stops at the first one and leaves a second file open there. GetAddressRep() then asks
 * FindSymbol() or lazyFind(); the latter extends an index of object files as far as the address
 * needs and scans the symbols of one object. Only functions are reported, without file or line.
 */
#include <algorithm>
#include <cstring>

#include "base/stdc/StdCScanf.h"
#include "crash/callstack/Callstack.h"
#include "crash/callstack/MapFile.h"

namespace Vey::Callstack {

namespace {

constexpr size_t kOutColumn = 24;
constexpr size_t kFileColumn = 40;
constexpr size_t kSymbolColumn = 48;
constexpr uint64_t kMaxOffset = 65536;

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Columns 24 to 47 blank and a name from column 48: a symbol line.
bool isSymbolLine(const char* line, size_t length) {
    // The length is tested first so that the columns read below lie inside the text.
    if (length <= kSymbolColumn) {
        return false;
    }
    for (size_t i = kOutColumn; i < kSymbolColumn; ++i) {
        if (line[i] != ' ') {
            return false;
        }
    }
    return true;
}

} // namespace

void MapFileSN::FileCloser::operator()(std::FILE* file) const {
    std::fclose(file);
}

MapFileSN::MapFileSN(Vey::Allocator::ICoreAllocator* allocator) : MapFileSorted(allocator) {
    mReserve = 4096;
}

MapFileSN::~MapFileSN() = default;

bool MapFileSN::Init(const char* path, bool delayLoad) {
    if (path != nullptr) {
        mPath = path;
    }
    if (delayLoad) {
        return true;
    }
    Load();
    return !mSymbols.empty() || !mIndex.empty();
}

bool MapFileSN::Shutdown() {
    // The file goes before its buffer, and the base class clears its own part last. mLazyIndex is
    // left as set, so the next load uses the same mode.
    mLazyFile.reset();
    mLazyBuffer.clear();
    mIndex.clear();
    mEndOfFile = false;
    mRelocatable = false;
    return MapFileSorted::Shutdown();
}

void MapFileSN::SetOption(int option, int value) {
    if (option == kMapFileOptionLazyIndex) {
        mLazyIndex = value != 0;
        return;
    }
    MapFileSorted::SetOption(option, value);
}

void MapFileSN::Load() {
    // Marks the attempt and not the success: a map that cannot be opened is not tried again by
    // each lookup.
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
    if ((!mSymbols.empty() || !mIndex.empty()) && mBaseAddress == kUnknownBaseAddress && !mNoModuleLookup) {
        const uint64_t base = GetModuleBaseAddress(mPath.c_str());
        if (base != 0) {
            mBaseAddress = base;
        }
    }
}

void MapFileSN::LoadSymbols(std::FILE* file) {
    char line[kSnLineCapacity];
    bool inText = false;
    for (;;) {
        const long position = std::ftell(file);
        if (!ReadLine(file, line, sizeof(line))) {
            break;
        }
        const size_t length = std::strlen(line);
        if (length <= kOutColumn) {
            continue;
        }
        const char* out = line + kOutColumn;
        if (std::strncmp(out, ".text", 5) == 0) {
            inText = true;
            continue;
        }
        if (std::strstr(line, "__text_end") != nullptr) {
            continue;
        }
        if (std::strncmp(out, ".interp", 7) == 0) {
            const char* after = nullptr;
            // A first section that starts at address 0 means the map counts from 0 and the module
            // is placed at load time. The second test tells a real 0 from a line without a number.
            // In lazy mode the loop ends at the first symbol, so this row counts only when it
            // comes before it.
            mRelocatable = LeadingAddress(line, &after) == 0 && after != line;
            continue;
        }
        if (*out != ' ') {
            // Another output section has begun, and its symbols are left out until a ".text" row
            // appears again.
            inText = false;
            continue;
        }
        if (!inText || !isSymbolLine(line, length)) {
            continue;
        }
        const char* after = nullptr;
        const uint64_t address = LeadingAddress(line, &after);
        if (after == line) {
            continue;
        }
        if (!mLazyIndex) {
            AddSymbol(address, line + kSymbolColumn);
            continue;
        }
        // The index starts here; the rest of the file is read on demand.
        mLazyFile.reset(OpenFile(mLazyBuffer));
        // The second file has to stand at the first symbol, because extendIndex() reads on from
        // there. If that fails, the index is marked complete with its single entry.
        if (mLazyFile == nullptr || position < 0 || std::fseek(mLazyFile.get(), position, SEEK_SET) != 0) {
            mLazyFile.reset();
            mEndOfFile = true;
        }
        mIndex.push_back({address, position});
        break;
    }
}

// Adds one entry per object file and stops after the first that starts above the key, since the
// object before it is then the one to search. The file keeps its place, so the next call goes on
// from there.
void MapFileSN::extendIndex(uint64_t key) {
    char line[kSnLineCapacity];
    while (!mEndOfFile) {
        if (!ReadLine(mLazyFile.get(), line, sizeof(line))) {
            mEndOfFile = true;
            break;
        }
        const size_t length = std::strlen(line);
        if (length <= kOutColumn) {
            continue;
        }
        if (line[kOutColumn] != ' ') {
            mEndOfFile = true; // the next output section: the code is behind us
            break;
        }
        if (length <= kFileColumn || line[kFileColumn] == ' ') {
            continue;
        }
        uint64_t address = 0;
        unsigned size = 0;
        if (Vey::StdC::Sscanf(line, "%I64x %x", &address, &size) != 2) {
            continue;
        }
        // Taken after the read, so the entry points behind the object's own row. Starting on that
        // row would make lazyFind() take it for the next object and give up at once.
        const long position = std::ftell(mLazyFile.get());
        if (position < 0) {
            mEndOfFile = true;
            break;
        }
        mIndex.push_back({address, position});
        if (address > key) {
            break;
        }
    }
    if (mEndOfFile) {
        mLazyFile.reset();
    }
}

bool MapFileSN::lazyFind(uint64_t key, uint64_t& symbolAddress, std::string& name) {
    if (mIndex.empty()) {
        return false;
    }
    if (key >= mIndex.back().address && !mEndOfFile) {
        extendIndex(key);
    }
    // Entries are appended in file order, which is address order inside the code section.
    const auto after =
        std::upper_bound(mIndex.begin(), mIndex.end(), key,
                         [](uint64_t k, const IndexEntry& entry) { return k < entry.address; });
    if (after == mIndex.begin()) {
        return false;
    }
    // The entry before the first higher one: with entries at 0x1000, 0x1400 and 0x1800, key 0x1500
    // starts at 0x1400. Of several entries with the same address this is the last.
    const IndexEntry* start = &*(after - 1);
    const uint64_t last = mIndex.back().address;
    // Nothing follows the last entry to bound it, so a key more than 65536 bytes above it is
    // refused without a scan. The first comparison keeps the subtraction from wrapping.
    if (key > last && key - last > kMaxOffset) {
        return false;
    }
    // Declared before the file, so it is destroyed after the file has been closed.
    std::vector<char> buffer;
    std::unique_ptr<std::FILE, FileCloser> file(OpenFile(buffer));
    if (file == nullptr || std::fseek(file.get(), start->position, SEEK_SET) != 0) {
        return false;
    }
    char line[kSnLineCapacity];
    // Bounded by the file: every round reads one line.
    while (ReadLine(file.get(), line, sizeof(line))) {
        const size_t length = std::strlen(line);
        if (!isHexDigit(line[0])) {
            continue;
        }
        // The next object file, or the end of the code section: the symbol is not here.
        if ((length > kFileColumn && line[kFileColumn] != ' ') ||
            (length > kOutColumn && line[kOutColumn] != ' ')) {
            return false;
        }
        if (!isSymbolLine(line, length)) {
            continue;
        }
        uint64_t address = 0;
        unsigned size = 0;
        if (Vey::StdC::Sscanf(line, "%I64x %x", &address, &size) != 2) {
            continue;
        }
        // The size bounds the match: a symbol at 0x1500 with size 0x20 covers 0x1500 to 0x151F,
        // and 0x1520 is not part of it. A symbol of size 0 matches nothing.
        if (address <= key && key - address < size) {
            symbolAddress = address;
            name.assign(line + kSymbolColumn, strnlen(line + kSymbolColumn, kNameLimit));
            return true;
        }
    }
    return false;
}

int MapFileSN::GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) {
    // Without the function bit there is nothing to deliver, so the map is not even loaded.
    if ((types & AddressRepFunction) == 0) {
        return 0;
    }
    if (!mLoaded) {
        Load();
    }
    const uint64_t base = mBaseAddress == kUnknownBaseAddress ? 0 : mBaseAddress;
    if (mBaseAddress != kUnknownBaseAddress && address < base) {
        return 0;
    }
    // A relocatable map counts from 0, so the base is taken off: base 0x10000 turns 0x11234 into
    // 0x1234. Otherwise the map already holds run-time addresses. The check above keeps the
    // subtraction from wrapping.
    const uint64_t key = mRelocatable ? address - base : address;
    uint64_t symbolAddress = 0;
    std::string name;
    if (mLazyIndex) {
        if (!lazyFind(key, symbolAddress, name)) {
            return 0;
        }
    } else {
        const auto* found = FindSymbol(key);
        if (found == nullptr) {
            return 0;
        }
        symbolAddress = found->first;
        name = found->second;
    }
    const uint64_t distance = key - symbolAddress;
    // The table filled by LoadSymbols() is given no sizes, so this limit is what rejects an
    // address far behind the nearest symbol; 65535 is the largest distance reported.
    if (distance >= kMaxOffset) {
        return 0;
    }
    char readable[512];
    DemangleSymbolName(name.c_str(), readable, sizeof(readable), 3);
    texts[1] = readable;
    integers[1] = static_cast<int>(distance);
    return AddressRepFunction;
}

} // namespace Vey::Callstack
