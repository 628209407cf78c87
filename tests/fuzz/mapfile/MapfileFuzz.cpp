// Fuzzed map files through every map reader (the Microsoft and SN ones with and without their lazy
// index), then lookups across the address range.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "crash/callstack/MapFile.h"

namespace {

// Has four map-file readers load the input from a temporary file and answer lookups. The work per
// reader goes through the common lookup interface: options first, then Init, then the queries. The
// first two readers run once with the lazy option at 0, the other two with 0 and 1, on new objects
// each time.
void probe(Vey::Callstack::IAddressRepLookup& database, const char* path, int lazy) {
    database.SetOption(Vey::Callstack::kMapFileOptionNoModuleLookup, 1);
    database.SetOption(Vey::Callstack::kMapFileOptionLazyIndex, lazy);
    database.SetOption(Vey::Callstack::kMapFileOptionReadBufferSize, 64);
    (void)database.Init(path, false);
    Vey::Callstack::AddressRepText texts[4];
    int integers[4] = {};
    // Both kinds are asked for in one call, and the lookups run even if Init failed, so a reader
    // must also cope with queries after a bad load.
    const int types = Vey::Callstack::AddressRepFunction | Vey::Callstack::AddressRepFileLine;
    for (uint64_t address :
         {uint64_t(0), uint64_t(0x1000), uint64_t(0x10010), uint64_t(0x401000), uint64_t(0x100000330),
          uint64_t(0x140001010), uint64_t(0x140021000), ~uint64_t(0)}) {
        (void)database.GetAddressRep(types, address, texts, integers);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char path[] = "/tmp/mapfile-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return 0;
    }
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) {
        Vey::Callstack::MapFileGCC3 gnu;
        Vey::Callstack::MapFileApple apple;
        probe(gnu, path, 0);
        probe(apple, path, 0);
        for (int lazy = 0; lazy < 2; ++lazy) {
            Vey::Callstack::MapFileMSVC msvc;
            Vey::Callstack::MapFileSN sn;
            probe(msvc, path, lazy);
            probe(sn, path, lazy);
        }
    }
    // Reached after a failed write too, so no run leaves its file behind.
    unlink(path);
    return 0;
}
