// Fuzzed ELF files (plain or inside an "SCE" container) through the ELF symbol database's header
// and section reading, and fuzzed address-to-line tool output through its parser.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "crash/callstack/DWARF3File.h"

// Sends one input down two routes: first as text through both tool-output parsers, then as a
// temporary file that a symbol database opens and answers address lookups from. The file route
// runs twice, with the load-into-memory option at 0 and then 1, each time on a new database so no
// state carries over. Results are ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Vey::Callstack::AddressRepText texts[4];
    int integers[4] = {};
    (void)Vey::Callstack::DWARF3File::HasGnuErrorText(text);
    (void)Vey::Callstack::DWARF3File::ParseGnuOutput(text, texts, integers);
    (void)Vey::Callstack::DWARF3File::HasConsoleKitErrorText(text);
    (void)Vey::Callstack::DWARF3File::ParseConsoleKitOutput(text, texts, integers);

    // mkstemp replaces the six X characters in place, so this must be a writable array; afterwards
    // it holds the real name that Init and unlink use.
    char path[] = "/tmp/elfsymbols-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return 0;
    }
    // A short write would leave a file that differs from the input, so the lookups are then
    // skipped, while the unlink below still runs.
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) {
        for (int inMemory = 0; inMemory < 2; ++inMemory) {
            Vey::Callstack::DWARF3File database;
            database.SetToolPaths({}); // no process is started
            database.SetOption(Vey::Callstack::DWARF3File::kOptionNoModuleLookup, 1);
            database.SetOption(Vey::Callstack::DWARF3File::kOptionLoadIntoMemory, inMemory);
            (void)database.Init(path, true);
            for (uint64_t address : {uint64_t(0), uint64_t(0x40), uint64_t(0x401000), ~uint64_t(0)}) {
                (void)database.ToolAddress(address);
                (void)database.GetAddressRep(Vey::Callstack::AddressRepFunction, address, texts, integers);
            }
        }
    }
    unlink(path);
    return 0;
}
