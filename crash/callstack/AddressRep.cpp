/*
 * Turns a code address into a source file and line, a function name, source text or a hexadecimal
 * string. AddressRepCache answers from one entry per address and asks its AddressRepLookupSet for
 * what is missing; the set asks its symbol databases in order and looks for symbol files itself
 * when it has none. Requests and results are bit masks, and the text and integer arrays share
 * their index: 0 for file and line, 1 for the function, 2 for source text, 3 for the address.
 */
#include "crash/callstack/AddressRep.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <mutex>

#include <llvm/Demangle/Demangle.h>
#include <vector>

#include "base/io/File.h"
#include "base/io/Path.h"
#include "crash/callstack/Callstack.h"
#include "crash/callstack/DWARF3File.h"
#include "crash/callstack/MapFile.h"

namespace Vey::Callstack {

namespace {

// The undecorator is used from one thread at a time.
std::mutex gUndecorateMutex;

// The casts matter because tolower is undefined for negative char values.
bool equalsIgnoreCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    // True only when both strings ended together: for "abc" and "abcd" this compares the
    // terminator with 'd'.
    return *a == *b;
}

bool hasExtension(const char* path, const char* extension) {
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    // A dot before the last slash belongs to a directory, so "/a.b/lib" has no extension. The
    // extension argument includes its dot.
    if (dot == nullptr || (slash != nullptr && dot < slash)) {
        return false;
    }
    return equalsIgnoreCase(dot, extension);
}

// Searches by length because the data is raw file content, where strstr would stop at the first
// zero byte. Writing the bound as i + n keeps it from wrapping when the needle is longer than the
// data.
bool contains(const char* haystack, size_t length, const char* needle) {
    const size_t n = std::strlen(needle);
    for (size_t i = 0; i + n <= length; ++i) {
        if (std::memcmp(haystack + i, needle, n) == 0) {
            return true;
        }
    }
    return false;
}

// The first byte is the most significant: 0, 0, 0, 0, 0, 0, 1, 0 gives 256.
uint64_t readBigEndian64(const unsigned char* p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Replaces the extension of path (or appends one) and returns the result.
std::string withExtension(const std::string& path, const char* extension) {
    const char* begin = path.c_str();
    const char* current = Vey::IO::Path::GetFileExtension(begin, begin + path.size());
    size_t keep = path.size();
    // Only a result that points at a dot is cut off: "/lib/libc.so" becomes "/lib/libc.map", while
    // "/bin/app" just gets ".map" appended.
    if (current != nullptr && *current == '.') {
        keep = static_cast<size_t>(current - begin);
    }
    return path.substr(0, keep) + extension;
}

} // namespace

// Judges by the first 4095 bytes, and for PDB and map files by the extension too. A path that is
// null, cannot be opened or gives no bytes yields kSymbolFileTypeNone.
SymbolFileType GetSymbolFileType(const char* path) {
    if (path == nullptr) {
        return kSymbolFileTypeNone;
    }
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return kSymbolFileTypeNone;
    }
    // Zero filled, so the fixed-length comparisons below read defined bytes even when the file is
    // shorter than a signature.
    unsigned char buffer[4096] = {};
    size_t got = std::fread(buffer, 1, 4095, file);
    if (got == 0) {
        std::fclose(file);
        return kSymbolFileTypeNone;
    }
    // This header holds at bytes 16 to 23 the offset of the wrapped image, hence the minimum of
    // 24. The type is then judged from the bytes at that offset.
    if (got >= 24 && std::memcmp(buffer, "SCE\0", 4) == 0) {
        const uint64_t offset = readBigEndian64(buffer + 16);
        // Cleared so that a failed seek leaves nothing of the outer header to be tested as
        // content.
        std::memset(buffer, 0, sizeof(buffer));
        got = 0;
        // fseek takes a long, so a larger offset is rejected before the cast could change it.
        if (offset <= static_cast<uint64_t>(LONG_MAX) &&
            std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0) {
            got = std::fread(buffer, 1, 4095, file);
        }
    }
    std::fclose(file);
    // Tested before the extension, so an ELF image counts as one under any name. The literal is in
    // two pieces because a hex escape would take the E that follows as another digit.
    if (std::memcmp(buffer,
                    "\x7F"
                    "ELF",
                    4) == 0) {
        return kSymbolFileTypeELF;
    }
    if (!hasExtension(path, ".map") && !hasExtension(path, ".txt")) {
        if (hasExtension(path, ".pdb")) {
            if (std::memcmp(buffer, "Microsoft C/C++ MSF 7.00", 24) == 0) {
                return kSymbolFileTypePDB7;
            }
            if (std::memcmp(buffer, "Microsoft C/C++ MSF 8.00", 24) == 0) {
                return kSymbolFileTypePDB8;
            }
        }
        return kSymbolFileTypeNone;
    }
    const char* text = reinterpret_cast<const char*>(buffer);
    if (contains(text, got, "Timestamp is")) {
        return kSymbolFileTypeMapMSVC;
    }
    if (contains(text, got, "Address  Size     Align Out     In      File    Symbol")) {
        return kSymbolFileTypeMapSN;
    }
    if (contains(text, got, "# Path:") && contains(text, got, "# Arch:")) {
        return kSymbolFileTypeMapApple;
    }
    // A .map or .txt file with none of the markers above is taken for a GCC map, whatever it
    // contains.
    return kSymbolFileTypeMapGCC;
}

// Returns the length written without the terminator, and cuts the text to fit: ten characters into
// a capacity of 8 give 7. Modes 2 to 4 decode Itanium names, mode 1 Microsoft names, any other
// mode copies. The output is cleared before the name is read, so the two must not overlap.
size_t DemangleSymbolName(const char* name, char* output, size_t capacity, int mode) {
    if (output == nullptr || capacity == 0) {
        return 0;
    }
    output[0] = '\0';
    if (name == nullptr) {
        return 0;
    }
    auto copy = [&](const char* text) {
        size_t length = std::strlen(text);
        if (length >= capacity) {
            length = capacity - 1;
        }
        std::memcpy(output, text, length);
        output[length] = '\0';
        return length;
    };
    if (mode == 2 || mode == 3 || mode == 4) {
        // Some symbol tables put an extra underscore in front; the demangler expects "_Z", so
        // "__Z3foov" is passed as "_Z3foov".
        const char* mangled = std::strncmp(name, "__Z", 3) == 0 ? name + 1 : name;
        int status = -1;
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
        // A name that cannot be decoded is delivered as it came, unlike in mode 1. The demangler
        // allocates its result with malloc, hence the free deleter.
        return copy(status == 0 && demangled ? demangled.get() : name);
    }
    if (mode == 1) {
        // At most 2047 characters of the name are considered.
        std::string decorated(name, strnlen(name, 2047));
        // With one of these prefixes the decorated name sits between the first '?' and a '~':
        // "MY_1?f@@YAXXZ~2" is reduced to "?f@@YAXXZ".
        if (decorated.rfind("MY_", 0) == 0 || decorated.rfind("LSI", 0) == 0) {
            size_t at = decorated.find('?');
            const size_t atSign = decorated.find("@?");
            if (atSign != std::string::npos && (at == std::string::npos || atSign < at)) {
                at = atSign + 1;
            }
            if (at != std::string::npos) {
                decorated.erase(0, at);
            }
            const size_t tilde = decorated.find('~');
            if (tilde != std::string::npos) {
                decorated.erase(tilde);
            }
        }
        if (decorated.empty() || decorated[0] != '?') {
            return copy(decorated.c_str()); // not decorated: already readable
        }
        std::lock_guard<std::mutex> lock(gUndecorateMutex);
        int status = -1;
        std::unique_ptr<char, decltype(&std::free)> readable(
            llvm::microsoftDemangle(
                decorated.c_str(), nullptr, nullptr, nullptr, &status,
                llvm::MSDemangleFlags(llvm::MSDF_NoAccessSpecifier | llvm::MSDF_NoMemberType)),
            &std::free);
        // The output is still the empty string set at the start, so the caller sees no text and
        // length 0.
        if (status != 0 || !readable) {
            return 0;
        }
        return copy(readable.get());
    }
    return copy(name);
}

// ----- AddressRepLookupSet -----

AddressRepLookupSet::AddressRepLookupSet(Vey::Allocator::ICoreAllocator* allocator)
    : mAllocator(allocator != nullptr ? allocator : VeyCallstack::GetAllocator()) {}

// Shutdown runs on every database before the first one is destroyed.
AddressRepLookupSet::~AddressRepLookupSet() {
    for (const auto& database : mDatabases) {
        database->Shutdown();
    }
    mDatabases.clear();
}

// Paths that differ only in case count as the same file. The set keeps ownership of the database
// it returns.
IAddressRepLookup* AddressRepLookupSet::FindSymbolFile(const char* path) const {
    if (path == nullptr) {
        return nullptr;
    }
    for (const auto& database : mDatabases) {
        if (equalsIgnoreCase(database->GetDatabasePath(), path)) {
            return database.get();
        }
    }
    return nullptr;
}

// Takes the database as it is, without Init, base address or a check for a duplicate path; those
// are up to the caller. Null is ignored.
void AddressRepLookupSet::AddDatabase(std::unique_ptr<IAddressRepLookup> database) {
    if (database != nullptr) {
        mDatabases.push_back(std::move(database));
    }
}

// Registers a symbol file, or moves the one already registered under that path to the new base.
// Added at 0x1000 and again at 0x2000, the second call returns true with found set and sameBase
// clear; a third at 0x2000 sets both.
bool AddressRepLookupSet::AddSymbolFile(const char* path, uint64_t baseAddress, bool delayLoad,
                                        Vey::Allocator::ICoreAllocator* allocator, bool* found,
                                        bool* sameBase) {
    if (found != nullptr) {
        *found = false;
    }
    if (sameBase != nullptr) {
        *sameBase = false;
    }
    if (path == nullptr) {
        return false;
    }
    if (IAddressRepLookup* existing = FindSymbolFile(path)) {
        const uint64_t current = existing->GetBaseAddress();
        // Two unknown bases are not called the same, because nothing shows that they agree.
        const bool same = current == baseAddress && current != kUnknownBaseAddress;
        if (!same) {
            existing->SetBaseAddress(baseAddress);
        }
        if (found != nullptr) {
            *found = true;
        }
        if (sameBase != nullptr) {
            *sameBase = same;
        }
        return true;
    }
    if (allocator == nullptr) {
        allocator = mAllocator;
    }
    std::unique_ptr<IAddressRepLookup> database;
    switch (GetSymbolFileType(path)) {
    case kSymbolFileTypePDB7:
    case kSymbolFileTypePDB8:
        database = std::make_unique<PDBFileMS>();
        break;
    case kSymbolFileTypeELF:
        database = std::make_unique<DWARF3File>();
        break;
    case kSymbolFileTypeMapMSVC:
        database = std::make_unique<MapFileMSVC>(allocator);
        break;
    case kSymbolFileTypeMapGCC:
        database = std::make_unique<MapFileGCC3>(allocator);
        break;
    case kSymbolFileTypeMapSN:
        database = std::make_unique<MapFileSN>(allocator);
        break;
    case kSymbolFileTypeMapApple:
        database = std::make_unique<MapFileApple>(allocator);
        break;
    default:
        return false;
    }
    database->SetBaseAddress(baseAddress);
    database->SetAllocator(allocator);
    // A file that fails here is dropped, which leaves the set as it was, so the same path can be
    // tried again later.
    if (!database->Init(path, delayLoad)) {
        database->Shutdown();
        return false;
    }
    mDatabases.push_back(std::move(database));
    return true;
}

void AddressRepLookupSet::DiscoverSymbolFiles() {
    // Set before the search, so a search that finds nothing is not repeated for each address.
    mDiscoveryDone = true;
    const size_t count = EnumerateModules(nullptr, 0);
    std::vector<ModuleRecord> modules;
    // The first call only counts and the second fills the records; the list is then fitted to what
    // the second returned. With no modules or more than 511 the list stays empty, and only the
    // program's own symbol files are considered below.
    if (count >= 1 && count <= 511) {
        modules.resize(count);
        modules.resize(EnumerateModules(modules.data(), count));
    }
    auto consider = [this](const std::string& path, uint64_t base) {
        // Skips paths of 260 characters or more and files already registered. The result is
        // ignored because one unusable file should not stop the search.
        if (path.size() < 260 && FindSymbolFile(path.c_str()) == nullptr &&
            Vey::IO::File::Exists(path.c_str())) {
            (void)AddSymbolFile(path.c_str(), base, true, mAllocator, nullptr, nullptr);
        }
    };
    // A loaded image is read in-process: resolving the frames of a crashing process must not
    // start a program per frame.
    auto considerImage = [this](const std::string& path, uint64_t base) {
        if (path.size() < 260 && FindSymbolFile(path.c_str()) == nullptr &&
            GetSymbolFileType(path.c_str()) == kSymbolFileTypeELF) {
            auto database = std::make_unique<ElfDebugInfo>();
            database->SetBaseAddress(base);
            database->SetAllocator(mAllocator);
            if (database->Init(path.c_str(), true)) {
                mDatabases.push_back(std::move(database));
            }
        }
    };
    for (const ModuleRecord& module : modules) {
        const std::string path = module.path;
        if (path.empty() || path[0] != '/') {
            continue; // the kernel's shared page and other unnamed images
        }
        // The order decides who is asked first: the files beside a module come before the module's
        // own image, and GetAddressRep stops at the first database that gives a file and line.
        consider(withExtension(path, ".pdb"), module.base);
        consider(withExtension(path, ".map"), module.base);
        // ELF images carry their own debug information.
        considerImage(path, module.base);
    }
    char self[kModulePathCapacity] = {};
    GetModuleFromAddress(reinterpret_cast<const void*>(&GetSymbolFileType), self, sizeof(self));
    if (self[0] != '\0') {
        // Comes after the module list on purpose: if this module was in it, its symbol file is
        // already registered and keeps its known base instead of the unknown one.
        consider(withExtension(self, ".map"), kUnknownBaseAddress);
        consider(withExtension(self, ".pdb"), kUnknownBaseAddress);
    }
}

// Returns the bits that were delivered, which can include file and line when only source was asked
// for, since source text is found through them.
int AddressRepLookupSet::GetAddressRep(int types, uint64_t address, AddressRepText texts[4],
                                       int integers[4]) {
    if ((types & AddressRepSource) != 0) {
        types |= AddressRepFileLine;
    }
    int delivered = 0;
    const int asked = types & ~(AddressRepSource | AddressRepAddress);
    // Formatting an address needs no symbol file.
    if (asked != 0 && mDatabases.empty() && mDiscoveryEnabled && !mDiscoveryDone) {
        DiscoverSymbolFiles();
    }
    if (asked != 0) {
        // Results add up across databases, so a function name may come from one and the file and
        // line from a later one. File and line end the search.
        for (const auto& database : mDatabases) {
            const int got = database->GetAddressRep(asked, address, texts, integers);
            delivered |= got;
            if ((got & AddressRepFileLine) != 0) {
                break;
            }
        }
    }
    if ((types & AddressRepAddress) != 0) {
        char buffer[32];
        // Eight digits up to 0xFFFFFFFF and sixteen above: 0x1234 gives "0x00001234", 0x100000000
        // gives "0x0000000100000000". The longest text needs 19 bytes with its terminator.
        std::snprintf(buffer, sizeof(buffer), address > 0xFFFFFFFFull ? "0x%016llx" : "0x%08llx",
                      static_cast<unsigned long long>(address));
        texts[3] = buffer;
        delivered |= AddressRepAddress;
    }
    if ((types & AddressRepSource) != 0 && !texts[0].empty()) {
        if (getSourceLines(texts, integers)) {
            delivered |= AddressRepSource;
        }
    }
    return delivered;
}

// Appends the lines around integers[0] of the file named in texts[0] to texts[2]. Returns false,
// and counts a failure, when there is nothing to show.
bool AddressRepLookupSet::getSourceLines(AddressRepText texts[4], int integers[4]) {
    auto fail = [this]() {
        ++mFailedSourceLookups;
        return false;
    };
    // After 64 failures source lookups give up without touching the disk, which bounds the time
    // spent on sources that are not on this machine.
    if (mFailedSourceLookups >= 64) {
        return fail();
    }
    if (texts[0].size() >= 260 || !Vey::IO::File::Exists(texts[0].c_str())) {
        return fail();
    }
    FILE* file = std::fopen(texts[0].c_str(), "rb");
    if (file == nullptr) {
        return fail();
    }
    std::string content;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        content.append(chunk, got);
    }
    std::fclose(file);
    const long line = integers[0];
    const long half = mSourceContextLines / 2;
    std::string out;
    long number = 1;
    size_t pos = 0;
    while (pos <= content.size() && number <= line + half) {
        size_t end = pos;
        while (end < content.size() && content[end] != '\r' && content[end] != '\n') {
            ++end;
        }
        // Reached with an empty file, which has no lines at all.
        if (end == content.size() && pos == content.size()) {
            break;
        }
        if (number >= line - half) {
            // Both markers are five characters wide, so the source text stays aligned.
            out += number == line ? "> => " : ">    ";
            out.append(content, pos, end - pos);
            out += "\r\n";
        }
        if (end < content.size()) {
            const char first = content[end];
            ++end;
            // A carriage return and a line feed in either order are one line end; two equal
            // characters are two, so empty lines keep their numbers.
            if (end < content.size() && (content[end] == '\r' || content[end] == '\n') &&
                content[end] != first) {
                ++end;
            }
        }
        pos = end;
        ++number;
        // A line end at the very end of the file does not start another line.
        if (pos == content.size()) {
            break;
        }
    }
    if (out.empty()) {
        return fail();
    }
    texts[2] += out;
    integers[2] = 0;
    return true;
}

// ----- AddressRepCache -----

AddressRepCache::AddressRepCache(Vey::Allocator::ICoreAllocator* allocator)
    : mAllocator(allocator != nullptr ? allocator : VeyCallstack::GetAllocator()), mSet(mAllocator) {}

AddressRepCache::~AddressRepCache() = default;

void AddressRepCache::SetAllocator(Vey::Allocator::ICoreAllocator* allocator) {
    mAllocator = allocator;
    mSet.SetAllocator(allocator);
}

int AddressRepCache::GetCachedAddressRep(int types, uint64_t address, const char* texts[4], int integers[4],
                                         bool lookupAllowed) {
    // Creates an empty entry for an address not seen before, even when lookups are not allowed.
    Entry& entry = mEntries[address];
    const uint32_t stored = entry.packed & 0xF;
    // Looks up only if some requested type is neither stored nor settled: asked for 3 with 1
    // stored, bit 2 is left and triggers it, unless 2 is settled. A lookup that finds nothing
    // settles nothing here, so the next call tries again.
    if (lookupAllowed && (types & ~static_cast<int>(stored | entry.settled) & 0xF) != 0) {
        AddressRepText fresh[4];
        int freshIntegers[4] = {0, 0, 0, 0};
        mSet.GetAddressRep(types, address, fresh, freshIntegers);
        for (int i = 0; i < kAddressRepTypeCount; ++i) {
            const int bit = 1 << i;
            // A stored text may already be in a caller's hands: it is never replaced.
            if ((types & bit) == 0 || (stored & static_cast<uint32_t>(bit)) != 0 || fresh[i].empty()) {
                continue;
            }
            entry.texts[i] = fresh[i];
            entry.packed |= static_cast<uint32_t>(bit);
            if (bit == AddressRepFunction) {
                // The old field is cleared before the new value goes in. Values wrap to fit 12
                // bits: 5000 is kept as 904.
                entry.packed =
                    (entry.packed & ~0xFFF0u) | ((static_cast<uint32_t>(freshIntegers[1]) % 4096u) << 4);
            } else if (bit == AddressRepFileLine) {
                // Line numbers wrap to fit 16 bits: 70000 is kept as 4464.
                entry.packed =
                    (entry.packed & 0xFFFFu) | ((static_cast<uint32_t>(freshIntegers[0]) % 65536u) << 16);
            }
        }
    }
    int delivered = 0;
    for (int i = 0; i < kAddressRepTypeCount; ++i) {
        const int bit = 1 << i;
        // All four slots are overwritten, so a type that was not asked for or not found comes back
        // as null and 0.
        texts[i] = nullptr;
        integers[i] = 0;
        if ((types & bit) != 0 && (entry.packed & static_cast<uint32_t>(bit)) != 0 &&
            !entry.texts[i].empty()) {
            texts[i] = entry.texts[i].c_str();
            delivered |= bit;
            if (bit == AddressRepFileLine) {
                integers[i] = static_cast<int>(entry.packed >> 16);
            } else if (bit == AddressRepFunction) {
                integers[i] = static_cast<int>((entry.packed >> 4) & 0xFFF);
            }
        }
    }
    return delivered;
}

// Records the outcome of a lookup made by the caller: types is what was asked, found what was
// delivered.
void AddressRepCache::StoreAddressRep(uint64_t address, int types, const AddressRepText texts[4],
                                      const int integers[4], int found) {
    Entry& entry = mEntries[address];
    // Types that were asked for are settled even if not found. After types 3 with found 1, a later
    // request for 3 does no lookup and delivers only 1.
    entry.settled |= static_cast<uint32_t>(types) & 0xF;
    for (int i = 0; i < kAddressRepTypeCount; ++i) {
        const int bit = 1 << i;
        // The first text stored for a type stays; later ones are ignored together with their
        // integer.
        if ((found & types & bit) == 0 || (entry.packed & static_cast<uint32_t>(bit)) != 0 ||
            texts[i].empty()) {
            continue;
        }
        entry.texts[i] = texts[i];
        entry.packed |= static_cast<uint32_t>(bit);
        if (bit == AddressRepFunction) {
            entry.packed = (entry.packed & ~0xFFF0u) | ((static_cast<uint32_t>(integers[1]) % 4096u) << 4);
        } else if (bit == AddressRepFileLine) {
            entry.packed = (entry.packed & 0xFFFFu) | ((static_cast<uint32_t>(integers[0]) % 65536u) << 16);
        }
    }
}

int AddressRepCache::GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) {
    const char* found[4];
    int delivered = GetCachedAddressRep(types, address, found, integers, mLookupsAllowed);
    // Texts that were not found keep what the caller passed in, while their integers have already
    // been set to 0.
    for (int i = 0; i < kAddressRepTypeCount; ++i) {
        if (found[i] != nullptr) {
            texts[i] = found[i];
        }
    }
    // With lookups off the set is not asked, so the address is formatted here from its value
    // alone. The text goes to the caller and is not stored in the entry.
    if (!mLookupsAllowed && (types & AddressRepAddress) != 0 && (delivered & AddressRepAddress) == 0) {
        char buffer[32];
        std::snprintf(buffer, sizeof(buffer), address > 0xFFFFFFFFull ? "0x%016llx" : "0x%08llx",
                      static_cast<unsigned long long>(address));
        texts[3] = buffer;
        delivered |= AddressRepAddress;
    }
    return delivered;
}

} // namespace Vey::Callstack
