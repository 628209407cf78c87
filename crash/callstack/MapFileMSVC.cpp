/*
 * Turns addresses into function names and source lines by reading the text map that the Microsoft
 * linker writes. load() feeds the file line by line to parseLine(), a state machine that needs the
 * section table before the symbols and the symbols before the line numbers, since each part is
 * decoded with what the earlier ones stored. GetAddressRep() loads on first use, then lookup()
 * converts the run-time address to a map address and searches the sorted tables. In lazy mode
 * loading stops at the first code symbol; lazyFind() then lets extendIndex() grow a sparse index
 * of file positions and rereads a short stretch of the file.
 */
#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/stdc/StdCScanf.h"
#include "crash/callstack/Callstack.h"
#include "crash/callstack/MapFile.h"

namespace Vey::Callstack {

namespace {

constexpr size_t kLineCapacity = 2600;
constexpr uint64_t kMaxOffset = 65535;
// In lazy mode the highest symbol is not known up front, so lookup() accepts this fixed span above
// the base instead.
constexpr uint64_t kLazyRange = 300000000;
// The symbol rows give a start but no size, so the last symbol is allowed this many bytes past its
// start.
constexpr uint64_t kPastLastSymbol = 10000;
constexpr long kIndexSteps = 40000;
// "Label_" symbols send the lookup one byte below them; a chain of them must end.
constexpr int kMaxLabelDepth = 64;

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Lines of these files run longer than the other formats': the shared reader with our capacity.
bool readLine(std::FILE* file, char* line) {
    return MapFileSorted::ReadLine(file, line, kLineCapacity);
}

// The file name of a path written with any of the separators "/", "\" or ":".
const char* fileNameOf(const char* path, size_t length, size_t& nameLength) {
    // Each separator moves the start past itself, so the last one wins: "c:\src\a.cpp" has length
    // 12 and ends with start 7 and nameLength 5. Without a separator the whole path is the name.
    // The result points into the caller's text and is not terminated at nameLength.
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':') {
            start = i + 1;
        }
    }
    nameLength = length - start;
    return path + start;
}

} // namespace

void MapFileMSVC::FileCloser::operator()(std::FILE* file) const {
    std::fclose(file);
}

MapFileMSVC::MapFileMSVC(Vey::Allocator::ICoreAllocator* allocator)
    : mAllocator(allocator != nullptr ? allocator : VeyCallstack::GetAllocator()) {}

MapFileMSVC::~MapFileMSVC() = default;

void MapFileMSVC::SetAllocator(Vey::Allocator::ICoreAllocator* allocator) {
    if (allocator != nullptr) {
        mAllocator = allocator;
    }
}

// The lazy switch has to be set before loading: load() fills either mSymbols or mIndex by it, and
// lookup() searches the one it names at that moment. A buffer size that is zero or negative is
// ignored, and a new one takes effect at the next openFile().
void MapFileMSVC::SetOption(int option, int value) {
    switch (option) {
    case kMapFileOptionLazyIndex:
        mLazyIndex = value != 0;
        break;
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

// With delayLoad the result is true without the file having been touched; the first
// GetAddressRep() then loads it. Otherwise true means that at least one code symbol was found. A
// null path keeps the one set earlier.
bool MapFileMSVC::Init(const char* path, bool delayLoad) {
    if (path != nullptr) {
        mPath = path;
    }
    if (delayLoad) {
        return true;
    }
    load();
    return !mSymbols.empty() || !mIndex.empty();
}

bool MapFileMSVC::Shutdown() {
    // The files are closed before their buffers are cleared, because stdio works in that memory
    // until fclose. The path and the options survive, so a later GetAddressRep() loads the same
    // map again.
    mLoadFile.reset();
    mLazyFile.reset();
    mLoadBuffer.clear();
    mLazyBuffer.clear();
    mSymbols.clear();
    mLines.clear();
    mCurrentFile = nullptr;
    mSourceFiles.clear();
    mSectionBases.clear();
    mCodeSections.clear();
    mIndex.clear();
    mState = ParseState::kNone;
    mFileSize = 0;
    mEndOfFile = false;
    mLoaded = false;
    mBaseAddress = kUnknownBaseAddress;
    mPreferredLoadAddress = 0;
    return true;
}

MapFileMSVC::File MapFileMSVC::openFile(std::vector<char>& buffer) const {
    File file(std::fopen(mPath.c_str(), "rb"));
    if (file != nullptr) {
        buffer.resize(mReadBufferSize);
        // setvbuf must come before any other operation on the stream. The buffer belongs to the
        // caller and has to outlive the returned file without being resized.
        std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());
    }
    return file;
}

void MapFileMSVC::load() {
    // Set before the file is opened, so a map that cannot be read is tried once and not again on
    // every lookup.
    mLoaded = true;
    mLoadFile = openFile(mLoadBuffer);
    const bool opened = mLoadFile != nullptr;
    if (opened) {
        if (std::fseek(mLoadFile.get(), 0, SEEK_END) == 0) {
            // ftell gives -1 on failure; the size then counts as 0 and the index falls back to one
            // row per step.
            mFileSize = std::max(0L, std::ftell(mLoadFile.get()));
        }
        std::rewind(mLoadFile.get());
        // Rows per index entry grow with the file, which keeps the index small: 8,000,000 bytes
        // give 200 rows per entry, and a file under 80,000 bytes gives 1.
        mLinesPerStep = std::max<uint64_t>(1, static_cast<uint64_t>(mFileSize / kIndexSteps));
        char line[kLineCapacity];
        bool stop = false;
        while (!stop) {
            // Taken before the line is read, because the index needs the position where the row
            // starts.
            const long position = std::ftell(mLoadFile.get());
            if (!readLine(mLoadFile.get(), line)) {
                break;
            }
            parseLine(line, position, stop);
        }
        // In lazy mode the file stays open just behind the first code symbol, which is where
        // extendIndex() continues.
        if (!mLazyIndex) {
            mLoadFile.reset();
            mLoadBuffer.clear();
        }
    }
    const bool found = mLazyIndex ? !mIndex.empty() : !mSymbols.empty();
    // A file that was opened but held no code symbol is not worth a module lookup. If the base
    // stays unknown, lookup() uses the preferred load address, which means the module is taken as
    // not relocated.
    if ((found || !opened) && mBaseAddress == kUnknownBaseAddress && !mNoModuleLookup) {
        const uint64_t base = GetModuleBaseAddress(mPath.c_str());
        if (base != 0) {
            mBaseAddress = base;
        }
    }
}

// Headings are tested first and switch the state; any other line is decoded by the current state.
// A row that does not fit its format is skipped and leaves the state as it is.
void MapFileMSVC::parseLine(const char* raw, long position, bool& stop) {
    const char* line = raw;
    while (*line == ' ') {
        ++line;
    }
    if (startsWith(line, "Start")) {
        mState = ParseState::kSections;
        return;
    }
    if (startsWith(line, "Preferred")) {
        uint64_t preferred = 0;
        if (Vey::StdC::Sscanf(line + 9, " load address is %I64x", &preferred) == 1) {
            mPreferredLoadAddress = preferred;
        }
        return;
    }
    if (startsWith(line, "Address")) {
        mState = ParseState::kPublics;
        return;
    }
    if (startsWith(line, "Line numbers")) {
        mState = ParseState::kNone;
        if (mLazyIndex) {
            return;
        }
        const char* rest = line + 12;
        int open = -1;
        int close = -1;
        char closing = 0;
        // The two %n record where the text between the parentheses starts and ends, and %c proves
        // that the closing one is there. Only %c counts as a conversion, hence the comparison with
        // 1.
        if (Vey::StdC::Sscanf(rest, " for %*[^(](%n%*[^)]%n%c\n", &open, &close, &closing) == 1 &&
            closing == ')' && open >= 0 && close >= open) {
            size_t nameLength = 0;
            const char* name = fileNameOf(rest + open, static_cast<size_t>(close - open), nameLength);
            mSourceFiles.emplace_back(name, nameLength);
            // The entries in mLines keep this pointer, so the strings in mSourceFiles must stay
            // where they are while further files are appended.
            mCurrentFile = &mSourceFiles.back();
            mState = ParseState::kLineNumbers;
        }
        return;
    }
    if (startsWith(line, "Exports")) {
        mState = ParseState::kNone;
        return;
    }
    if (*line == 0) {
        return;
    }
    switch (mState) {
    case ParseState::kSections: {
        unsigned section = 0;
        unsigned start = 0;
        unsigned length = 0;
        char kind[33] = {};
        if (Vey::StdC::Sscanf(line, "%x:%x %xH %*s %32s", &section, &start, &length, kind) == 4 &&
            std::strcmp(kind, "CODE") == 0) {
            // One section number can have several CODE rows, each with its own start and length.
            // All of them are kept, because lookup() checks a symbol's offset against the single
            // ranges.
            mCodeSections.push_back({section, start, length});
            // Section numbers are 16-bit in the format; a larger one is not a section table line.
            if (section < 0x10000 && mSectionBases.size() < section + 1u) {
                mSectionBases.resize(section + 1u, 0);
            }
        }
        break;
    }
    case ParseState::kPublics: {
        unsigned section = 0;
        unsigned offset = 0;
        char name[2049] = {};
        uint64_t address = 0;
        if (Vey::StdC::Sscanf(line, "%x:%x %2048s %I64x", &section, &offset, name, &address) != 4) {
            break;
        }
        bool code = false;
        for (const CodeSection& entry : mCodeSections) {
            code = code || entry.section == section;
        }
        if (!code) {
            break;
        }
        if (mLazyIndex) {
            // The index starts here; the rest is read on demand.
            mIndex.push_back({address, position});
            mLazyFile = openFile(mLazyBuffer);
            if (mLazyFile == nullptr) {
                mEndOfFile = true;
            }
            stop = true;
            break;
        }
        // The first name at an address is kept; testing before the insertion also saves demangling
        // the duplicates.
        if (mSymbols.find(address) == mSymbols.end()) {
            char readable[kLineCapacity];
            DemangleSymbolName(name, readable, sizeof(readable), 1);
            mSymbols.emplace(address, Symbol{section, offset, readable, address});
        }
        if (section < mSectionBases.size()) {
            // The line rows carry only section and offset, so the section's address is derived
            // here: a symbol at 0001:00000010 with address 0x401010 gives 0x401000, and a line row
            // at offset 0x20 then belongs to 0x401020.
            mSectionBases[section] = address - offset;
        }
        break;
    }
    case ParseState::kLineNumbers: {
        unsigned values[12] = {};
        const int got = Vey::StdC::Sscanf(line, "%u %x:%x %u %x:%x %u %x:%x %u %x:%x", &values[0], &values[1],
                                          &values[2], &values[3], &values[4], &values[5], &values[6],
                                          &values[7], &values[8], &values[9], &values[10], &values[11]);
        // A row holds up to four triples of line, section and offset, and only complete ones are
        // used: 7 values read give two triples, and a failed scan gives none.
        for (int triple = 0; triple + 1 <= got / 3; ++triple) {
            const unsigned lineNumber = values[triple * 3];
            const unsigned section = values[triple * 3 + 1];
            const unsigned offset = values[triple * 3 + 2];
            if (section < mSectionBases.size()) {
                mLines[mSectionBases[section] + offset] = LineEntry{mCurrentFile, lineNumber};
            }
        }
        break;
    }
    case ParseState::kNone:
        break;
    }
}

// Appends entries until the last one lies above mapAddress or the symbols end. It needs a
// non-empty index, which parseLine() starts with the first code symbol.
void MapFileMSVC::extendIndex(uint64_t mapAddress) {
    char line[kLineCapacity];
    while (!mEndOfFile && mapAddress >= mIndex.back().address) {
        uint64_t lastAddress = 0;
        long lastPosition = -1;
        for (uint64_t i = 0; i < mLinesPerStep; ++i) {
            const long position = std::ftell(mLoadFile.get());
            unsigned section = 0;
            uint64_t address = 0;
            if (position < 0 || !readLine(mLoadFile.get(), line) ||
                Vey::StdC::Sscanf(line, "%x:", &section) != 1 || section == 0 ||
                Vey::StdC::Sscanf(line, "%*x:%*x %*s %I64x", &address) != 1) {
                // The end of the public symbols.
                mEndOfFile = true;
                // The highest possible address closes the index, so an address in the final
                // stretch still lies below the last entry and lazyFind() goes on to search for it.
                lastAddress = ~uint64_t(0);
                lastPosition = position;
                break;
            }
            lastAddress = address;
            lastPosition = position;
        }
        mIndex.push_back({lastAddress, lastPosition});
    }
    if (mEndOfFile) {
        mLoadFile.reset();
        mLoadBuffer.clear();
    }
}

bool MapFileMSVC::lazyFind(uint64_t mapAddress, Symbol& symbol) {
    if (mIndex.empty()) {
        return false;
    }
    if (!mEndOfFile) {
        extendIndex(mapAddress);
    }
    if (mapAddress >= mIndex.back().address || mLazyFile == nullptr) {
        return false;
    }
    // Picks the last entry at or below the address. For an address below the first entry the scan
    // meets a higher symbol at once, and best stays -1.
    const IndexEntry* start = &mIndex.front();
    for (const IndexEntry& entry : mIndex) {
        if (entry.address <= mapAddress) {
            start = &entry;
        } else {
            break;
        }
    }
    std::FILE* file = mLazyFile.get();
    if (std::fseek(file, start->position, SEEK_SET) != 0) {
        return false;
    }
    char line[kLineCapacity];
    long best = -1;
    for (;;) {
        const long position = std::ftell(file);
        if (position < 0 || !readLine(file, line)) {
            // The last symbol of the map has nothing above it: the end of the file closes it.
            break;
        }
        uint64_t address = 0;
        // Symbol rows are indented by one space, so their first digit is line[1]. Testing line[0]
        // first keeps an empty line from being read past its terminator.
        if (line[0] == 0 || !isHexDigit(line[1]) ||
            Vey::StdC::Sscanf(line, "%*x:%*x %*s %I64x", &address) != 1) {
            continue;
        }
        if (address > mapAddress) {
            break;
        }
        best = position;
    }
    // The right row is known only after a higher one has been seen, so just its position was kept
    // and the row is read again here.
    if (best < 0 || std::fseek(file, best, SEEK_SET) != 0 || !readLine(file, line)) {
        return false;
    }
    unsigned section = 0;
    unsigned offset = 0;
    char name[2049] = {};
    uint64_t address = 0;
    if (Vey::StdC::Sscanf(line, "%x:%x %2048s %I64x", &section, &offset, name, &address) != 4) {
        return false;
    }
    char readable[kLineCapacity];
    DemangleSymbolName(name, readable, sizeof(readable), 1);
    symbol = Symbol{section, offset, readable, address};
    return true;
}

int MapFileMSVC::GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) {
    if (!mLoaded) {
        load();
    }
    return lookup(types, address, texts, integers, 0);
}

int MapFileMSVC::lookup(int types, uint64_t address, AddressRepText texts[4], int integers[4], int depth) {
    const uint64_t base = mBaseAddress != kUnknownBaseAddress ? mBaseAddress : mPreferredLoadAddress;
    uint64_t highest = 0;
    if (mLazyIndex) {
        highest = base + kLazyRange;
    } else {
        if (mSymbols.empty()) {
            return 0;
        }
        highest = mSymbols.rbegin()->first - mPreferredLoadAddress + base + kPastLastSymbol;
    }
    if (address < base || address > highest) {
        return 0;
    }
    // Moves the address from where the module runs to where the map places it: with base
    // 0x10000000 and preferred address 0x400000, 0x10001234 becomes 0x401234. The range check
    // above rules out a wrap below the base.
    const uint64_t mapAddress = mPreferredLoadAddress + address - base;
    int delivered = 0;
    if ((types & AddressRepFileLine) != 0 && !mLines.empty()) {
        // upper_bound finds the first entry above the address, so the one before it is the nearest
        // at or below. If there is none before it, the address precedes the table.
        auto after = mLines.upper_bound(mapAddress);
        if (after != mLines.begin()) {
            const LineEntry& entry = std::prev(after)->second;
            texts[0] = entry.file != nullptr ? *entry.file : std::string();
            integers[0] = static_cast<int>(entry.line);
            delivered |= AddressRepFileLine;
        }
    }
    if ((types & AddressRepFunction) == 0) {
        return delivered;
    }
    Symbol lazySymbol;
    const Symbol* symbol = nullptr;
    if (mLazyIndex) {
        if (lazyFind(mapAddress, lazySymbol)) {
            symbol = &lazySymbol;
        }
    } else {
        auto after = mSymbols.upper_bound(mapAddress);
        if (after != mSymbols.begin()) {
            symbol = &std::prev(after)->second;
        }
    }
    if (symbol == nullptr) {
        return delivered;
    }
    if (startsWith(symbol->name.c_str(), "Label_")) {
        // A label inside a function: the function is what lies just below the label.
        if (depth >= kMaxLabelDepth) {
            return delivered;
        }
        // Still a run-time address, as lookup() converts it again: for 0x10001234 and a label 4
        // bytes below, the next round asks for 0x1000122F.
        const uint64_t below = address - (mapAddress - symbol->address) - 1;
        return lookup(types, below, texts, integers, depth + 1);
    }
    for (const CodeSection& section : mCodeSections) {
        // The unsigned subtraction checks both ends at once: an offset below the section start
        // wraps to a huge value and fails the comparison with the length.
        if (section.section == symbol->section && symbol->offset - section.start < section.length) {
            const uint64_t distance = mapAddress - symbol->address;
            if (distance <= kMaxOffset) {
                texts[1] = symbol->name;
                integers[1] = static_cast<int>(distance);
                delivered |= AddressRepFunction;
            }
            break;
        }
    }
    return delivered;
}

} // namespace Vey::Callstack
