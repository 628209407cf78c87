#pragma once

// Symbol databases over the text map files linkers write next to a program: address to function
// name and offset.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/allocator/StackAllocator.h"
#include "crash/callstack/AddressRep.h"

namespace Vey::Callstack {

enum MapFileOption : int {
    kMapFileOptionLazyIndex = 3,
    kMapFileOptionReadBufferSize = 4,
    kMapFileOptionNoModuleLookup = 5,
};

// The empty function whose own address, found again in a map, gives the program's load address.
extern "C" void VeyCallstackBookmarkFunction();

// The readers that keep their symbols as (address, name) pairs sorted by address, names in a
// stack allocator.
class MapFileSorted : public IAddressRepLookup {
public:
    explicit MapFileSorted(Vey::Allocator::ICoreAllocator* allocator);
    ~MapFileSorted() override;
    MapFileSorted(const MapFileSorted&) = delete;
    MapFileSorted& operator=(const MapFileSorted&) = delete;

    void SetAllocator(Vey::Allocator::ICoreAllocator* allocator) override;
    [[nodiscard]] bool Init(const char* path, bool delayLoad) override;
    bool Shutdown() override;
    void SetOption(int option, int value) override;
    void SetBaseAddress(uint64_t base) override { mBaseAddress = base; }
    uint64_t GetBaseAddress() const override { return mBaseAddress; }
    const char* GetDatabasePath() const override { return mPath.c_str(); }
    int GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) override;

    size_t GetSymbolCount() const { return mSymbols.size(); }

    static constexpr size_t kLineCapacity = 512;
    // Reads one line (cut to capacity - 1 characters, end of line removed); false at the end.
    // Shared by every map-file reader.
    static bool ReadLine(std::FILE* file, char* line, size_t capacity = kLineCapacity);

protected:
    static constexpr size_t kNameLimit = 255;

    // Reads the file into mSymbols.
    virtual void LoadSymbols(std::FILE* file) = 0;
    // Opens, reads and closes the file, then finds the base address.
    virtual void Load();

    // The hexadecimal number at the start of `line` and the text after it.
    static uint64_t LeadingAddress(const char* line, const char** after);
    void AddSymbol(uint64_t address, const char* name);
    void ApplyBookmark();
    // Opens the file with a read buffer of the configured size; null when it cannot be opened.
    std::FILE* OpenFile(std::vector<char>& buffer) const;
    // The pair with the largest address not above key, or null.
    const std::pair<uint64_t, const char*>* FindSymbol(uint64_t key) const;

    std::vector<std::pair<uint64_t, const char*>> mSymbols;
    size_t mReserve = 8192;
    bool mLoaded = false;
    bool mNoModuleLookup = false;
    std::string mPath;
    uint64_t mBaseAddress = kUnknownBaseAddress;
    uint32_t mReadBufferSize = 4096;

private:
    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    Vey::Allocator::StackAllocator mNames;
};

// GNU linker maps.
class MapFileGCC3 : public MapFileSorted {
public:
    static constexpr uint32_t kTypeId = 0x61B66FE;
    explicit MapFileGCC3(Vey::Allocator::ICoreAllocator* allocator = nullptr) : MapFileSorted(allocator) {}
    IAddressRepLookup* AsInterface(uint32_t typeId) override { return typeId == kTypeId ? this : nullptr; }

protected:
    void LoadSymbols(std::FILE* file) override;
};

// Apple linker maps.
class MapFileApple : public MapFileSorted {
public:
    static constexpr uint32_t kTypeId = 0x61B66EF;
    explicit MapFileApple(Vey::Allocator::ICoreAllocator* allocator = nullptr) : MapFileSorted(allocator) {}
    IAddressRepLookup* AsInterface(uint32_t typeId) override { return typeId == kTypeId ? this : nullptr; }

protected:
    void LoadSymbols(std::FILE* file) override;
};

// Maps of the SN Systems linker: fixed columns (address, size, align, output section at 24, input
// section at 32, object file at 40, symbol at 48).
class MapFileSN : public MapFileSorted {
public:
    static constexpr uint32_t kTypeId = 0x68472B3;
    explicit MapFileSN(Vey::Allocator::ICoreAllocator* allocator = nullptr);
    ~MapFileSN() override;
    IAddressRepLookup* AsInterface(uint32_t typeId) override { return typeId == kTypeId ? this : nullptr; }
    [[nodiscard]] bool Init(const char* path, bool delayLoad) override;
    bool Shutdown() override;
    void SetOption(int option, int value) override;
    int GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) override;

    bool IsRelocatable() const { return mRelocatable; }
    size_t GetIndexSize() const { return mIndex.size(); }

protected:
    static constexpr size_t kSnLineCapacity = 768;
    void LoadSymbols(std::FILE* file) override;
    void Load() override;

private:
    struct IndexEntry {
        uint64_t address;
        long position;
    };
    struct FileCloser {
        void operator()(std::FILE* file) const;
    };

    void extendIndex(uint64_t key);
    bool lazyFind(uint64_t key, uint64_t& symbolAddress, std::string& name);

    bool mLazyIndex = false;
    bool mEndOfFile = false;
    bool mRelocatable = false;
    std::vector<IndexEntry> mIndex;
    std::vector<char> mLazyBuffer; // before mLazyFile: the stream uses it until closed
    std::unique_ptr<std::FILE, FileCloser> mLazyFile;
};

// Maps of the Microsoft linker: section table, public symbols and, when present, line numbers.
class MapFileMSVC : public IAddressRepLookup {
public:
    static constexpr uint32_t kTypeId = 0x61B6705;
    explicit MapFileMSVC(Vey::Allocator::ICoreAllocator* allocator = nullptr);
    ~MapFileMSVC() override;
    MapFileMSVC(const MapFileMSVC&) = delete;
    MapFileMSVC& operator=(const MapFileMSVC&) = delete;

    IAddressRepLookup* AsInterface(uint32_t typeId) override { return typeId == kTypeId ? this : nullptr; }
    void SetAllocator(Vey::Allocator::ICoreAllocator* allocator) override;
    [[nodiscard]] bool Init(const char* path, bool delayLoad) override;
    bool Shutdown() override;
    void SetOption(int option, int value) override;
    void SetBaseAddress(uint64_t base) override { mBaseAddress = base; }
    uint64_t GetBaseAddress() const override { return mBaseAddress; }
    const char* GetDatabasePath() const override { return mPath.c_str(); }
    int GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) override;

    uint64_t GetPreferredLoadAddress() const { return mPreferredLoadAddress; }
    size_t GetSymbolCount() const { return mSymbols.size(); }
    size_t GetIndexSize() const { return mIndex.size(); }

private:
    enum class ParseState : int { kNone = 0, kSections = 1, kPublics = 2, kLineNumbers = 3 };
    struct Symbol {
        uint32_t section = 0;
        uint32_t offset = 0;
        std::string name;
        uint64_t address = 0;
    };
    struct LineEntry {
        const std::string* file = nullptr;
        uint32_t line = 0;
    };
    struct CodeSection {
        uint32_t section;
        uint32_t start;
        uint32_t length;
    };
    struct IndexEntry {
        uint64_t address;
        long position;
    };
    struct FileCloser {
        void operator()(std::FILE* file) const;
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    void load();
    void parseLine(const char* line, long position, bool& stop);
    int lookup(int types, uint64_t address, AddressRepText texts[4], int integers[4], int depth);
    void extendIndex(uint64_t mapAddress);
    bool lazyFind(uint64_t mapAddress, Symbol& symbol);
    File openFile(std::vector<char>& buffer) const;

    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    bool mLoaded = false;
    bool mLazyIndex = false;
    bool mNoModuleLookup = false;
    bool mEndOfFile = false;
    std::string mPath;
    uint64_t mBaseAddress = kUnknownBaseAddress;
    uint32_t mReadBufferSize = 4096;
    uint64_t mPreferredLoadAddress = 0;
    std::vector<char> mLoadBuffer;
    File mLoadFile;
    std::vector<char> mLazyBuffer;
    File mLazyFile;
    long mFileSize = 0;
    ParseState mState = ParseState::kNone;
    std::map<uint64_t, Symbol> mSymbols;
    std::list<std::string> mSourceFiles;
    const std::string* mCurrentFile = nullptr;
    std::map<uint64_t, LineEntry> mLines;
    std::vector<uint64_t> mSectionBases;
    std::vector<CodeSection> mCodeSections;
    std::vector<IndexEntry> mIndex;
    uint64_t mLinesPerStep = 1;
};

} // namespace Vey::Callstack
