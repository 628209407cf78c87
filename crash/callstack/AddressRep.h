#pragma once

// Turning an address into texts: the interface of a symbol database, the set that asks its
// databases in turn, and the cache kept in front of the set.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace Vey::Allocator {
class ICoreAllocator;
}

namespace Vey::Callstack {

enum AddressRepType : int {
    AddressRepFileLine = 1,
    AddressRepFunction = 2,
    AddressRepSource = 4,
    AddressRepAddress = 8,
};
inline constexpr int kAddressRepTypeCount = 4;

using AddressRepText = std::string;

class IAddressRepLookupBase {
public:
    // A second entry with the same arguments; it calls GetAddressRep.
    virtual int GetAddressRepEx(int types, uint64_t address, AddressRepText texts[4], int integers[4]) {
        return GetAddressRep(types, address, texts, integers);
    }
    // Returns the delivered type bits.
    virtual int GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) = 0;
    virtual ~IAddressRepLookupBase() = default;
};

inline constexpr uint64_t kUnknownBaseAddress = ~uint64_t(0);

class IAddressRepLookup : public IAddressRepLookupBase {
public:
    virtual IAddressRepLookup* AsInterface(uint32_t typeId) = 0;
    virtual void SetAllocator(Vey::Allocator::ICoreAllocator* allocator) = 0;
    [[nodiscard]] virtual bool Init(const char* path, bool delayLoad) = 0;
    virtual bool Shutdown() = 0;
    virtual void SetOption(int option, int value) = 0;
    virtual void SetBaseAddress(uint64_t base) = 0;
    virtual uint64_t GetBaseAddress() const = 0;
    virtual const char* GetDatabasePath() const = 0;
};

enum SymbolFileType : int {
    kSymbolFileTypeNone = 0,
    kSymbolFileTypeMapMSVC = 1,
    kSymbolFileTypeMapGCC = 2,
    kSymbolFileTypeMapSN = 3,
    kSymbolFileTypeMapApple = 4,
    kSymbolFileTypePDB7 = 5,
    kSymbolFileTypePDB8 = 6,
    kSymbolFileTypeELF = 7,
};

[[nodiscard]] SymbolFileType GetSymbolFileType(const char* path);

// Modes: 1 MSVC decorated, 2 GCC and Apple maps, 3 SN maps, 4 Itanium; anything else copies.
size_t DemangleSymbolName(const char* name, char* output, size_t capacity, int mode);

class AddressRepLookupSet : public IAddressRepLookupBase {
public:
    explicit AddressRepLookupSet(Vey::Allocator::ICoreAllocator* allocator = nullptr);
    AddressRepLookupSet(const AddressRepLookupSet&) = delete;
    AddressRepLookupSet& operator=(const AddressRepLookupSet&) = delete;
    ~AddressRepLookupSet() override;

    int GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) override;

    [[nodiscard]] bool AddSymbolFile(const char* path, uint64_t baseAddress, bool delayLoad,
                                     Vey::Allocator::ICoreAllocator* allocator, bool* found, bool* sameBase);
    // Takes a database made elsewhere.
    void AddDatabase(std::unique_ptr<IAddressRepLookup> database);
    IAddressRepLookup* FindSymbolFile(const char* path) const;

    void SetAllocator(Vey::Allocator::ICoreAllocator* allocator) { mAllocator = allocator; }
    void EnableAutoDiscovery(bool enable) { mDiscoveryEnabled = enable; }
    bool IsDiscoveryDone() const { return mDiscoveryDone; }
    size_t GetDatabaseCount() const { return mDatabases.size(); }
    void SetSourceContextLines(int lines) { mSourceContextLines = lines; }
    int GetFailedSourceLookups() const { return mFailedSourceLookups; }

    void DiscoverSymbolFiles();

private:
    bool getSourceLines(AddressRepText texts[4], int integers[4]);

    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    bool mDiscoveryEnabled = true;
    bool mDiscoveryDone = false;
    std::list<std::unique_ptr<IAddressRepLookup>> mDatabases;
    int mFailedSourceLookups = 0;
    int mSourceContextLines = 8;
};

class AddressRepCache : public IAddressRepLookupBase {
public:
    explicit AddressRepCache(Vey::Allocator::ICoreAllocator* allocator = nullptr);
    AddressRepCache(const AddressRepCache&) = delete;
    AddressRepCache& operator=(const AddressRepCache&) = delete;
    ~AddressRepCache() override;

    void SetAllocator(Vey::Allocator::ICoreAllocator* allocator);
    int GetCachedAddressRep(int types, uint64_t address, const char* texts[4], int integers[4],
                            bool lookupAllowed);
    int GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) override;

    // Keeps what a lookup made elsewhere found for the types asked; a later ask for those types
    // is answered from here, found or not, without the set.
    void StoreAddressRep(uint64_t address, int types, const AddressRepText texts[4], const int integers[4],
                         int found);
    // Off: GetAddressRep answers from what is kept (and formats addresses) without reading any
    // symbol file. The crash path turns it off once its batch is kept.
    void SetLookupsAllowed(bool allowed) { mLookupsAllowed = allowed; }

    AddressRepLookupSet& GetLookupSet() { return mSet; }

private:
    struct Entry {
        std::string texts[4];
        uint32_t packed = 0;  // bits 0-3 stored types, 4-15 offset mod 4096, 16-31 line mod 65536
        uint32_t settled = 0; // types asked elsewhere: not asked of the set again
    };

    bool mLookupsAllowed = true;
    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    std::unordered_map<uint64_t, Entry> mEntries;
    AddressRepLookupSet mSet;
};

// Symbol database of a loaded ELF image's own debug information, read in-process.
class ElfDebugInfo : public IAddressRepLookup {
public:
    static constexpr uint32_t kTypeId = 0x61B6710;
    ElfDebugInfo();
    ~ElfDebugInfo() override;

    int GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) override;
    IAddressRepLookup* AsInterface(uint32_t typeId) override { return typeId == kTypeId ? this : nullptr; }
    void SetAllocator(Vey::Allocator::ICoreAllocator* allocator) override { mAllocator = allocator; }
    [[nodiscard]] bool Init(const char* path, bool delayLoad) override;
    bool Shutdown() override;
    void SetOption(int, int) override {}
    void SetBaseAddress(uint64_t base) override { mBase = base; }
    uint64_t GetBaseAddress() const override { return mBase; }
    const char* GetDatabasePath() const override { return mPath.c_str(); }

    struct Impl;

private:
    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    uint64_t mBase = kUnknownBaseAddress;
    uint64_t mLowestAddress = 0; // lowest loaded virtual address in the file
    std::string mPath;
    std::unique_ptr<Impl> mImpl;
};

// Symbol database of a program database (".pdb") file.
class PDBFileMS : public IAddressRepLookup {
public:
    static constexpr uint32_t kTypeId = 0x61B65E2;
    static constexpr int kOptionNoModuleLookup = 5;
    PDBFileMS();
    ~PDBFileMS() override;

    int GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) override;
    IAddressRepLookup* AsInterface(uint32_t typeId) override { return typeId == kTypeId ? this : nullptr; }
    void SetAllocator(Vey::Allocator::ICoreAllocator*) override {}
    [[nodiscard]] bool Init(const char* path, bool delayLoad) override;
    bool Shutdown() override;
    void SetOption(int option, int value) override;
    void SetBaseAddress(uint64_t base) override;
    uint64_t GetBaseAddress() const override { return mBase; }
    uint64_t GetRegisteredBase() const { return mRegisteredBase; }
    const char* GetDatabasePath() const override { return mPath.c_str(); }

    struct Impl;

private:
    bool registerAt(uint64_t address);
    bool verifyGuess();

    std::unique_ptr<Impl> mImpl; // the symbol-handler instance
    bool mNoModuleLookup = false;
    uint64_t mBase = kUnknownBaseAddress;
    uint64_t mRegisteredBase = kUnknownBaseAddress;
    std::string mPath;
};

} // namespace Vey::Callstack
