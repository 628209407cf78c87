/*
 * Turns addresses into source lines and function names through LLVM's native reader of a program
 * database. Init settles which load address the module is taken to have, registerAt opens a
 * session at that address, and GetAddressRep queries the session. mBase is the module's base as
 * callers see it, while mRegisteredBase is where the session was placed, or kUnknownBaseAddress
 * after a failed load. The two differ when the base is zero, and lookups are then shifted to
 * match.
 */
#include "crash/callstack/AddressRep.h"

#include <memory>

#include <llvm/DebugInfo/PDB/IPDBEnumChildren.h>
#include <llvm/DebugInfo/PDB/IPDBLineNumber.h>
#include <llvm/DebugInfo/PDB/IPDBSession.h>
#include <llvm/DebugInfo/PDB/IPDBSourceFile.h>
#include <llvm/DebugInfo/PDB/PDB.h>
#include <llvm/DebugInfo/PDB/PDBSymbol.h>
#include <llvm/DebugInfo/PDB/PDBSymbolFunc.h>
#include <llvm/DebugInfo/PDB/PDBSymbolPublicSymbol.h>

#include "base/io/File.h"
#include "crash/callstack/Callstack.h"

namespace Vey::Callstack {

namespace {

// Load addresses tried, in order, when the module is not loaded.
constexpr uint64_t kCandidateBases[] = {0x82000000ull, 0x400000ull, 0x140000000ull};
// Where the session is placed for a module whose base is zero; GetAddressRep adds the same amount
// to the addresses it looks up.
constexpr uint64_t kZeroBaseAddress = 0x1000;

uint64_t registeredAddressFor(uint64_t base) {
    return base == 0 ? kZeroBaseAddress : base;
}

} // namespace

// The symbol-handler instance: LLVM's own reader of the program database.
struct PDBFileMS::Impl {
    std::unique_ptr<llvm::pdb::IPDBSession> session; // null when the file could not be read
};

PDBFileMS::PDBFileMS() = default;

PDBFileMS::~PDBFileMS() {
    Shutdown();
}

bool PDBFileMS::registerAt(uint64_t address) {
    // Cleared first, so that a failed load leaves the state that GetAddressRep answers with 0.
    mRegisteredBase = kUnknownBaseAddress;
    if (mImpl == nullptr) {
        return false;
    }
    // The reader keeps addresses it has resolved, so a move means a fresh session.
    mImpl->session.reset();
    std::unique_ptr<llvm::pdb::IPDBSession> session;
    if (llvm::Error error = llvm::pdb::loadDataForPDB(llvm::pdb::PDB_ReaderType::Native, mPath, session)) {
        // An llvm::Error dropped unhandled can abort the process, so it is consumed even though
        // the reason is not kept.
        llvm::consumeError(std::move(error));
        return false;
    }
    session->setLoadAddress(address);
    mImpl->session = std::move(session);
    mRegisteredBase = address;
    return true;
}

// Accepts the guessed base when a function, or failing that a public symbol, is found 0x100 bytes
// past it. It needs a live session, so Init calls it only after registerAt has succeeded.
bool PDBFileMS::verifyGuess() {
    auto symbol =
        mImpl->session->findSymbolByAddress(mRegisteredBase + 0x100, llvm::pdb::PDB_SymType::Function);
    if (!symbol) {
        symbol = mImpl->session->findSymbolByAddress(mRegisteredBase + 0x100,
                                                     llvm::pdb::PDB_SymType::PublicSymbol);
    }
    return symbol != nullptr;
}

bool PDBFileMS::Init(const char* path, bool) {
    if (path != nullptr) {
        mPath = path;
    }
    if (mImpl == nullptr) {
        mImpl = std::make_unique<Impl>();
    }
    bool guessed = false;
    if (mBase == kUnknownBaseAddress) {
        if (!mNoModuleLookup) {
            const uint64_t loaded = GetModuleBaseAddress(mPath.c_str());
            if (loaded != 0) {
                mBase = loaded;
            }
        }
        if (mBase == kUnknownBaseAddress) {
            mBase = kCandidateBases[0];
            guessed = true;
        }
    }
    // A database that cannot be read still counts as initialised; the failure shows later, when
    // GetAddressRep returns 0.
    if (!registerAt(registeredAddressFor(mBase))) {
        return true;
    }
    if (guessed) {
        for (size_t i = 1; i < sizeof(kCandidateBases) / sizeof(kCandidateBases[0]); ++i) {
            // The base now registered is tested before the next is tried. If 0x82000000 fails,
            // 0x400000 is registered and tested, then 0x140000000, which stays without a test
            // because no candidate is left.
            if (verifyGuess()) {
                break;
            }
            mBase = kCandidateBases[i];
            if (!registerAt(mBase)) {
                break;
            }
        }
    }
    return true;
}

bool PDBFileMS::Shutdown() {
    if (mImpl != nullptr) {
        mImpl.reset();
        mBase = 0;
        mRegisteredBase = kUnknownBaseAddress;
    }
    return true;
}

void PDBFileMS::SetOption(int option, int value) {
    if (option == kOptionNoModuleLookup) {
        mNoModuleLookup = value != 0;
    }
}

void PDBFileMS::SetBaseAddress(uint64_t base) {
    mBase = base;
    if (mImpl == nullptr) {
        return;
    }
    const uint64_t address = registeredAddressFor(base);
    // Registering reads the file again, so an unchanged address is left alone.
    if (mRegisteredBase != address) {
        registerAt(address);
    }
}

int PDBFileMS::GetAddressRep(int types, uint64_t address, AddressRepText texts[4], int integers[4]) {
    if (mImpl == nullptr || !mImpl->session || mRegisteredBase == kUnknownBaseAddress) {
        return 0;
    }
    llvm::pdb::IPDBSession& session = *mImpl->session;
    // With a zero base, address 0x2345 is looked up as 0x3345, since the session sits at 0x1000.
    const uint64_t where = mBase == 0 ? address + kZeroBaseAddress : address;
    int delivered = 0;
    // The reader finds lines only after a symbol lookup has loaded the module's tables.
    std::unique_ptr<llvm::pdb::PDBSymbol> functionSymbol =
        session.findSymbolByAddress(where, llvm::pdb::PDB_SymType::Function);
    if ((types & AddressRepFileLine) != 0) {
        if (auto lines = session.findLineNumbersByAddress(where, 1)) {
            if (auto line = lines->getNext()) {
                if (auto file = session.getSourceFileById(line->getSourceFileId())) {
                    texts[0] = file->getFileName();
                    integers[0] = static_cast<int>(line->getLineNumber());
                    delivered |= AddressRepFileLine;
                }
            }
        }
    }
    if ((types & AddressRepFunction) == 0) {
        return delivered;
    }
    std::string name;
    uint64_t start = 0;
    if (functionSymbol) {
        if (auto* function = llvm::dyn_cast<llvm::pdb::PDBSymbolFunc>(functionSymbol.get())) {
            name = function->getName();
            start = function->getVirtualAddress();
        }
    } else if (auto publicSymbol = session.findSymbolByAddress(where, llvm::pdb::PDB_SymType::PublicSymbol)) {
        if (auto* symbolPublic = llvm::dyn_cast<llvm::pdb::PDBSymbolPublicSymbol>(publicSymbol.get())) {
            // Public symbols can name data too, which must not pass for a function.
            if (symbolPublic->isFunction() || symbolPublic->isCode()) {
                name = symbolPublic->getName();
                start = symbolPublic->getVirtualAddress();
            }
        }
    }
    if (name.empty()) {
        return delivered;
    }
    if (name.rfind("Label_", 0) == 0 && start > 0) {
        // A label inside a function: the function's own name is the useful one.
        const uint64_t before = (mBase == 0 ? start - kZeroBaseAddress : start) - 1;
        // The label's start was first moved back to the caller's range, because this call adds the
        // shift again. With a zero base, a label at 0x3000 gives 0x1FFF, which is looked up as
        // 0x2FFF, one byte before the label.
        return delivered | GetAddressRep(types, before, texts, integers);
    }
    char readable[2049];
    DemangleSymbolName(name.c_str(), readable, sizeof(readable), 1);
    texts[1] = readable;
    // Both values are in the session's range, so the zero-base shift cancels out.
    integers[1] = static_cast<int>(static_cast<uint32_t>(where - start));
    return delivered | AddressRepFunction;
}

} // namespace Vey::Callstack
