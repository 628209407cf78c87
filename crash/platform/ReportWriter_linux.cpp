/*
 * Fills the sections of a crash report that depend on Linux: system, application, open files,
 * threads, processes, stack and modules. The facts come mostly from /proc, from libc calls such as
 * uname and sysinfo, and from the dynamic loader's segment list, and they go out through the
 * writer's own WriteKeyValue, WriteText and WriteFormatted. The helpers at the top read a /proc
 * file into a caller's buffer, pick one field from it, or find the segment or mapping that holds
 * an address. Sections do not depend on one another, but the thread list prefers snapshots already
 * held by the writer to a live listing.
 */
#include "crash/handler/ReportWriter.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <memory>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/stdc/StdCPrintf.h"
#include "base/stdc/StdCString.h"
#include "crash/callstack/Callstack.h"
#include "crash/platform/ThreadSnapshot.h"

namespace Vey::Debug {

namespace {

const char kUnavailable[] = "(info currently unavailable for this platform or process)";

// Reads a small file from /proc or /sys whole into the buffer; the length read.
size_t readSmallFile(const char* path, char* buffer, size_t capacity) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || capacity == 0) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    size_t total = 0;
    // Files in /proc may arrive in several pieces, so reading goes on until nothing more comes.
    // One byte is held back for the closing zero, and a longer file is cut at capacity - 1.
    while (total + 1 < capacity) {
        const ssize_t got = read(fd, buffer + total, capacity - 1 - total);
        if (got <= 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    close(fd);
    buffer[total] = '\0';
    return total;
}

// The value after "key:" on its own line of a "key: value" file, trimmed.
bool findField(const char* text, const char* key, char* out, size_t capacity) {
    const size_t keyLength = std::strlen(key);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        // A matching start is not enough: after optional blanks a colon must follow. Asked for
        // "model", the line "model name : x" is passed over because an 'n' comes where the colon
        // should be.
        if (std::strncmp(line, key, keyLength) == 0) {
            const char* value = line + keyLength;
            while (*value == ' ' || *value == '\t') {
                ++value;
            }
            if (*value == ':') {
                ++value;
                while (*value == ' ' || *value == '\t') {
                    ++value;
                }
                size_t length = 0;
                // The value ends at the line's end or at capacity - 1 characters, whichever is
                // first, which leaves room for the zero.
                while (value[length] != '\0' && value[length] != '\n' && length + 1 < capacity) {
                    out[length] = value[length];
                    ++length;
                }
                out[length] = '\0';
                return true;
            }
        }
        line = std::strchr(line, '\n');
        if (line != nullptr) {
            ++line;
        }
    }
    return false;
}

// Carries the address into findSegment and the result back out. A section of 0 means no segment,
// because numbering starts at 1.
struct SegmentQuery {
    uint64_t address = 0;
    uint32_t section = 0;
    uint64_t offset = 0;
    bool found = false;
};

// Callback for dl_iterate_phdr, which calls it once per loaded object and stops at the first
// non-zero return.
int findSegment(dl_phdr_info* info, size_t, void* data) {
    auto* query = static_cast<SegmentQuery*>(data);
    uint32_t index = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) {
            continue;
        }
        // Load segments alone are numbered, so the section is not the index in the program header
        // table.
        ++index;
        const uint64_t start = info->dlpi_addr + header.p_vaddr;
        // The end is exclusive, and p_memsz takes in the zero-filled tail that the file does not
        // hold. With an object loaded at 0x7f0000000000 and its second load segment at 0x1000,
        // address 0x7f0000001234 becomes section 2, offset 0x234.
        if (query->address >= start && query->address < start + header.p_memsz) {
            query->section = index;
            query->offset = query->address - start;
            query->found = true;
            return 1;
        }
    }
    return 0;
}

// The mapping of /proc/self/maps that holds the address: its start and end.
bool mappingOf(uint64_t address, uint64_t& start, uint64_t& end) {
    // One mebibyte is too much to put on a crashing thread's stack. Mappings listed beyond that
    // size are not found.
    auto text = std::make_unique<char[]>(1 << 20);
    const size_t length = readSmallFile("/proc/self/maps", text.get(), 1 << 20);
    for (const char* line = text.get(); line < text.get() + length;) {
        unsigned long long low = 0;
        unsigned long long high = 0;
        if (std::sscanf(line, "%llx-%llx", &low, &high) == 2 && address >= low && address < high) {
            start = low;
            end = high;
            return true;
        }
        const char* next = std::strchr(line, '\n');
        if (next == nullptr) {
            break;
        }
        line = next + 1;
    }
    return false;
}

} // namespace

size_t ReportWriter::GetMachineName(char* buffer, size_t capacity) const {
    if (gethostname(buffer, capacity) != 0 || capacity == 0) {
        return Vey::StdC::Strlcpy(buffer, "(unknown machine name)", capacity);
    }
    // POSIX does not promise a closing zero when the host name was cut to fit.
    buffer[capacity - 1] = '\0';
    return std::strlen(buffer);
}

// Combines two sources: the loader's segment list gives section and offset, and
// GetModuleFromAddress gives the path. When either finds nothing, the result is "<unknown>" with
// section and offset both 0, so a real offset never stands beside an unknown module. The return
// value is then 0, not the length of the placeholder, and callers can test for it.
size_t ReportWriter::GetModuleOfAddress(uint64_t address, char* path, size_t capacity, uint32_t* section,
                                        uint64_t* offset) const {
    SegmentQuery query;
    query.address = address;
    dl_iterate_phdr(findSegment, &query);
    size_t length = 0;
    if (query.found) {
        length = Vey::Callstack::GetModuleFromAddress(reinterpret_cast<const void*>(address), path, capacity);
    }
    if (length == 0) {
        Vey::StdC::Strlcpy(path, "<unknown>", capacity);
        query.section = 0;
        query.offset = 0;
    }
    if (section != nullptr) {
        *section = query.section;
    }
    if (offset != nullptr) {
        *offset = query.offset;
    }
    return length;
}

bool ReportWriter::WriteSystemInfo() {
    if (GetOption(kOptionReportComputerName) != 0) {
        char name[64];
        GetMachineName(name, 32);
        WriteKeyValue("Computer name", name);
    }
    if (GetOption(kOptionReportUserAndProcesses) != 0) {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[1024];
        // getpwuid_r also returns 0 when the user has no entry, and then leaves the result pointer
        // null, so both have to be checked.
        if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
            WriteKeyValue("User name", found->pw_name);
        }
    }
    WriteKeyValue("VEY_PLATFORM", "Linux on x64");
    utsname system{};
    if (uname(&system) == 0) {
        WriteKeyValueFormatted("OS name", "%s %s, 64 bit", system.sysname, system.release);
        WriteKeyValue("OS version number", system.release);
        WriteKeyValue("OS service pack", system.version[0] != '\0' ? system.version : "<none>");
    }
    char status[4096];
    readSmallFile("/proc/self/status", status, sizeof(status));
    // The preset value stands when the field is missing, and then reads as no debugger.
    char tracer[32] = "0";
    findField(status, "TracerPid", tracer, sizeof(tracer));
    // TracerPid is the id of the process tracing this one, and 0 when there is none.
    WriteKeyValue("Debugger present", std::strcmp(tracer, "0") != 0 ? "yes" : "no");
    WriteKeyValueFormatted("CPU count", "%u", static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    WriteKeyValue("Processor type", "x86-64");
    char cpuinfo[8192];
    // The file repeats its fields for each processor. The buffer may hold just the beginning,
    // which is enough because findField takes the first match.
    readSmallFile("/proc/cpuinfo", cpuinfo, sizeof(cpuinfo));
    char value[128];
    if (findField(cpuinfo, "cpu family", value, sizeof(value))) {
        WriteKeyValue("Processor level", value);
    }
    if (findField(cpuinfo, "model", value, sizeof(value))) {
        WriteKeyValue("Processor revision", value);
    }
    struct sysinfo memory {};
    if (sysinfo(&memory) == 0) {
        // The memory fields count units of mem_unit bytes. A unit of 0 is taken as one byte, so
        // the totals do not collapse to zero.
        const unsigned long long unit = memory.mem_unit != 0 ? memory.mem_unit : 1;
        const unsigned long long total = memory.totalram * unit;
        const unsigned long long available = memory.freeram * unit;
        // The share in use is what the free share leaves: 4 GiB free of 16 GiB gives 100 - 25 =
        // 75. Free memory here excludes the page cache, so cached files count as used. The test
        // for a zero total prevents a division by zero.
        WriteKeyValueFormatted("Memory load", "%d%%",
                               total != 0 ? static_cast<int>(100 - available * 100 / total) : 0);
        // Shifting by 20 turns bytes into mebibytes, so 16 GiB is written as 16384.
        WriteKeyValueFormatted("Total physical memory", "%lld Mb", static_cast<long long>(total >> 20));
        WriteKeyValueFormatted("Available physical memory", "%lld Mb",
                               static_cast<long long>(available >> 20));
        WriteKeyValueFormatted("Total page file memory", "%lld Mb",
                               static_cast<long long>((memory.totalswap * unit) >> 20));
        WriteKeyValueFormatted("Available page file memory", "%lld Mb",
                               static_cast<long long>((memory.freeswap * unit) >> 20));
    }
    return true;
}

bool ReportWriter::WriteAppInfo() {
    char path[260];
    Vey::StdC::GetCurrentProcessPath(path, sizeof(path));
    WriteKeyValue("App path", path);
    WriteKeyValue("Language", "C++20");
#if defined(__clang__)
    // Clang defines __GNUC__ as well, so it has to be tested before GCC.
    WriteKeyValueFormatted("Compiler", "Clang %d.%d.%d", __clang_major__, __clang_minor__,
                           __clang_patchlevel__);
#elif defined(__GNUC__)
    WriteKeyValueFormatted("Compiler", "GCC %d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    WriteKeyValue("Compiler", "unknown");
#endif
    WriteKeyValue("Addressing", "64 bit");
    return true;
}

bool ReportWriter::WriteOpenFiles() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        WriteText(kUnavailable, true);
        return false;
    }
    // Listing the directory opens a descriptor of its own, which would otherwise show up among the
    // program's files.
    const int own = dirfd(folder);
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || std::atoi(entry->d_name) == own) {
            continue;
        }
        char link[300];
        std::snprintf(link, sizeof(link), "/proc/self/fd/%s", entry->d_name);
        char target[512];
        // readlink adds no closing zero, so one byte is kept free for it.
        const ssize_t length = readlink(link, target, sizeof(target) - 1);
        if (length <= 0) {
            continue;
        }
        target[length] = '\0';
        struct stat info {};
        // stat goes through the descriptor's link rather than the path text, so it reaches the
        // open file even if its name has since been removed or reused.
        if (target[0] != '/' || stat(link, &info) != 0) {
            continue; // pipes, sockets and other objects without a path
        }
        WriteFormatted("Size: %9llu Type: %4s Path: %s\r\n", static_cast<unsigned long long>(info.st_size),
                       S_ISDIR(info.st_mode) ? "dir" : "file", target);
    }
    closedir(folder);
    return true;
}

bool ReportWriter::WriteThreadList() {
    // A call that belongs to another writer is handed to it whole; with no writer for this thread
    // nothing is written.
    ReportWriter* const to = writerForThisThread();
    if (to != this) {
        return to != nullptr && to->WriteThreadList();
    }
    uint32_t ids[512];
    size_t count = 0;
    // Snapshots describe the threads as they were when captured, so they go before a live listing.
    // Both ways stop at the 512 ids the array holds.
    if (mSnapshots != nullptr) {
        for (; count < mSnapshotCount && count < 512; ++count) {
            ids[count] = mSnapshots[count].sysThreadId;
        }
    } else {
        count = Vey::Debug::Platform::ListThreads(ids, 512);
    }
    if (count == 0) {
        WriteText(kUnavailable, true);
        return false;
    }
    const uint32_t self = Vey::Debug::Platform::CurrentSysThreadId();
    for (size_t i = 0; i < count; ++i) {
        errno = 0;
        // On Linux this accepts a thread id and gives that thread's nice value, from -20 to 19,
        // where a lower number means more processor time.
        const long priority = getpriority(PRIO_PROCESS, ids[i]);
        WriteKeyValueFormatted("Thread", "SysThreadId (DWORD): %u%s, Windows thread base priority: %ld",
                               ids[i], ids[i] == mExceptionSysThreadId ? " (exception thread)" : "",
                               priority);
        // The exception thread gets its line here but no call stack. The second argument tells
        // WriteThreadCallstack whether the stack is that of the calling thread.
        if (ids[i] != mExceptionSysThreadId) {
            WriteThreadCallstack(ids[i], ids[i] == self, nullptr);
        }
    }
    return true;
}

bool ReportWriter::WriteProcessList() {
    if (GetOption(kOptionReportUserAndProcesses) == 0) {
        WriteText("kOptionReportProcessList is currently disabled. Use ReportWriter::SetOption to enable it.",
                  true);
        return false;
    }
    DIR* folder = opendir("/proc");
    if (folder == nullptr) {
        WriteText(kUnavailable, true);
        return false;
    }
    int written = 0;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        char path[300];
        std::snprintf(path, sizeof(path), "/proc/%s/comm", entry->d_name);
        char name[64];
        // A process can end between the listing and this read; it then yields nothing and is left
        // out.
        if (readSmallFile(path, name, sizeof(name)) == 0) {
            continue;
        }
        // The kernel ends the name with a line feed. If there is none, strcspn gives the index of
        // the closing zero and the write changes nothing.
        name[std::strcspn(name, "\n")] = '\0';
        WriteFormatted("0x%08x %s\r\n", static_cast<unsigned>(std::atoi(entry->d_name)), name);
        ++written;
    }
    closedir(folder);
    if (written == 0) {
        WriteText(kUnavailable, true);
    }
    return true;
}

bool ReportWriter::WriteStackData(uint64_t stackPointer, size_t size) {
    uint64_t start = 0;
    uint64_t end = 0;
    // The crashed thread's stack is the mapping that holds its stack pointer.
    if (stackPointer == 0 || !mappingOf(stackPointer, start, end)) {
        return WriteFormatted(
            "Stack pointer (%p) appears to point to invalid memory or some other thread's memory.\r\n",
            reinterpret_cast<void*>(stackPointer));
    }
    char probe;
    // A mapping can exist without being readable, so one byte is probed before the range is handed
    // to WriteMemoryView.
    if (Vey::Debug::Platform::SafeRead(reinterpret_cast<const void*>(stackPointer), &probe, 1) != 1) {
        return WriteFormatted(
            "Stack pointer (%p) appears to point to invalid memory or some other thread's memory.\r\n",
            reinterpret_cast<void*>(stackPointer));
    }
    const uint64_t from = (stackPointer > start ? stackPointer : start) & ~uint64_t(15);
    uint64_t to = stackPointer + size < end ? stackPointer + size : end;
    // The view covers whole 16-byte rows. A stack pointer ending in 0x1238 with size 0x100 gives
    // the range 0x1230 to 0x1340. The mapping's end is page-aligned, so rounding up does not go
    // past it.
    to = (to + 15) & ~uint64_t(15);
    return WriteMemoryView(from, static_cast<size_t>(to - from), stackPointer);
}

bool ReportWriter::WriteModuleList() {
    auto modules = std::make_unique<Vey::Callstack::ModuleRecord[]>(Vey::Callstack::kMaxModules);
    const size_t count = Vey::Callstack::EnumerateModules(modules.get(), Vey::Callstack::kMaxModules);
    if (count == 0) {
        WriteText("Failed to enumerate modules.", true);
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const Vey::Callstack::ModuleRecord& module = modules[i];
        char name[520];
        char path[520];
        // The quotes are added before formatting so that the 48-character column below counts them
        // as part of the name.
        std::snprintf(name, sizeof(name), "\"%s\"", module.name[0] != '\0' ? module.name : "<unknown>");
        std::snprintf(path, sizeof(path), "\"%s\"", module.path[0] != '\0' ? module.path : "<unknown>");
        // The entry column is written as zero for each module.
        WriteFormatted("base 0x%016llx size 0x%016llx entry 0x%016llx %-48s %s",
                       static_cast<unsigned long long>(module.base),
                       static_cast<unsigned long long>(module.size), 0ull, name, path);
        WriteLineEnd();
    }
    return true;
}

} // namespace Vey::Debug
