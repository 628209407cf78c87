// Fuzzed map files through the GNU and Apple readers, then lookups across the address range.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "crash/callstack/MapFile.h"

// Writes the input to a temporary file, loads it into two readers and asks both for the same
// addresses, from 0 up to the largest 64-bit value. A file that could not be written in full is
// removed without being loaded.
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
        // Options are set on each reader before its Init loads the file.
        gnu.SetOption(Vey::Callstack::kMapFileOptionNoModuleLookup, 1);
        apple.SetOption(Vey::Callstack::kMapFileOptionNoModuleLookup, 1);
        (void)gnu.Init(path, false);
        (void)apple.Init(path, false);
        // Both readers share these buffers, so each lookup starts with whatever the previous one
        // left there.
        Vey::Callstack::AddressRepText texts[4];
        int integers[4] = {};
        for (uint64_t address :
             {uint64_t(0), uint64_t(0x1000), uint64_t(0x401000), uint64_t(0x100000330), ~uint64_t(0)}) {
            (void)gnu.GetAddressRep(Vey::Callstack::AddressRepFunction, address, texts, integers);
            (void)apple.GetAddressRep(Vey::Callstack::AddressRepFunction, address, texts, integers);
        }
    }
    unlink(path);
    return 0;
}
