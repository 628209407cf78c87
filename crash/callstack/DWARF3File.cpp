/*
 * Answers which function, file and line a code address belongs to by running an external symbol
 * tool on an ELF file and parsing what it prints. Init reads just enough of the ELF headers to
 * learn where .text lies and whether the image can move, then settles the base address.
 * GetAddressRep shifts the process address into the image's own numbering, and runTools goes down
 * a list of tools until one replies without error text. The environment decides which of two
 * command lines and output parsers is used. Options have to be set before Init, and lookups return
 * 0 until Init has run. No answer is kept here, so each lookup starts a tool again.
 */
#include "crash/callstack/DWARF3File.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/io/File.h"
#include "base/stdc/StdCStrto.h"
#include "crash/callstack/Callstack.h"
#include "crash/callstack/Win32Runner.h"

namespace Vey::Callstack {

namespace {

constexpr uint16_t kTypeSharedObject = 3; // a shared library or a position-independent program
constexpr uint16_t kTypeConsoleRelocatable = 0xFE10;
// Such a section occupies no bytes in the file, so its offset must not be read as content.
constexpr uint32_t kSectionNoBits = 8;
constexpr uint32_t kSegmentLoad = 1;
// Caps how many bytes of a section name findSection compares.
constexpr size_t kMaxSectionName = 256;

// unique_ptr calls its deleter just for a non-null pointer, so fclose is not reached after a
// failed fopen.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The length test comes first: without it the subtraction would wrap for a text shorter than the
// suffix.
bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

} // namespace

// Reads ELF headers of either word size and byte order, from the open file or from a copy in
// memory. Header offsets count from the start of the ELF image, so containerOffset is added to
// each before reading.
struct DWARF3File::ElfReader {
    struct Section {
        uint32_t name = 0;
        uint32_t type = 0;
        uint64_t flags = 0;
        uint64_t address = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        uint32_t link = 0;
        uint32_t info = 0;
        uint64_t alignment = 0;
        uint64_t entrySize = 0;
    };

    bool valid = false;
    int elfClass = 0; // 1: 32-bit, 2: 64-bit
    bool bigEndian = false;
    // Stays 0 for a plain ELF file; otherwise the position of the ELF image inside its container.
    uint64_t containerOffset = 0;
    std::unique_ptr<std::FILE, FileCloser> file;
    std::vector<unsigned char> memory; // the whole file with the load-into-memory option
    bool inMemory = false;
    // Set by a failed read and not cleared by a later good one, so a run of reads can be checked
    // once at its end.
    bool error = false;

    uint16_t type = 0;
    uint16_t machine = 0;
    uint32_t version = 0;
    uint64_t entry = 0;
    uint64_t programHeaderOffset = 0;
    uint64_t sectionHeaderOffset = 0;
    uint32_t flags = 0;
    uint16_t headerSize = 0;
    uint16_t programHeaderEntrySize = 0;
    uint16_t programHeaderCount = 0;
    uint16_t sectionHeaderEntrySize = 0;
    uint16_t sectionHeaderCount = 0;
    uint16_t sectionNameIndex = 0;

    bool readAt(uint64_t offset, void* out, size_t size) {
        if (inMemory) {
            // Comparing size with what is left after offset avoids the sum offset + size, which
            // could wrap and pass the test.
            if (offset > memory.size() || size > memory.size() - offset) {
                error = true;
                return false;
            }
            std::memcpy(out, memory.data() + offset, size);
            return true;
        }
        // off_t is signed, so larger offsets are refused before the cast. Seeking before each read
        // makes calls independent of the order they come in.
        if (file == nullptr || offset > static_cast<uint64_t>(INT64_MAX) ||
            fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0 ||
            std::fread(out, 1, size, file.get()) != size) {
            error = true;
            return false;
        }
        return true;
    }

    // Builds the number from its most significant byte down. Little-endian bytes 34 12 are taken
    // as 12, then 34, giving 0x1234; big-endian bytes 12 34 give the same. The width may be at
    // most 8.
    uint64_t value(const unsigned char* p, size_t width) const {
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) {
            const size_t at = bigEndian ? i : width - 1 - i;
            v = (v << 8) | p[at];
        }
        return v;
    }

    // Reads `width` bytes at `offset` as a number in the file's order.
    uint64_t number(uint64_t offset, size_t width) {
        unsigned char bytes[8] = {};
        if (!readAt(offset, bytes, width)) {
            // A stored 0 looks the same as a failed read; callers that care must look at error.
            return 0;
        }
        return value(bytes, width);
    }

    // Fills the header fields and sets valid at the very end, so a foreign or truncated file
    // leaves it false.
    void readHeader() {
        valid = false;
        error = false;
        bigEndian = true; // a container's offset is big-endian
        unsigned char ident[16] = {};
        if (!readAt(0, ident, sizeof(ident))) {
            return;
        }
        if (std::memcmp(ident, "SCE\0", 4) == 0) {
            containerOffset = number(16, 8);
            // number returns 0 on failure, so error is tested before the offset is used. The ELF
            // identification then replaces the container's bytes in ident.
            if (error || !readAt(containerOffset, ident, sizeof(ident))) {
                return;
            }
        }
        // The literal is split because "\x7FELF" would take the E as a further hex digit. Byte 4
        // is the word size class, and other values than 1 and 2 are refused since the field
        // offsets below depend on it.
        if (std::memcmp(ident,
                        "\x7F"
                        "ELF",
                        4) != 0 ||
            (ident[4] != 1 && ident[4] != 2)) {
            return;
        }
        elfClass = ident[4];
        // From here on numbers are read in the ELF image's own order, no longer in the
        // container's.
        bigEndian = ident[5] == 2;
        const size_t word = elfClass == 2 ? 8 : 4;
        uint64_t at = containerOffset + 16;
        type = static_cast<uint16_t>(number(at, 2));
        machine = static_cast<uint16_t>(number(at + 2, 2));
        version = static_cast<uint32_t>(number(at + 4, 4));
        at += 8;
        entry = number(at, word);
        programHeaderOffset = number(at + word, word);
        sectionHeaderOffset = number(at + 2 * word, word);
        // Three word-sized fields have been passed, so flags lies at 16 + 8 + 24 = 48 in a 64-bit
        // header and at 16 + 8 + 12 = 36 in a 32-bit one.
        at += 3 * word;
        flags = static_cast<uint32_t>(number(at, 4));
        headerSize = static_cast<uint16_t>(number(at + 4, 2));
        programHeaderEntrySize = static_cast<uint16_t>(number(at + 6, 2));
        programHeaderCount = static_cast<uint16_t>(number(at + 8, 2));
        sectionHeaderEntrySize = static_cast<uint16_t>(number(at + 10, 2));
        sectionHeaderCount = static_cast<uint16_t>(number(at + 12, 2));
        sectionNameIndex = static_cast<uint16_t>(number(at + 14, 2));
        valid = !error;
    }

    // Reads one section header by index. The index is not checked against the section count; that
    // is up to the caller.
    bool section(uint32_t index, Section& out) {
        const bool wide = elfClass == 2;
        const size_t needed = wide ? 64 : 40;
        // An entry may be larger than the known fields, and the declared size is used as the
        // stride, but a smaller one would make the fields run into the next entry.
        if (sectionHeaderEntrySize < needed) {
            return false;
        }
        unsigned char raw[64] = {};
        if (!readAt(sectionHeaderOffset + uint64_t(index) * sectionHeaderEntrySize + containerOffset, raw,
                    needed)) {
            return false;
        }
        const size_t word = wide ? 8 : 4;
        out.name = static_cast<uint32_t>(value(raw, 4));
        out.type = static_cast<uint32_t>(value(raw + 4, 4));
        size_t at = 8;
        out.flags = value(raw + at, word);
        out.address = value(raw + at + word, word);
        out.offset = value(raw + at + 2 * word, word);
        out.size = value(raw + at + 3 * word, word);
        // The four word-sized fields end here: link is at 8 + 32 = 40 in a 64-bit entry and at 8 +
        // 16 = 24 in a 32-bit one.
        at += 4 * word;
        out.link = static_cast<uint32_t>(value(raw + at, 4));
        out.info = static_cast<uint32_t>(value(raw + at + 4, 4));
        out.alignment = value(raw + at + 8, word);
        out.entrySize = value(raw + at + 8 + word, word);
        return true;
    }

    // Walks the section headers and compares each name in the name table with the wanted one. The
    // first match wins; out is left alone when nothing matches.
    bool findSection(const char* wanted, Section& out) {
        uint32_t names = sectionNameIndex;
        // 0xFFFF is ELF's mark that the index is kept in the link field of section 0. The other
        // reserved values, from 0xFF00 up, are refused.
        if (names == 0xFFFF) {
            Section first;
            if (!section(0, first)) {
                return false;
            }
            names = first.link;
        } else if (names > 0xFEFF) {
            return false;
        }
        Section table;
        if (names >= sectionHeaderCount || !section(names, table) || table.type == kSectionNoBits) {
            return false;
        }
        const size_t wantedLength = std::strlen(wanted);
        for (uint32_t index = 0; index < sectionHeaderCount; ++index) {
            Section candidate;
            if (!section(index, candidate)) {
                return false;
            }
            char name[kMaxSectionName] = {};
            // The terminating zero is compared too: for ".text" six bytes are read, so ".text.hot"
            // differs at the sixth and is not taken for it.
            const size_t compare = std::min(wantedLength + 1, sizeof(name));
            if (!readAt(table.offset + containerOffset + candidate.name, name, compare)) {
                error = false; // a name running past the end is not this one
                continue;
            }
            if (std::memcmp(name, wanted, compare) == 0) {
                out = candidate;
                return true;
            }
        }
        return false;
    }

    // Lowest address of a loaded segment; 0 without program headers.
    uint64_t lowestLoadAddress() {
        const bool wide = elfClass == 2;
        const size_t needed = wide ? 56 : 32;
        if (programHeaderEntrySize < needed) {
            return 0;
        }
        uint64_t lowest = UINT64_MAX;
        for (uint32_t index = 0; index < programHeaderCount; ++index) {
            unsigned char raw[56] = {};
            if (!readAt(programHeaderOffset + uint64_t(index) * programHeaderEntrySize + containerOffset, raw,
                        needed)) {
                return 0;
            }
            const uint32_t kind = static_cast<uint32_t>(value(raw, 4));
            // The virtual address sits at byte 16 of a 64-bit program header and at byte 8 of a
            // 32-bit one, because the 64-bit layout moves the flags forward.
            const uint64_t address = wide ? value(raw + 16, 8) : value(raw + 8, 4);
            if (kind == kSegmentLoad && address < lowest) {
                lowest = address;
            }
        }
        // UINT64_MAX still standing means no loadable segment was seen.
        return lowest == UINT64_MAX ? 0 : lowest;
    }
};

DWARF3File::DWARF3File(Vey::Allocator::ICoreAllocator* allocator)
    : mAllocator(allocator != nullptr ? allocator : VeyCallstack::GetAllocator()) {}

DWARF3File::~DWARF3File() = default;

// Null is ignored and the current allocator stays.
void DWARF3File::SetAllocator(Vey::Allocator::ICoreAllocator* allocator) {
    if (allocator != nullptr) {
        mAllocator = allocator;
    }
}

// Both options are read inside Init, so setting them later does not change a file already opened.
// Unknown options are ignored.
void DWARF3File::SetOption(int option, int value) {
    if (option == kOptionLoadIntoMemory) {
        mLoadIntoMemory = value != 0;
    } else if (option == kOptionNoModuleLookup) {
        mNoModuleLookup = value != 0;
    }
}

// The values are handed to the runner at each lookup, so a change takes effect with the next one.
void DWARF3File::SetToolTimeouts(int64_t responseSeconds, int64_t unilateralSeconds) {
    mResponseTimeout = responseSeconds;
    mUnilateralTimeout = unilateralSeconds;
}

bool DWARF3File::IsValidElf() const {
    return mReader != nullptr && mReader->valid;
}

// Returns true even when the file can't be opened or is no ELF file; IsValidElf tells whether the
// headers were read. A second call while open doesn't read the file again but repeats the module
// lookup if the base is still 0 or unknown.
bool DWARF3File::Init(const char* path, bool) {
    if (!mOpened && path != nullptr) {
        mPath = path;
        mReader = std::make_unique<ElfReader>();
        mReader->file.reset(std::fopen(mPath.c_str(), "rb"));
        bool readable = mReader->file != nullptr;
        if (readable && mLoadIntoMemory) {
            // Read whole; a short read leaves the headers unread.
            std::FILE* file = mReader->file.get();
            readable = std::fseek(file, 0, SEEK_END) == 0;
            const long size = readable ? std::ftell(file) : -1;
            readable = size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
            if (readable) {
                mReader->memory.resize(static_cast<size_t>(size));
                readable = std::fread(mReader->memory.data(), 1, mReader->memory.size(), file) ==
                           mReader->memory.size();
                mReader->inMemory = true;
            }
        }
        if (readable) {
            mReader->readHeader();
        }
        ElfReader::Section text;
        if (mReader->valid && mReader->findSection(".text", text)) {
            mCodeSize = text.size;
            if (mReader->type == kTypeSharedObject) {
                // Loaded anywhere: the base address is where its lowest segment landed.
                mRelocatable = true;
                mTextAddress = text.address;
                mLowestAddress = mReader->lowestLoadAddress();
                // A base set before Init is kept. An unknown one becomes 0, which still lets the
                // module lookup below replace it.
                if (mBaseAddress == kUnknownBaseAddress) {
                    mBaseAddress = 0;
                }
            } else if (text.address != 0 && mReader->type != kTypeConsoleRelocatable) {
                mRelocatable = false;
                // A program linked to a fixed address runs where its file says. The non-zero base
                // also keeps the module lookup below from running.
                mBaseAddress = text.address;
            } else {
                mRelocatable = true;
                if (mBaseAddress == kUnknownBaseAddress) {
                    mBaseAddress = 0;
                }
            }
        }
    }
    mOpened = true;
    // Finds the load address by matching the file name against the modules of this process. With
    // no match the base becomes unknown, which ToolAddress treats as 0.
    if ((mBaseAddress == 0 || mBaseAddress == kUnknownBaseAddress) && !mNoModuleLookup) {
        const uint64_t base = GetModuleBaseAddress(mPath.c_str());
        mBaseAddress = base != 0 ? base : kUnknownBaseAddress;
    }
    return true;
}

// Drops the reader but keeps the path, the base and the .text range. Init may be called again
// afterwards.
bool DWARF3File::Shutdown() {
    if (mOpened) {
        mReader.reset();
        mOpened = false;
    }
    return true;
}

// Example: .text at 0x401000, lowest segment at 0x400000, loaded at base B. The code then starts
// at B + 0x1000, and the address B + 0x1234 becomes 0x401234, the number the tool knows from the
// file.
uint64_t DWARF3File::ToolAddress(uint64_t address) const {
    const uint64_t base = mBaseAddress == kUnknownBaseAddress ? 0 : mBaseAddress;
    if (!mRelocatable) {
        return address;
    }
    // The image's own addresses: the process address less where the image was loaded.
    const uint64_t start = base + (mTextAddress - mLowestAddress);
    // The first test keeps the subtraction from wrapping. Addresses outside .text are passed on
    // unchanged.
    if (address >= start && address - start < mCodeSize) {
        return address - base + mLowestAddress;
    }
    return address;
}

// The tool gets the path itself for a plain ELF file. For a container, the ELF part is copied into
// the tools folder and that copy is named instead; without a tools folder the original path is
// used.
std::string DWARF3File::SymbolFileForTool() {
    const bool container = (mReader != nullptr && mReader->containerOffset != 0) ||
                           endsWith(mPath, ".self") || endsWith(mPath, ".sprx");
    if (!container) {
        return mPath;
    }
    std::string folder;
    if (!GetToolsFolder(folder)) {
        return mPath;
    }
    const size_t slash = mPath.find_last_of("/\\");
    std::string name = slash == std::string::npos ? mPath : mPath.substr(slash + 1);
    // Both container extensions are five characters long: "game.self" becomes "game.elf".
    name = (name.size() > 5 ? name.substr(0, name.size() - 5) : name) + ".elf";
    const std::string extracted = folder + name;
    const int64_t written = Vey::IO::File::GetTime(extracted.c_str(), Vey::IO::File::kTimeTypeLastWrite);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // A copy younger than the limit is used again, which spares copying the file for each address
    // looked up.
    if (written == 0 || now - written > kExtractedCopyMaxAge) {
        unsigned char header[24] = {};
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(mPath.c_str(), "rb"));
        if (file != nullptr && std::fread(header, 1, sizeof(header), file.get()) == sizeof(header)) {
            uint64_t offset = 0;
            // Bytes 16 to 23 hold the ELF image's position, most significant byte first, the same
            // field readHeader uses.
            for (int i = 16; i < 24; ++i) {
                offset = (offset << 8) | header[i];
            }
            // A failed copy leaves no usable file; the tool then finds nothing in it.
            (void)CopyFileTail(mPath.c_str(), offset, extracted.c_str());
        }
    }
    return extracted;
}

bool DWARF3File::HasGnuErrorText(const std::string& output) {
    for (const char* text : {"File format not recognized", ": Bad value", "error: ", "Error: "}) {
        if (output.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Expects the function name on the first line and "file:line" on the second. Texts are stored even
// when the tool answered with question marks; just the returned bits tell which are usable.
int DWARF3File::ParseGnuOutput(std::string output, AddressRepText texts[4], int integers[4]) {
    // Turns "\/" into "\" by removing the slash; the search resumes after the kept backslash.
    for (size_t at = output.find("\\/"); at != std::string::npos; at = output.find("\\/", at + 1)) {
        output.erase(at + 1, 1);
    }
    // A dot before the function name is dropped: ".main" becomes "main".
    if (!output.empty() && output[0] == '.') {
        output.erase(0, 1);
    }
    auto nextLine = [&output](size_t& at) {
        const size_t end = output.find_first_of("\r\n", at);
        std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? output.size() : end;
        // Skipping the whole run of line-end characters makes "\r\n" count as one line end.
        while (at < output.size() && (output[at] == '\r' || output[at] == '\n')) {
            ++at;
        }
        return line;
    };
    size_t at = 0;
    int delivered = 0;
    const std::string function = nextLine(at);
    texts[1] = function;
    integers[1] = 0;
    if (!function.empty() && function[0] != '?') {
        delivered |= AddressRepFunction;
    }
    const std::string fileLine = nextLine(at);
    // The last colon is the one before the line number, so "C:\src\a.cpp:17" splits into
    // "C:\src\a.cpp" and 17. Without a colon the whole line is the file name and the number is 0.
    const size_t colon = fileLine.rfind(':');
    texts[0] = fileLine.substr(0, colon);
    integers[0] =
        colon == std::string::npos ? 0 : Vey::StdC::StrtoI32(fileLine.c_str() + colon + 1, nullptr, 10);
    if (!texts[0].empty() && texts[0][0] != '?') {
        delivered |= AddressRepFileLine;
    }
    return delivered;
}

bool DWARF3File::HasConsoleKitErrorText(const std::string& output) {
    return output.find("Invalid user input") != std::string::npos ||
           output.find("ERROR: ") != std::string::npos;
}

// Expects five labelled lines in fixed order: address, folder, file, line number, function. The
// value is taken after a colon and the label itself is not checked.
int DWARF3File::ParseConsoleKitOutput(std::string output, AddressRepText texts[4], int integers[4]) {
    for (size_t at = output.find("\\/"); at != std::string::npos; at = output.find("\\/", at + 1)) {
        output.erase(at + 1, 1);
    }
    // Has to follow the loop above: done first, it would turn "\/" into two backslashes.
    for (char& c : output) {
        c = c == '/' ? '\\' : c;
    }
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size() && lines.size() < 5) {
        const size_t end = output.find_first_of("\r\n", at);
        lines.push_back(output.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // When nothing but line ends remains, this yields npos, which is past the size and ends
        // the loop.
        at = end == std::string::npos ? output.size() : output.find_first_not_of("\r\n", end);
    }
    // Pads short output with empty lines so the fixed indexes below stay in range; an empty line
    // has no colon and delivers nothing.
    lines.resize(5);
    // The value after the first (or the last) colon, trimmed; `found` tells whether there was one.
    auto value = [](const std::string& line, bool last, bool& found) {
        const size_t colon = last ? line.rfind(':') : line.find(':');
        found = colon != std::string::npos;
        if (!found) {
            return std::string();
        }
        const size_t begin = line.find_first_not_of(" \t", colon + 1);
        if (begin == std::string::npos) {
            return std::string();
        }
        return line.substr(begin, line.find_last_not_of(" \t") - begin + 1);
    };
    int delivered = 0;
    bool found = false;
    texts[3] = value(lines[0], true, found);
    integers[3] = Vey::StdC::StrtoI32(texts[3].c_str(), nullptr, 16);
    if (!texts[3].empty()) {
        delivered |= AddressRepAddress;
    }
    // The first colon ends the label here, since a folder such as "C:\src" holds one of its own.
    const std::string folder = value(lines[1], false, found);
    const std::string file = value(lines[2], true, found);
    // found now speaks of the file line, as each call of value overwrites it.
    texts[0] = found ? folder + "\\" + file : std::string();
    const std::string lineText = value(lines[3], true, found);
    integers[0] = Vey::StdC::StrtoI32(lineText.c_str(), nullptr, 10);
    if (!texts[0].empty() && integers[0] != 0) {
        delivered |= AddressRepFileLine;
    }
    // Splitting at the first colon keeps names such as "A::b" whole.
    texts[1] = value(lines[4], false, found);
    integers[1] = 0;
    if (!texts[1].empty()) {
        delivered |= AddressRepFunction;
    }
    texts[2].clear();
    integers[2] = 0;
    return delivered;
}

bool DWARF3File::ConsoleKitForm() {
    const char* sdk = std::getenv("SCE_ORBIS_SDK_DIR");
    return sdk != nullptr && *sdk != 0;
}

// The order is the order of trial. A tool whose root variable is unset or empty gives an empty
// entry, which runTools skips.
std::vector<std::string> DWARF3File::toolsFromEnvironment() const {
    auto underRoot = [](const char* variable, const char* tool) {
        const char* root = std::getenv(variable);
        if (root == nullptr || *root == 0) {
            return std::string();
        }
        std::string path = root;
        if (path.back() != '/') {
            path += '/';
        }
        return path + tool;
    };
    return {underRoot("SCE_ORBIS_SDK_DIR", "host_tools/bin/orbis-bin"), "/usr/bin/addr2line",
            underRoot("SCE_PS3_ROOT", "host-win32/spu/bin/spu-lv2-addr2line"),
            underRoot("SCE_PS3_ROOT", "host-win32/ppu/bin/ppu-lv2-addr2line")};
}

// Returns the bits of the first tool whose output holds no error text, or 0 when no tool gave an
// answer.
int DWARF3File::runTools(uint64_t toolAddress, AddressRepText texts[4], int integers[4]) {
    const std::string symbolFile = SymbolFileForTool();
    char address[32];
    // Pads to 8 or 16 digits: 0x401234 is written as 0x00401234, and 0x7f0012345678 as
    // 0x00007f0012345678.
    std::snprintf(address, sizeof(address), toolAddress <= 0xFFFFFFFFu ? "0x%08" PRIx64 : "0x%016" PRIx64,
                  toolAddress);
    const bool consoleKit = ConsoleKitForm();
    Win32Runner runner;
    runner.SetResponseTimeout(mResponseTimeout);
    runner.SetUnilateralTimeout(mUnilateralTimeout);
    runner.SetOutputLimit(kOutputLimit, kOutputLimit / 4);
    for (const std::string& tool : mToolsGiven ? mTools : toolsFromEnvironment()) {
        if (tool.empty() || !Vey::IO::File::Exists(tool.c_str())) {
            continue;
        }
        runner.Reset();
        runner.SetProgram(tool);
        // Separate arguments: the path reaches the tool as it is, whatever it holds.
        if (consoleKit) {
            runner.SetArguments({"-i", symbolFile, "-a2l", address});
        } else {
            // -f asks for the function name as well, printed on the line before file and line, as
            // ParseGnuOutput expects.
            runner.SetArguments({"-f", "-e", symbolFile, address});
        }
        (void)runner.Run();
        const bool cut = runner.OutputWasCut();
        const std::string output = runner.TakeOutput();
        // Error text is looked at before the run state, so a tool that rejects the file lets the
        // next one try, while a timeout or cut output without such text ends the search.
        if (consoleKit ? HasConsoleKitErrorText(output) : HasGnuErrorText(output)) {
            continue;
        }
        if (cut || runner.GetRunState() != RunState::kRunning) {
            return 0; // timed out, crashed or talked too much: no usable answer
        }
        return consoleKit ? ParseConsoleKitOutput(output, texts, integers)
                          : ParseGnuOutput(output, texts, integers);
    }
    return 0;
}

int DWARF3File::GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) {
    if (!mOpened || (types & (AddressRepFileLine | AddressRepFunction)) == 0) {
        return 0;
    }
    // The parsers fill in whatever the tool printed. Masking keeps the result to what was asked:
    // with types 1 and both function and file found, 3 & 1 returns 1, though texts[1] has been
    // written too.
    return runTools(ToolAddress(address), texts, integers) & types;
}

} // namespace Vey::Callstack
