#include "crash/callstack/AddressRep.h"

namespace Vey::Callstack {

struct PDBFileMS::Impl {};

PDBFileMS::PDBFileMS() = default;
PDBFileMS::~PDBFileMS() {
    Shutdown();
}

bool PDBFileMS::Init(const char* path, bool) {
    if (path != nullptr) {
        mPath = path;
    }
    return true;
}

bool PDBFileMS::Shutdown() {
    delete mImpl;
    mImpl = nullptr;
    return true;
}

void PDBFileMS::SetOption(int option, int value) {
    if (option == kOptionNoModuleLookup) {
        mNoModuleLookup = value != 0;
    }
}

void PDBFileMS::SetBaseAddress(uint64_t base) {
    mBase = base;
}

bool PDBFileMS::registerAt(uint64_t) {
    return false;
}

bool PDBFileMS::verifyGuess() {
    return false;
}

int PDBFileMS::GetAddressRep(int, uint64_t, AddressRepText[4], int[4]) {
    return 0;
}

} // namespace Vey::Callstack
