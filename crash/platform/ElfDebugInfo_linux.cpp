/*
 * Turns a run-time address within one ELF file into a source line and a function name through
 * LLVM's symbolizer. Init reads the program headers for the lowest load address and creates the
 * symbolizer; GetAddressRep then uses that address together with mBase to move each query into the
 * file's own address space. Before a first successful Init, or while mBase is unknown, queries
 * deliver nothing, and Shutdown brings that state back until Init succeeds again.
 */
#include "crash/callstack/AddressRep.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <llvm/DebugInfo/Symbolize/Symbolize.h>

namespace Vey::Callstack {

struct ElfDebugInfo::Impl {
    std::unique_ptr<llvm::symbolize::LLVMSymbolizer> symbolizer;
};

namespace {

// Lowest virtual address of the file's loaded segments: the load base minus it is the bias.
bool lowestLoadAddress(const char* path, uint64_t& lowest) {
    // 64-bit little-endian ELF only; the few header fields needed are read by offset.
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    unsigned char header[64] = {};
    bool ok = std::fread(header, sizeof(header), 1, file) == 1 &&
              std::memcmp(header,
                          "\x7F"
                          "ELF",
                          4) == 0 &&
              header[4] == 2 && header[5] == 1;
    uint64_t phoff = 0;
    uint16_t phentsize = 0;
    uint16_t phnum = 0;
    if (ok) {
        std::memcpy(&phoff, header + 32, 8);
        std::memcpy(&phentsize, header + 54, 2);
        std::memcpy(&phnum, header + 56, 2);
        ok = phentsize == 56;
    }
    // UINT64_MAX marks that no loadable segment has been seen yet. It becomes 0 before returning,
    // so a file without such segments can still succeed.
    lowest = UINT64_MAX;
    for (unsigned i = 0; ok && i < phnum; ++i) {
        unsigned char segment[56];
        if (std::fseek(file, static_cast<long>(phoff + i * 56u), SEEK_SET) != 0 ||
            std::fread(segment, sizeof(segment), 1, file) != 1) {
            ok = false;
            break;
        }
        uint32_t type = 0;
        uint64_t vaddr = 0;
        std::memcpy(&type, segment, 4);
        std::memcpy(&vaddr, segment + 16, 8);
        if (type == 1 /* PT_LOAD */ && vaddr < lowest) {
            lowest = vaddr;
        }
    }
    std::fclose(file);
    if (lowest == UINT64_MAX) {
        lowest = 0;
    }
    return ok;
}

} // namespace

ElfDebugInfo::ElfDebugInfo() = default;

ElfDebugInfo::~ElfDebugInfo() {
    Shutdown();
}

bool ElfDebugInfo::Init(const char* path, bool) {
    // A null path keeps the one from an earlier call. The symbolizer is kept too when Init runs
    // again, since the path goes along with each query.
    if (path != nullptr) {
        mPath = path;
    }
    if (!lowestLoadAddress(mPath.c_str(), mLowestAddress)) {
        return false;
    }
    if (mImpl == nullptr) {
        mImpl = std::make_unique<Impl>();
        llvm::symbolize::LLVMSymbolizer::Options options;
        options.Demangle = false; // names go through the library's own demangler
        options.RelativeAddresses = false;
        mImpl->symbolizer = std::make_unique<llvm::symbolize::LLVMSymbolizer>(options);
    }
    return true;
}

bool ElfDebugInfo::Shutdown() {
    mImpl.reset();
    return true;
}

int ElfDebugInfo::GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) {
    if (mImpl == nullptr || mBase == kUnknownBaseAddress || address < mBase) {
        return 0;
    }
    // With a lowest segment at 0 and a base of 0x7f0000000000, address 0x7f0000001234 becomes
    // 0x1234. With lowest and base both 0x400000, 0x401136 stays as it is.
    const uint64_t fileAddress = address - mBase + mLowestAddress;
    llvm::object::SectionedAddress where{fileAddress, llvm::object::SectionedAddress::UndefSection};
    auto info = mImpl->symbolizer->symbolizeCode(mPath, where);
    if (!info) {
        // LLVM wants a failed Expected to be handled; dropping the error unconsumed aborts in
        // builds with its checks on.
        llvm::consumeError(info.takeError());
        return 0;
    }
    int delivered = 0;
    if ((types & AddressRepFileLine) != 0 && info->FileName != llvm::DILineInfo::BadString &&
        info->Line != 0) {
        texts[0] = info->FileName;
        integers[0] = static_cast<int>(info->Line);
        delivered |= AddressRepFileLine;
    }
    if ((types & AddressRepFunction) != 0 && info->FunctionName != llvm::DILineInfo::BadString) {
        char name[2048];
        DemangleSymbolName(info->FunctionName.c_str(), name, sizeof(name), 4);
        texts[1] = name;
        // Distance into the function: file address 0x1234 with a start of 0x1200 gives 52. Zero
        // also stands for an unknown start.
        integers[1] = info->StartAddress ? static_cast<int>(fileAddress - *info->StartAddress) : 0;
        delivered |= AddressRepFunction;
    }
    return delivered;
}

} // namespace Vey::Callstack
