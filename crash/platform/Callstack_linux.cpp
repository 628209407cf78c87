/*
 * Walks call stacks with libunwind and answers questions about loaded ELF images through
 * dl_iterate_phdr. A walk starts from the calling thread, from three saved registers or from a
 * full machine context; the last two meet in GetCallstackFromMachineContext, which hands back to
 * GetCallstack when the instruction pointer is zero. Module queries put a small state struct on
 * the stack and pass it to a callback, whose nonzero result ends the iteration. Results go into
 * buffers the caller owns, and the only state kept between calls is the allocator pointer.
 */
#include "crash/callstack/Callstack.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <ucontext.h>
#include <unistd.h>

#include "base/allocator/ICoreAllocator.h"
#include "crash/platform/ThreadSnapshot.h"

namespace VeyCallstack {

namespace {
// Null means none was chosen yet. The release stores pair with the acquire load, so a thread that
// sees the pointer also sees the object set up before it was stored.
std::atomic<Vey::Allocator::ICoreAllocator*> gAllocator{nullptr};
}

// The default allocator is looked up on first use and then kept. After SetAllocator(nullptr) the
// next call falls back to it again.
Vey::Allocator::ICoreAllocator* GetAllocator() {
    Vey::Allocator::ICoreAllocator* allocator = gAllocator.load(std::memory_order_acquire);
    if (allocator == nullptr) {
        allocator = Vey::Allocator::GetDefaultAllocator();
        gAllocator.store(allocator, std::memory_order_release);
    }
    return allocator;
}

void SetAllocator(Vey::Allocator::ICoreAllocator* allocator) {
    gAllocator.store(allocator, std::memory_order_release);
}

} // namespace VeyCallstack

namespace Vey::Callstack {

namespace {

// Appends return addresses after the `count` entries already filled and returns the new total.
// unw_step gives 0 at the outermost frame and a negative value on error; both end the walk, and
// the frames found so far are kept.
size_t walk(unw_cursor_t& cursor, void* addresses[], size_t capacity, size_t count) {
    while (count < capacity && unw_step(&cursor) > 0) {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) {
            break;
        }
        addresses[count++] = reinterpret_cast<void*>(ip);
    }
    return count;
}

// Cuts the text to fit and always terminates it when capacity is not 0. The result is the length
// written, not that of the source: "libfoo" into 4 bytes gives "lib" and 3.
size_t copyText(char* buffer, size_t capacity, const char* text) {
    if (capacity == 0) {
        return 0;
    }
    size_t length = std::strlen(text);
    if (length >= capacity) {
        length = capacity - 1;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return length;
}

// The program's own path; the loader names it with an empty text.
size_t selfPath(char* buffer, size_t capacity) {
    if (capacity == 0) {
        return 0;
    }
    // readlink adds no terminator, so one byte is held back for it.
    const ssize_t got = readlink("/proc/self/exe", buffer, capacity - 1);
    if (got <= 0) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[got] = '\0';
    return static_cast<size_t>(got);
}

struct ImageRange {
    uint64_t base = 0;
    uint64_t size = 0;
};

// The span from the lowest PT_LOAD start to the highest end, gaps included. With load address
// 0x10000 and segments at 0 (0x1000 bytes) and 0x2000 (0x500 bytes), base is 0x10000 and size
// 0x2500. An image without PT_LOAD gives size 0.
ImageRange imageRange(const dl_phdr_info* info) {
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) {
            continue;
        }
        low = header.p_vaddr < low ? header.p_vaddr : low;
        const uint64_t end = header.p_vaddr + header.p_memsz;
        high = end > high ? end : high;
    }
    if (low == UINT64_MAX) {
        return {};
    }
    return {info->dlpi_addr + low, high - low};
}

void fillRecord(const dl_phdr_info* info, ModuleRecord& record) {
    const ImageRange range = imageRange(info);
    record.base = range.base;
    record.size = range.size;
    record.handle = range.base;
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
        selfPath(record.path, sizeof(record.path));
    } else {
        copyText(record.path, sizeof(record.path), info->dlpi_name);
    }
    const char* name = std::strrchr(record.path, '/');
    name = name != nullptr ? name + 1 : record.path;
    copyText(record.name, sizeof(record.name), name);
    char* dot = std::strrchr(record.name, '.');
    // "libfoo.so.1" keeps "libfoo.so" like a Windows name keeps what is before its last dot.
    if (dot != nullptr && dot != record.name) {
        *dot = '\0';
    }
}

// With `records` null the images are only counted, and `capacity` is not looked at.
struct Enumeration {
    ModuleRecord* records = nullptr;
    size_t capacity = 0;
    size_t count = 0;
};

int enumerateOne(dl_phdr_info* info, size_t, void* data) {
    auto* state = static_cast<Enumeration*>(data);
    if (state->count >= kMaxModules) {
        return 1;
    }
    // Skipped before the count goes up, so the filled records stay contiguous.
    if (imageRange(info).size == 0) {
        return 0;
    }
    if (state->records != nullptr) {
        if (state->count >= state->capacity) {
            return 1;
        }
        fillRecord(info, state->records[state->count]);
    }
    ++state->count;
    return 0;
}

struct AddressQuery {
    uint64_t address = 0;
    char* buffer = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    bool found = false;
};

// Tests each loaded segment by itself, end exclusive, so an address in a gap between two segments
// belongs to no module, though imageRange would span it.
int findAddress(dl_phdr_info* info, size_t, void* data) {
    auto* query = static_cast<AddressQuery*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) {
            continue;
        }
        const uint64_t start = info->dlpi_addr + header.p_vaddr;
        if (query->address >= start && query->address < start + header.p_memsz) {
            query->found = true;
            if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
                query->length = selfPath(query->buffer, query->capacity);
            } else {
                query->length = copyText(query->buffer, query->capacity, info->dlpi_name);
            }
            return 1;
        }
    }
    return 0;
}

// Takes both separators, so Windows-style paths work too. A path ending in a separator gives an
// empty name.
const char* fileNamePart(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return name;
}

// `self` asks for the main program and leaves `name` unused.
struct BaseQuery {
    const char* name = nullptr;
    bool self = false;
    uint64_t base = 0;
};

int findBase(dl_phdr_info* info, size_t, void* data) {
    auto* query = static_cast<BaseQuery*>(data);
    const bool isSelf = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    if (query->self) {
        if (isSelf) {
            query->base = imageRange(info).base;
            return 1;
        }
        return 0;
    }
    char path[kModulePathCapacity];
    if (isSelf) {
        // The loader gives the main program no name, so its real path is fetched to let it be
        // found by file name as well.
        selfPath(path, sizeof(path));
    } else {
        copyText(path, sizeof(path), info->dlpi_name);
    }
    if (path[0] != '\0' && SameModuleName(path, query->name)) {
        query->base = imageRange(info).base;
        return 1;
    }
    return 0;
}

} // namespace

// Must keep a frame of its own: the first unw_step drops one frame, and if this were inlined that
// would be the caller's.
__attribute__((noinline)) size_t GetCallstack(void* addresses[], size_t capacity,
                                              const StackContext* context) {
    if (capacity == 0) {
        return 0;
    }
    ucontext_t machine;
    if (context == nullptr) {
        unw_context_t own;
        unw_getcontext(&own);
        unw_cursor_t cursor;
        if (unw_init_local(&cursor, &own) != 0) {
            return 0;
        }
        // The first step leaves this function, so the first address is the caller's.
        return walk(cursor, addresses, capacity, 0);
    }
    uint64_t ip = context->instructionPointer;
    uint64_t sp = context->stackPointer;
    if (ip == 0 && sp != 0) {
        // Taken at a call: the return address sits at the stack pointer.
        if (Vey::Debug::Platform::SafeRead(reinterpret_cast<const void*>(sp), &ip, sizeof(ip)) !=
            sizeof(ip)) {
            return 0;
        }
        // Steps over the 8-byte return address just read, as a return would: a stack pointer of
        // 0x1000 becomes 0x1008, the caller's value at that point.
        sp += 8;
    }
    if (ip == 0) {
        return 0;
    }
    // Fills the whole structure with valid values first, since only three registers are known. It
    // has to come before the assignments, which it would otherwise overwrite.
    getcontext(&machine);
    machine.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(ip);
    machine.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp);
    machine.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(context->framePointer);
    return GetCallstackFromMachineContext(addresses, capacity, &machine);
}

// The first entry is the context's own instruction pointer, and the callers follow. If libunwind
// cannot start, that one entry is still returned.
size_t GetCallstackFromMachineContext(void* addresses[], size_t capacity, const void* machineContext) {
    if (capacity == 0 || machineContext == nullptr) {
        return 0;
    }
    auto* machine = const_cast<ucontext_t*>(static_cast<const ucontext_t*>(machineContext));
    const uint64_t ip = static_cast<uint64_t>(machine->uc_mcontext.gregs[REG_RIP]);
    if (ip == 0) {
        // A call through a null pointer: start from the return address it left.
        StackContext fromCall;
        fromCall.stackPointer = static_cast<uint64_t>(machine->uc_mcontext.gregs[REG_RSP]);
        fromCall.framePointer = static_cast<uint64_t>(machine->uc_mcontext.gregs[REG_RBP]);
        // This cannot loop: GetCallstack comes back here only with a nonzero instruction pointer
        // read from the stack, and returns 0 otherwise.
        return fromCall.stackPointer != 0 ? GetCallstack(addresses, capacity, &fromCall) : 0;
    }
    addresses[0] = reinterpret_cast<void*>(ip);
    unw_cursor_t cursor;
    // The signal-frame flag tells libunwind that the instruction pointer is the interrupted
    // instruction itself, not a return address, so unwind data is looked up for exactly that
    // address. The cast works because unw_context_t is ucontext_t on this platform.
    if (unw_init_local2(&cursor, reinterpret_cast<unw_context_t*>(machine), UNW_INIT_SIGNAL_FRAME) != 0) {
        return 1;
    }
    return walk(cursor, addresses, capacity, 1);
}

// `machineContext` must point to a ucontext_t; null is not checked.
void MakeStackContext(StackContext& out, const void* machineContext) {
    const auto* machine = static_cast<const ucontext_t*>(machineContext);
    out.instructionPointer = static_cast<uint64_t>(machine->uc_mcontext.gregs[REG_RIP]);
    out.stackPointer = static_cast<uint64_t>(machine->uc_mcontext.gregs[REG_RSP]);
    out.framePointer = static_cast<uint64_t>(machine->uc_mcontext.gregs[REG_RBP]);
}

bool CaptureThreadContext(StackContext& out, uint64_t sysThreadId) {
    // Cleared first, so a failed snapshot leaves no registers from an earlier use.
    out = StackContext{};
    Vey::Debug::Platform::ThreadSnapshot snapshot;
    if (!Vey::Debug::Platform::SnapshotThread(static_cast<uint32_t>(sysThreadId), snapshot, 200)) {
        return false;
    }
    MakeStackContext(out, snapshot.context.bytes);
    return out.instructionPointer != 0;
}

bool CaptureThreadContextByHandle(StackContext& out, uint64_t threadHandle) {
    // Both values select the calling thread; any other is used as a system thread id unchanged.
    if (threadHandle == 0 || threadHandle == 0x7FFFFFFF) {
        threadHandle = Vey::Debug::Platform::CurrentSysThreadId();
    }
    return CaptureThreadContext(out, threadHandle);
}

// Returns the length of the path written, cut to capacity. An address outside the loaded segments
// gives 0 and an empty buffer.
size_t GetModuleFromAddress(const void* address, char* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return 0;
    }
    buffer[0] = '\0';
    AddressQuery query;
    query.address = reinterpret_cast<uint64_t>(address);
    query.buffer = buffer;
    query.capacity = capacity;
    dl_iterate_phdr(findAddress, &query);
    if (!query.found) {
        buffer[0] = '\0';
        return 0;
    }
    return query.length;
}

// Returns the number of records filled, or with null `records` the number of images, at most
// kMaxModules in both cases.
size_t EnumerateModules(ModuleRecord* records, size_t capacity) {
    Enumeration state;
    state.records = records;
    state.capacity = capacity;
    dl_iterate_phdr(enumerateOne, &state);
    return state.count;
}

// Null asks for the main program. The first image whose name matches wins, and 0 means none did.
uint64_t GetModuleBaseAddress(const char* fileNameOrPath) {
    BaseQuery query;
    query.self = fileNameOrPath == nullptr;
    query.name = fileNameOrPath;
    // findBase compares against paths held in a buffer of this size, terminator included, so a
    // longer name is turned away before the loader is asked.
    if (!query.self && std::strlen(fileNameOrPath) >= kModulePathCapacity) {
        return 0;
    }
    dl_iterate_phdr(findBase, &query);
    return query.base;
}

// Ignores folders, ASCII case and whatever follows the last dot: "/usr/lib/libfoo.so" matches
// "LIBFOO.dll", both being "libfoo". "libfoo.so.1" does not match "libfoo.so", as 9 characters
// remain against 6.
bool SameModuleName(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    a = fileNamePart(a);
    b = fileNamePart(b);
    const char* dotA = std::strrchr(a, '.');
    const char* dotB = std::strrchr(b, '.');
    const size_t lengthA = dotA != nullptr ? static_cast<size_t>(dotA - a) : std::strlen(a);
    const size_t lengthB = dotB != nullptr ? static_cast<size_t>(dotB - b) : std::strlen(b);
    if (lengthA != lengthB) {
        return false;
    }
    for (size_t i = 0; i < lengthA; ++i) {
        // tolower is undefined for negative values other than EOF, and plain char may be signed,
        // hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace Vey::Callstack
