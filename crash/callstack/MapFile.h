#pragma once

// Symbol databases over the text map files linkers write next to a program: address to function
// name and offset.

#include <cstdint>
#include <cstdio>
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
    bool Init(const char* path, bool delayLoad) override;
    bool Shutdown() override;
    void SetOption(int option, int value) override;
    void SetBaseAddress(uint64_t base) override { mBaseAddress = base; }
    uint64_t GetBaseAddress() const override { return mBaseAddress; }
    const char* GetDatabasePath() const override { return mPath.c_str(); }
    int GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) override;

    size_t GetSymbolCount() const { return mSymbols.size(); }

protected:
    static constexpr size_t kLineCapacity = 512;
    static constexpr size_t kNameLimit = 255;

    // Reads the file into mSymbols.
    virtual void LoadSymbols(std::FILE* file) = 0;

    // Reads one line (cut to kLineCapacity - 1 characters, end of line removed); false at the end.
    static bool ReadLine(std::FILE* file, char* line);
    // The hexadecimal number at the start of `line` and the text after it.
    static uint64_t LeadingAddress(const char* line, const char** after);
    void AddSymbol(uint64_t address, const char* name);
    void ApplyBookmark();

    std::vector<std::pair<uint64_t, const char*>> mSymbols;

private:
    void Load();

    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    Vey::Allocator::StackAllocator mNames;
    bool mLoaded = false;
    bool mNoModuleLookup = false;
    std::string mPath;
    uint64_t mBaseAddress = kUnknownBaseAddress;
    uint32_t mReadBufferSize = 4096;
};

// GNU linker maps.
class MapFileGCC3 : public MapFileSorted {
public:
    static constexpr uint32_t kTypeId = 0x61B6603;
    explicit MapFileGCC3(Vey::Allocator::ICoreAllocator* allocator = nullptr) : MapFileSorted(allocator) {}
    IAddressRepLookup* AsInterface(uint32_t typeId) override { return typeId == kTypeId ? this : nullptr; }

protected:
    void LoadSymbols(std::FILE* file) override;
};

// Apple linker maps.
class MapFileApple : public MapFileSorted {
public:
    static constexpr uint32_t kTypeId = 0x61B6604;
    explicit MapFileApple(Vey::Allocator::ICoreAllocator* allocator = nullptr) : MapFileSorted(allocator) {}
    IAddressRepLookup* AsInterface(uint32_t typeId) override { return typeId == kTypeId ? this : nullptr; }

protected:
    void LoadSymbols(std::FILE* file) override;
};

} // namespace Vey::Callstack
