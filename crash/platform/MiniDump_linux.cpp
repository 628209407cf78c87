/*
 * Builds a minidump in memory and then writes it out front to back. WriteMiniDump appends each
 * part to one Buffer and keeps the offsets where the parts landed, so that later records can refer
 * to them. Variable-length data such as names, stacks and build ids goes in before the list that
 * points at it, because the records of a list must lie back to back. Finished streams are
 * collected in a table, which is patched into space reserved at the start once their number, sizes
 * and offsets are known.
 */
#include "crash/platform/MiniDump.h"

#include "crash/platform/CrashFiles.h"

#include <cpuid.h>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <link.h>
#include <memory>
#include <string>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include "crash/callstack/Callstack.h"
#include "crash/platform/ThreadSnapshot.h"

namespace Vey::Debug::Platform {

namespace {

constexpr uint32_t kSignature = 0x504d444d; // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kContextAmd64Size = 1232;
constexpr uint32_t kContextAmd64Full = 0x0010001F; // control, integer, segments, floating point, debug
constexpr uint32_t kCvSignatureElf = 0x4270454c;   // "BpEL": the record holds the ELF build id
constexpr size_t kMaxStackBytes = 64 * 1024;

// The dump image as it grows. An offset in it is also the offset in the file, so size() taken just
// before a put is the rva of what follows. Values go in with host byte order and no padding of
// their own, so the order and types of the put calls alone define a record's layout. patch only
// overwrites: offset plus sizeof(T) must lie within the bytes already there.
class Buffer {
public:
    uint32_t size() const { return static_cast<uint32_t>(mBytes.size()); }
    template <typename T>
    void put(T value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        mBytes.insert(mBytes.end(), p, p + sizeof(T));
    }
    void putBytes(const void* data, size_t length) {
        const auto* p = static_cast<const uint8_t*>(data);
        mBytes.insert(mBytes.end(), p, p + length);
    }
    void zeros(size_t length) { mBytes.insert(mBytes.end(), length, 0); }
    void align(size_t to) {
        while (mBytes.size() % to != 0) {
            mBytes.push_back(0);
        }
    }
    template <typename T>
    void patch(uint32_t offset, T value) {
        std::memcpy(mBytes.data() + offset, &value, sizeof(T));
    }
    const uint8_t* data() const { return mBytes.data(); }

private:
    std::vector<uint8_t> mBytes;
};

// Size and file offset, the pair by which minidump records refer to data elsewhere in the file.
// Both zero means that there is no such data.
struct Location {
    uint32_t size = 0;
    uint32_t rva = 0;
};

// A UTF-16 string record: byte length, the units, a terminator.
uint32_t putString(Buffer& out, const char* utf8) {
    out.align(4);
    const uint32_t rva = out.size();
    std::u16string units;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p != 0;) {
        uint32_t code = *p++;
        int extra = code >= 0xF0 ? 3 : code >= 0xE0 ? 2 : code >= 0xC0 ? 1 : 0;
        code &= extra == 3 ? 0x07 : extra == 2 ? 0x0F : extra == 1 ? 0x1F : 0x7F;
        // Stops at the first byte that is not a continuation byte. The terminating zero is not
        // one, so a sequence cut short at the end of the text does not carry the pointer past it.
        for (; extra > 0 && (*p & 0xC0) == 0x80; --extra) {
            code = (code << 6) | (*p++ & 0x3F);
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            // Code points above 0xFFFF take a surrogate pair. For 0x1F600 the remainder is 0xF600,
            // whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
            units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
    }
    // The length is in bytes and leaves out the terminator: "abc" stores 6, then three units and a
    // zero unit.
    out.put<uint32_t>(static_cast<uint32_t>(units.size() * 2));
    out.putBytes(units.data(), units.size() * 2);
    out.put<uint16_t>(0);
    return rva;
}

// The Windows x64 register record that minidump readers expect.
Location putContext(Buffer& out, const MachineContext& machine) {
    out.align(16);
    Location where{kContextAmd64Size, out.size()};
    uint8_t context[kContextAmd64Size] = {};
    const auto* uc = reinterpret_cast<const ucontext_t*>(machine.bytes);
    const greg_t* g = uc->uc_mcontext.gregs;
    auto set32 = [&](size_t offset, uint32_t value) { std::memcpy(context + offset, &value, 4); };
    auto set16 = [&](size_t offset, uint16_t value) { std::memcpy(context + offset, &value, 2); };
    auto set64 = [&](size_t offset, uint64_t value) { std::memcpy(context + offset, &value, 8); };
    set32(48, kContextAmd64Full);
    const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
    set16(56, static_cast<uint16_t>(csgsfs & 0xFFFF));         // cs
    set16(64, static_cast<uint16_t>((csgsfs >> 32) & 0xFFFF)); // fs
    set16(66, static_cast<uint16_t>((csgsfs >> 16) & 0xFFFF)); // gs
    set32(68, static_cast<uint32_t>(g[REG_EFL]));
    // The target record numbers its registers in this order, which is not that of gregs, hence the
    // table. Index 4, rsp, lands at 120 + 4 * 8 = 152.
    const int order[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (int i = 0; i < 16; ++i) {
        set64(120 + static_cast<size_t>(i) * 8, static_cast<uint64_t>(g[order[i]]));
    }
    set64(248, static_cast<uint64_t>(g[REG_RIP]));
    if (uc->uc_mcontext.fpregs != nullptr) {
        // The float save area has the same layout as the FXSAVE image the kernel stores.
        std::memcpy(context + 256, uc->uc_mcontext.fpregs, 512);
        set32(52, uc->uc_mcontext.fpregs->mxcsr);
    }
    out.putBytes(context, sizeof(context));
    return where;
}

struct MemoryRange {
    uint64_t start = 0;
    Location location;
};

// Copies readable bytes [start, start + length) into the dump.
MemoryRange putMemory(Buffer& out, uint64_t start, size_t length) {
    out.align(16);
    MemoryRange range;
    range.start = start;
    range.location.rva = out.size();
    std::vector<uint8_t> bytes(length);
    // SafeRead may deliver fewer bytes than asked for. Only those are stored, so the recorded size
    // can be below length, and it is 0 when nothing could be read.
    const size_t got = SafeRead(reinterpret_cast<const void*>(start), bytes.data(), length);
    out.putBytes(bytes.data(), got);
    range.location.size = static_cast<uint32_t>(got);
    return range;
}

// End of the readable mapping that holds address, from /proc/self/maps.
uint64_t mappingEnd(const std::string& maps, uint64_t address) {
    size_t pos = 0;
    while (pos < maps.size()) {
        unsigned long long low = 0;
        unsigned long long high = 0;
        // A line starts with a range such as 7f10a000-7f10c000, whose end is exclusive, so address
        // 7f10b010 yields 7f10c000. When no line matches, the result is 0, which the caller finds
        // to be no higher than its start and so copies no stack.
        if (std::sscanf(maps.c_str() + pos, "%llx-%llx", &low, &high) == 2 && address >= low &&
            address < high) {
            return high;
        }
        const size_t next = maps.find('\n', pos);
        if (next == std::string::npos) {
            break;
        }
        pos = next + 1;
    }
    return 0;
}

// Reads in chunks until the end because files under /proc report a size of 0, so the length cannot
// be asked for beforehand. A file that cannot be opened gives an empty string.
std::string readWhole(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof(chunk))) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

// Carried through dl_iterate_phdr: base goes in, id comes out and stays empty when no build id was
// found.
struct BuildIdQuery {
    uint64_t base = 0;
    std::vector<uint8_t> id;
};

// Callback that dl_iterate_phdr runs for one loaded object after another until it returns nonzero.
// Returning 0 moves on to the next object; 1 ends the walk, also when the matching object turns
// out to have no build id, as looking further would be pointless.
int findBuildId(dl_phdr_info* info, size_t, void* data) {
    auto* query = static_cast<BuildIdQuery*>(data);
    uint64_t low = UINT64_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < low) {
            low = info->dlpi_phdr[i].p_vaddr;
        }
    }
    // The match is on the place in memory of the lowest loaded segment, not on dlpi_addr alone. An
    // executable linked at 0x400000 and loaded there has dlpi_addr 0, and only the sum equals its
    // base.
    if (info->dlpi_addr + low != query->base) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE) {
            continue;
        }
        const auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + header.p_vaddr);
        const uint8_t* end = p + header.p_memsz;
        // Notes follow one another, with name and descriptor each rounded up to 4 bytes. A build
        // id note has the name "GNU" with its zero byte, so with a 20-byte id it takes 12 + 4 + 20
        // = 36 bytes, and the next note starts right there.
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const uint8_t* name = p + sizeof(ElfW(Nhdr));
            const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
                desc + note->n_descsz <= end) {
                query->id.assign(desc, desc + note->n_descsz);
                return 1;
            }
            p = desc + ((note->n_descsz + 3) & ~3u);
        }
    }
    return 1;
}

void putSystemInfo(Buffer& out, Location& where) {
    utsname system{};
    uname(&system);
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;
    std::sscanf(system.release, "%u.%u.%u", &major, &minor, &build);
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    uint32_t vendor[3] = {};
    // CPUID leaf 0 spreads the vendor text over ebx, edx and ecx in that order. Storing them so
    // keeps its twelve characters in sequence.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) {
        vendor[0] = ebx;
        vendor[1] = edx;
        vendor[2] = ecx;
    }
    unsigned version = 0;
    unsigned features = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        version = eax;
        features = edx;
    }
    const std::string description =
        std::string(system.sysname) + " " + system.release + " " + system.version + " " + system.machine;
    // The string must go in before the record's offset is taken. Written any later, its bytes
    // would land among the fields of the 56-byte record.
    const uint32_t text = putString(out, description.c_str());
    out.align(4);
    where = {56, out.size()};
    out.put<uint16_t>(kArchitectureAmd64);
    out.put<uint16_t>(static_cast<uint16_t>((version >> 8) & 0xF)); // family
    // Model in the high byte, stepping in the low one: a version of 0x906EA gives 0x0E0A, and
    // family 6 in the field before.
    out.put<uint16_t>(static_cast<uint16_t>(((version >> 4) & 0xF) << 8 | (version & 0xF)));
    out.put<uint8_t>(static_cast<uint8_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    out.put<uint8_t>(1); // workstation
    out.put<uint32_t>(major);
    out.put<uint32_t>(minor);
    out.put<uint32_t>(build);
    out.put<uint32_t>(kPlatformLinux);
    out.put<uint32_t>(text);
    out.put<uint16_t>(0);
    out.put<uint16_t>(0);
    out.put<uint32_t>(vendor[0]);
    out.put<uint32_t>(vendor[1]);
    out.put<uint32_t>(vendor[2]);
    out.put<uint32_t>(version);
    out.put<uint32_t>(features);
    out.put<uint32_t>(0);
}

} // namespace

bool WriteMiniDump(const char* path, const CrashRecord& record, bool withException,
                   const ThreadSnapshot* snapshots, size_t snapshotCount) {
    Buffer out;
    std::vector<std::pair<uint32_t, Location>> streams;
    const std::string maps = readWhole("/proc/self/maps");

    // Header and directory are patched in at the end; reserve room for eight entries.
    constexpr uint32_t kMaxStreams = 8;
    // Header and directory take 32 + 8 * 12 = 128 bytes, so the first data starts at 128. At most
    // seven streams are added below. Raise kMaxStreams before adding more than eight: a ninth
    // would be counted in the header but get no directory entry.
    out.zeros(32 + kMaxStreams * 12);

    Location systemInfo;
    putSystemInfo(out, systemInfo);
    streams.emplace_back(kSystemInfoStream, systemInfo);

    // Threads: the crashed one from its captured registers, the others asked one by one.
    uint32_t ids[512];
    size_t threadCount = 0;
    // With snapshots given, ids[i] and snapshots[i] belong to the same thread, and the loop below
    // relies on that shared index. Both branches are limited to the 512 places in ids.
    if (snapshots != nullptr) {
        for (; threadCount < snapshotCount && threadCount < 512; ++threadCount) {
            ids[threadCount] = snapshots[threadCount].sysThreadId;
        }
    } else {
        threadCount = ListThreads(ids, 512);
    }
    struct ThreadEntry {
        uint32_t id = 0;
        Location context;
        MemoryRange stack;
    };
    std::vector<ThreadEntry> threads;
    std::vector<MemoryRange> memory;
    Location crashedContext;
    auto snapshot = std::make_unique<ThreadSnapshot>();
    const uint32_t self = CurrentSysThreadId();
    for (size_t i = 0; i < threadCount; ++i) {
        ThreadEntry entry;
        entry.id = ids[i];
        const MachineContext* context = nullptr;
        // Tested first, so that the record's registers win over a snapshot or a capture made now,
        // which would show where the thread is at this moment and not where it crashed.
        if (ids[i] == record.sysThreadId) {
            context = &record.context;
        } else if (snapshots != nullptr) {
            context = snapshots[i].valid ? &snapshots[i].context : nullptr;
        } else if (ids[i] != self && SnapshotThread(ids[i], *snapshot, 200)) {
            // One snapshot object serves thread after thread. putContext copies the registers out
            // before the next pass overwrites them, so context must not be used beyond this pass.
            context = &snapshot->context;
        } else if (ids[i] == self) {
            CaptureCurrentContext(snapshot->context);
            context = &snapshot->context;
        }
        if (context == nullptr) {
            continue; // a thread that cannot answer has no registers to show
        }
        entry.context = putContext(out, *context);
        if (ids[i] == record.sysThreadId) {
            crashedContext = entry.context;
        }
        uint64_t registers[17];
        // In this array index 6 is the stack pointer and index 16 the instruction pointer, unlike
        // the table in putContext, where rsp has index 4.
        ContextRegisters(*context, registers);
        // Include the red zone below the stack pointer.
        const uint64_t sp = registers[6] >= 128 ? registers[6] - 128 : registers[6];
        const uint64_t end = mappingEnd(maps, sp);
        if (end > sp) {
            // The stack grows downwards, so the callers' frames lie between sp and the end of the
            // mapping. With 0x3000 bytes left, all 12288 are copied; with 0x20000 only the first
            // 65536 are, which drops the outermost frames.
            const size_t length = static_cast<size_t>(end - sp < kMaxStackBytes ? end - sp : kMaxStackBytes);
            entry.stack = putMemory(out, sp, length);
            // The memory list gets the same location as the thread entry, so the stack's bytes are
            // in the file once and referred to twice.
            memory.push_back(entry.stack);
        }
        threads.push_back(entry);
    }
    out.align(4);
    // The offset is known now, the size only after the entries are written. Each entry takes 48
    // bytes behind a 4-byte count, so three threads give 148. The other lists below are measured
    // the same way.
    Location threadList{0, out.size()};
    out.put<uint32_t>(static_cast<uint32_t>(threads.size()));
    for (const ThreadEntry& entry : threads) {
        out.put<uint32_t>(entry.id);
        out.put<uint32_t>(0); // suspend count
        out.put<uint32_t>(0); // priority class
        out.put<uint32_t>(0); // priority
        out.put<uint64_t>(0); // thread environment block
        out.put<uint64_t>(entry.stack.start);
        out.put<uint32_t>(entry.stack.location.size);
        out.put<uint32_t>(entry.stack.location.rva);
        out.put<uint32_t>(entry.context.size);
        out.put<uint32_t>(entry.context.rva);
    }
    threadList.size = out.size() - threadList.rva;
    streams.emplace_back(kThreadListStream, threadList);

    // Code around the faulting instruction.
    uint64_t registers[17];
    ContextRegisters(record.context, registers);
    // Asks for 128 bytes on either side of the instruction pointer. The test keeps the subtraction
    // from wrapping below zero, so a jump to a null address simply adds no code range.
    if (registers[16] > 128) {
        const MemoryRange code = putMemory(out, registers[16] - 128, 256);
        if (code.location.size > 0) {
            memory.push_back(code);
        }
    }

    // Modules.
    auto modules = std::make_unique<Vey::Callstack::ModuleRecord[]>(Vey::Callstack::kMaxModules);
    const size_t moduleCount = Vey::Callstack::EnumerateModules(modules.get(), Vey::Callstack::kMaxModules);
    std::vector<uint32_t> names(moduleCount);
    std::vector<Location> cvRecords(moduleCount);
    for (size_t i = 0; i < moduleCount; ++i) {
        names[i] = putString(out, modules[i].path);
        BuildIdQuery query;
        query.base = modules[i].base;
        dl_iterate_phdr(findBuildId, &query);
        if (!query.id.empty()) {
            out.align(4);
            // Signature plus id: 20 id bytes make a size of 24. A module without a build id keeps
            // a size and offset of 0 in its entry.
            cvRecords[i] = {static_cast<uint32_t>(4 + query.id.size()), out.size()};
            out.put<uint32_t>(kCvSignatureElf);
            out.putBytes(query.id.data(), query.id.size());
        }
    }
    out.align(4);
    Location moduleList{0, out.size()};
    out.put<uint32_t>(static_cast<uint32_t>(moduleCount));
    for (size_t i = 0; i < moduleCount; ++i) {
        out.put<uint64_t>(modules[i].base);
        out.put<uint32_t>(static_cast<uint32_t>(modules[i].size));
        out.put<uint32_t>(0); // checksum
        out.put<uint32_t>(0); // time stamp
        out.put<uint32_t>(names[i]);
        out.zeros(52); // version record
        out.put<uint32_t>(cvRecords[i].size);
        out.put<uint32_t>(cvRecords[i].rva);
        out.put<uint32_t>(0);
        out.put<uint32_t>(0);
        out.put<uint64_t>(0);
        out.put<uint64_t>(0);
    }
    moduleList.size = out.size() - moduleList.rva;
    streams.emplace_back(kModuleListStream, moduleList);

    out.align(4);
    Location memoryList{0, out.size()};
    out.put<uint32_t>(static_cast<uint32_t>(memory.size()));
    for (const MemoryRange& range : memory) {
        out.put<uint64_t>(range.start);
        out.put<uint32_t>(range.location.size);
        out.put<uint32_t>(range.location.rva);
    }
    memoryList.size = out.size() - memoryList.rva;
    streams.emplace_back(kMemoryListStream, memoryList);

    if (withException) {
        out.align(4);
        // The 168 bytes are 8 for the thread id and its padding, 152 for the exception with its
        // fifteen unused parameter slots, and 8 for the context location. The puts below must keep
        // adding up to this.
        Location exception{168, out.size()};
        out.put<uint32_t>(record.sysThreadId);
        out.put<uint32_t>(0);
        out.put<uint32_t>(
            static_cast<uint32_t>(record.signal)); // the signal, as minidumps of this system carry it
        out.put<uint32_t>(static_cast<uint32_t>(record.signalCode));
        out.put<uint64_t>(0);
        out.put<uint64_t>(record.faultAddress);
        out.put<uint32_t>(0);
        out.put<uint32_t>(0);
        out.zeros(15 * 8);
        // Refers to the registers already stored for the crashed thread's list entry instead of
        // writing them a second time.
        out.put<uint32_t>(crashedContext.size);
        out.put<uint32_t>(crashedContext.rva);
        streams.emplace_back(kExceptionStream, exception);
    }

    out.align(4);
    Location misc{24, out.size()};
    out.put<uint32_t>(24);
    out.put<uint32_t>(1); // the process id is valid
    out.put<uint32_t>(static_cast<uint32_t>(getpid()));
    out.zeros(12);
    streams.emplace_back(kMiscInfoStream, misc);

    // This is the text read at the start, the same one that bounded the stack copies, so a reader
    // of the dump sees the mappings those copies were based on.
    Location mapsText{static_cast<uint32_t>(maps.size()), out.size()};
    out.putBytes(maps.data(), maps.size());
    streams.emplace_back(kLinuxMapsStream, mapsText);

    out.patch<uint32_t>(0, kSignature);
    out.patch<uint32_t>(4, kVersion);
    // Count and directory are right only once the last stream has been added, so new streams
    // belong above this block.
    out.patch<uint32_t>(8, static_cast<uint32_t>(streams.size()));
    out.patch<uint32_t>(12, 32);
    out.patch<uint32_t>(16, 0);
    out.patch<uint32_t>(20, static_cast<uint32_t>(std::time(nullptr)));
    out.patch<uint64_t>(24, 0);
    for (size_t i = 0; i < streams.size() && i < kMaxStreams; ++i) {
        const uint32_t at = 32 + static_cast<uint32_t>(i) * 12;
        out.patch<uint32_t>(at, streams[i].first);
        out.patch<uint32_t>(at + 4, streams[i].second.size);
        out.patch<uint32_t>(at + 8, streams[i].second.rva);
    }

    const int fd = OpenPrivateFileForWrite(path);
    if (fd < 0) {
        return false;
    }
    size_t written = 0;
    // write may take only part of the data, so the loop goes on from the count reached. An error
    // or a return of 0 ends it, and the shortfall then makes the function return false.
    while (written < out.size()) {
        const ssize_t got = write(fd, out.data() + written, out.size() - written);
        if (got <= 0) {
            break;
        }
        written += static_cast<size_t>(got);
    }
    fsync(fd);
    close(fd);
    return written == out.size();
}

} // namespace Vey::Debug::Platform
