#pragma once

// Symbol database for ELF files with debugging information, also inside an "SCE" container:
// the headers tell where the code lies, an external address-to-line tool answers the lookups.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crash/callstack/AddressRep.h"

namespace Vey::Callstack {

class DWARF3File : public IAddressRepLookup {
public:
    static constexpr uint32_t kTypeId = 0x61B670F;
    static constexpr int kOptionLoadIntoMemory = 1;
    static constexpr int kOptionNoModuleLookup = 5;
    // A lookup waits seconds for a tool, not minutes.
    static constexpr int64_t kResponseTimeoutSeconds = 10;
    static constexpr int64_t kUnilateralTimeoutSeconds = 30;
    // An answer is two short lines; more than this is not an answer.
    static constexpr size_t kOutputLimit = 1u << 20;
    static constexpr int64_t kExtractedCopyMaxAge = 600;

    explicit DWARF3File(Vey::Allocator::ICoreAllocator* allocator = nullptr);
    ~DWARF3File() override;
    DWARF3File(const DWARF3File&) = delete;
    DWARF3File& operator=(const DWARF3File&) = delete;

    IAddressRepLookup* AsInterface(uint32_t typeId) override { return typeId == kTypeId ? this : nullptr; }
    void SetAllocator(Vey::Allocator::ICoreAllocator* allocator) override;
    [[nodiscard]] bool Init(const char* path, bool delayLoad) override;
    bool Shutdown() override;
    void SetOption(int option, int value) override;
    void SetBaseAddress(uint64_t base) override { mBaseAddress = base; }
    uint64_t GetBaseAddress() const override { return mBaseAddress; }
    const char* GetDatabasePath() const override { return mPath.c_str(); }
    int GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) override;

    // The tools tried in order; a path whose file does not exist is passed over. Without this call
    // the tools come from the environment: the console kit's tool when "SCE_ORBIS_SDK_DIR" is set,
    // then the system's addr2line, then the kit tools under "SCE_PS3_ROOT".
    void SetToolPaths(std::vector<std::string> tools) {
        mTools = std::move(tools);
        mToolsGiven = true;
    }
    // The console kits' form of arguments and output, used for every tool when "SCE_ORBIS_SDK_DIR"
    // is set.
    static bool ConsoleKitForm();
    void SetToolTimeouts(int64_t responseSeconds, int64_t unilateralSeconds);

    bool IsValidElf() const;
    bool IsRelocatable() const { return mRelocatable; }
    uint64_t GetCodeSize() const { return mCodeSize; }
    // The address handed to the tool for a process address.
    uint64_t ToolAddress(uint64_t address) const;
    // The file handed to the tool: the path, or the image extracted from a container.
    std::string SymbolFileForTool();

    // Output of the GNU form: function on the first line, "file:line" on the second.
    static int ParseGnuOutput(std::string output, AddressRepText texts[4], int integers[4]);
    static bool HasGnuErrorText(const std::string& output);
    // Output of the console-kit form: five "label: value" lines (address, folder, file, line,
    // function).
    static int ParseConsoleKitOutput(std::string output, AddressRepText texts[4], int integers[4]);
    static bool HasConsoleKitErrorText(const std::string& output);

    struct ElfReader;

private:
    int runTools(uint64_t toolAddress, AddressRepText texts[4], int integers[4]);
    std::vector<std::string> toolsFromEnvironment() const;

    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    std::string mPath;
    std::unique_ptr<ElfReader> mReader;
    bool mOpened = false;
    bool mLoadIntoMemory = false;
    bool mNoModuleLookup = false;
    bool mRelocatable = false;
    uint64_t mBaseAddress = kUnknownBaseAddress;
    uint64_t mCodeSize = 0;
    uint64_t mTextAddress = 0;   // where the code starts, for a shared object or position-independent program
    uint64_t mLowestAddress = 0; // lowest loaded address of a shared object or position-independent program
    int64_t mResponseTimeout = kResponseTimeoutSeconds;
    int64_t mUnilateralTimeout = kUnilateralTimeoutSeconds;
    std::vector<std::string> mTools;
    bool mToolsGiven = false;
};

} // namespace Vey::Callstack
