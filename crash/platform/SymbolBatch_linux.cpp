/*
 * Resolves a set of addresses to functions and source lines by running an external symbolizer, one
 * process per module. Add collects the addresses; Resolve maps them to files through
 * /proc/self/maps, starts several tools at once with their output on pipes, and gathers the text
 * until a deadline; Get hands out the answers. The tables lie in one anonymous mapping of fixed
 * size, so none of them grows on the heap. Answers are matched to addresses purely by order, so a
 * tool's arguments and its reply must be walked in the same entry order.
 */
#include "crash/callstack/SymbolBatch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "crash/callstack/AddressRep.h"

namespace Vey::Callstack {

namespace {

constexpr size_t kMapsCapacity = 4u << 20;
constexpr size_t kMaxMappings = 16384;
// Room for "0x", sixteen hex digits and the closing zero, 19 characters in all.
constexpr size_t kAddressTextSize = 24;
// Arguments before the addresses: tool, up to five options, "-e", the module, and the end mark.
constexpr size_t kMaxFixedArguments = 9;

// addr2line starts in a fraction of llvm-symbolizer's time, which loads a large library first.
const char* const kDefaultTools[] = {"/usr/bin/addr2line", "/usr/bin/llvm-symbolizer"};

// Uses the monotonic clock, so setting the system time during a run cannot move the deadline.
int64_t nowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Cuts the text to fit and always ends it. The source needs no closing zero, but capacity must be
// at least 1, or capacity - 1 would wrap.
void copyText(char* out, size_t capacity, const char* text, size_t length) {
    length = length < capacity - 1 ? length : capacity - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// Leaves p on the first character that is not a hex digit and returns false if there was no digit
// at all. On "1f0-2a0" it gives 0x1f0 and stops at the dash. Beyond sixteen digits the upper ones
// are shifted out.
bool parseHex(const char*& p, const char* end, uint64_t& value) {
    value = 0;
    const char* start = p;
    for (; p < end; ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) {
            break;
        }
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return p != start;
}

// Moves p past the rest of the current field and the blanks after it, to the next field or to the
// end.
void skipField(const char*& p, const char* end) {
    while (p < end && *p != ' ') {
        ++p;
    }
    while (p < end && *p == ' ') {
        ++p;
    }
}

// Lowest virtual address of the loaded segments of a 64-bit little-endian ELF file.
bool lowestLoadAddress(const char* path, uint64_t& lowest) {
    // O_NONBLOCK keeps the open from hanging if the path now names a pipe or a device, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    unsigned char header[64] = {};
    // Bytes 4 and 5 of an ELF header hold the class and the byte order; 2 and 1 mean 64-bit and
    // little-endian, the layout that the fixed offsets below rely on.
    bool ok = pread(fd, header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header)) &&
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
        // 56 is the size of a 64-bit program header, which the reads below assume. The limit on
        // the count bounds the work a damaged file can cause.
        ok = phentsize == 56 && phnum <= 256;
    }
    // Stands for no load segment found; a file without one is reported as a failure at the end.
    lowest = UINT64_MAX;
    for (unsigned i = 0; ok && i < phnum; ++i) {
        unsigned char segment[56];
        if (pread(fd, segment, sizeof(segment), static_cast<off_t>(phoff + i * 56u)) !=
            static_cast<ssize_t>(sizeof(segment))) {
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
    close(fd);
    return ok && lowest != UINT64_MAX;
}

} // namespace

// Working memory of a batch, obtained zero-filled from mmap without a constructor and released
// without a destructor. New members must therefore be valid when all their bytes are zero and must
// own nothing that needs cleaning up.
struct SymbolBatch::Impl {
    struct Mapping {
        uint64_t start;
        uint64_t end;
        uint64_t offset;
        const char* path; // inside maps, ended by a zero
    };
    // The path points into maps, like that of a Mapping, so both are stale once readMaps runs
    // again.
    struct Module {
        const char* path;
        uint64_t base; // start of the mapping of the file's first byte
        uint64_t bias; // process address minus the file's own address
        size_t count;  // addresses in it
        bool usable;
    };
    struct Entry {
        uint64_t address;
        int32_t module; // -1: in no file
        int32_t line;
        int32_t found;
        char function[kTextCapacity];
        char file[kTextCapacity];
    };
    // A slot for one running tool. A pid above zero marks it as taken; text holds the first used
    // bytes of the output and has no closing zero.
    struct Run {
        pid_t pid;
        int output;
        size_t module;
        size_t used;
        bool finished;
        char text[kOutputCapacity];
    };

    Entry entries[kMaxAddresses];
    Module modules[kMaxModules];
    size_t moduleCount;
    Mapping mappings[kMaxMappings];
    size_t mappingCount;
    char maps[kMapsCapacity];
    Run runs[kMaxParallelTools];
    char addressTexts[kMaxAddresses][kAddressTextSize];
    // One argument list serves all runs, because vfork holds the parent back until the child has
    // called execve or exited, and by then the list may be rebuilt.
    char* arguments[kMaxAddresses + kMaxFixedArguments];
    size_t moduleEntries[kMaxAddresses]; // entry indexes of the module being started

    void readMaps() {
        mappingCount = 0;
        const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        size_t length = 0;
        while (length + 1 < kMapsCapacity) {
            const ssize_t got = read(fd, maps + length, kMapsCapacity - 1 - length);
            // A signal during the read is no end of file, so the read is repeated.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            length += static_cast<size_t>(got);
        }
        close(fd);
        maps[length] = '\0';
        char* line = maps;
        char* const end = maps + length;
        while (line < end && mappingCount < kMaxMappings) {
            char* lineEnd = static_cast<char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
            if (lineEnd == nullptr) {
                break; // cut off at the capacity
            }
            *lineEnd = '\0';
            const char* p = line;
            Mapping mapping{};
            // Takes start and end from "start-end". The conditions stop at the first failure, and
            // a line that does not parse is dropped further down.
            bool ok = parseHex(p, lineEnd, mapping.start) && p < lineEnd && *p++ == '-' &&
                      parseHex(p, lineEnd, mapping.end);
            skipField(p, lineEnd); // the range
            skipField(p, lineEnd); // the permissions
            ok = ok && parseHex(p, lineEnd, mapping.offset);
            skipField(p, lineEnd); // the offset
            skipField(p, lineEnd); // the device
            skipField(p, lineEnd); // the inode
            const size_t pathLength = static_cast<size_t>(lineEnd - p);
            static const char kDeleted[] = " (deleted)";
            // The path of a deleted file leads to nothing or to a newer file, whose symbols would
            // not fit the code in memory.
            const bool deleted =
                pathLength >= sizeof(kDeleted) - 1 &&
                std::memcmp(lineEnd - (sizeof(kDeleted) - 1), kDeleted, sizeof(kDeleted) - 1) == 0;
            // Keeps mappings with an absolute path, which leaves out anonymous memory and names
            // such as [stack]. The kernel lists mappings by rising address, so the array ends up
            // sorted, as the search in mappingOf needs.
            if (ok && p < lineEnd && *p == '/' && !deleted) {
                mapping.path = p;
                mappings[mappingCount++] = mapping;
            }
            line = lineEnd + 1;
        }
    }

    // Binary search for the first mapping that ends above the address, then a check that it also
    // begins at or below it. With mappings 0x1000-0x2000 and 0x5000-0x6000, address 0x3000 lands
    // on the second, whose start is too high, so the result is null. 0x2000 goes the same way,
    // because ends are exclusive.
    const Mapping* mappingOf(uint64_t address) const {
        size_t low = 0;
        size_t high = mappingCount;
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            if (mappings[middle].end <= address) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low < mappingCount && mappings[low].start <= address ? &mappings[low] : nullptr;
    }

    // Returns the index of the module with this path, adding it on first sight, or -1 when the
    // table is full.
    int32_t moduleOf(const char* path) {
        for (size_t i = 0; i < moduleCount; ++i) {
            if (std::strcmp(modules[i].path, path) == 0) {
                return static_cast<int32_t>(i);
            }
        }
        if (moduleCount == kMaxModules) {
            return -1;
        }
        Module& module = modules[moduleCount];
        module = Module{path, 0, 0, 0, false};
        bool based = false;
        for (size_t i = 0; i < mappingCount; ++i) {
            // The mapping at file offset 0 shows where the file's first byte was placed, and the
            // bias is worked out from there.
            if (mappings[i].offset == 0 && std::strcmp(mappings[i].path, path) == 0) {
                module.base = mappings[i].start;
                based = true;
                break;
            }
        }
        uint64_t lowest = 0;
        const long page = sysconf(_SC_PAGESIZE);
        if (based && lowestLoadAddress(path, lowest)) {
            // The kernel maps from a page boundary, so the lowest address is rounded down before
            // subtracting. A library at 0x7f1200000000 whose lowest address is 0 gets that base as
            // its bias; a program linked and loaded at 0x400000 gets 0.
            module.bias = module.base - (lowest & ~static_cast<uint64_t>(page > 0 ? page - 1 : 4095));
            module.usable = true;
        }
        // A module that cannot be used is recorded all the same, so its file is not opened again
        // for the next address in it.
        return static_cast<int32_t>(moduleCount++);
    }
};

SymbolBatch::SymbolBatch() = default;

SymbolBatch::~SymbolBatch() {
    if (mImpl != nullptr) {
        munmap(mImpl, sizeof(Impl));
    }
}

// Creates the working memory on first use; later calls find it in place. A failure leaves mImpl
// null, and the next call tries again.
bool SymbolBatch::reserve() {
    if (mImpl == nullptr) {
        // Pages are only backed once they are touched.
        void* memory = mmap(nullptr, sizeof(Impl), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) {
            return false;
        }
        mImpl = static_cast<Impl*>(memory); // zero-filled, which is every member's empty state
    }
    return true;
}

bool SymbolBatch::Add(uint64_t address) {
    if (!reserve()) {
        return false;
    }
    for (size_t i = 0; i < mCount; ++i) {
        // An address already present is accepted without a second entry, so indexes for Get follow
        // the order in which distinct addresses were added.
        if (mImpl->entries[i].address == address) {
            return true;
        }
    }
    if (mCount == kMaxAddresses) {
        return false;
    }
    mImpl->entries[mCount].address = address;
    // Needs setting by hand, because the zero-filled value would mean the first module.
    mImpl->entries[mCount].module = -1;
    ++mCount;
    mStats.addresses = mCount;
    return true;
}

// An index out of range gives a default Answer. Otherwise the bits in found tell which parts were
// resolved; the others are still empty.
SymbolBatch::Answer SymbolBatch::Get(size_t index) const {
    Answer answer;
    if (mImpl == nullptr || index >= mCount) {
        return answer;
    }
    const Impl::Entry& entry = mImpl->entries[index];
    answer.address = entry.address;
    answer.found = entry.found;
    answer.line = entry.line;
    answer.function = entry.function;
    answer.file = entry.file;
    return answer;
}

const char* SymbolBatch::pickTool() const {
    // A tool set by the caller is used alone: if it cannot be executed, the defaults are not tried
    // in its place.
    if (mTool != nullptr) {
        return access(mTool, X_OK) == 0 ? mTool : nullptr;
    }
    for (const char* tool : kDefaultTools) {
        if (access(tool, X_OK) == 0) {
            return tool;
        }
    }
    return nullptr;
}

namespace {

// Starts the tool with its output on a pipe; vfork, since fork would take the allocator's and the
// stdio locks. The child's signal handlers are set back before anything can reach them.
pid_t startTool(const char* tool, char* const* argv, int nullFd, int& output) {
    static char pathVariable[] = "PATH=/usr/bin:/bin";
    static char localeVariable[] = "LC_ALL=C";
    // Nothing of the crashed program's environment: a debuginfod address there would send the
    // tool to the network.
    static char* const environment[] = {pathVariable, localeVariable, nullptr};
    int pipeFds[2];
    // Close-on-exec keeps both ends out of programs that other threads may start meanwhile. The
    // copies made by dup2 in the child do not inherit the flag, so the tool keeps its output.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // The vfork child shares this process's memory, so a crash handler running in it would change
    // the parent's state. Signals stay blocked until the child has put back the default handlers.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = vfork();
    if (pid == 0) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        // The signals whose action cannot be changed, such as SIGKILL, just make sigaction fail,
        // and that result is ignored.
        for (int signal = 1; signal < NSIG; ++signal) {
            sigaction(signal, &standard, nullptr);
        }
        // A process group of its own lets stopTool end the tool together with what it may have
        // started.
        setpgid(0, 0);
        if (dup2(nullFd, 0) < 0 || dup2(pipeFds[1], 1) < 0 || dup2(pipeFds[1], 2) < 0) {
            // exit would run the program's exit handlers and flush its streams in shared memory,
            // so the child leaves by _exit.
            _exit(127);
        }
        // The crashed program's descriptors (its sockets, its log) stay out of the tool.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        sigset_t none;
        sigemptyset(&none);
        // A signal mask survives execve, so without this the tool would run with its signals
        // blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(tool, argv, environment);
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The parent's copy of the write end must go, or reading would never see the end of the
    // output.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return -1;
    }
    // Resolve reads until the pipe is empty and must not wait there for a slow tool.
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    output = pipeFds[0];
    return pid;
}

void stopTool(pid_t pid) {
    kill(-pid, SIGKILL);
    // Also reaches the tool by its own id, in case the group could not be set up.
    kill(pid, SIGKILL);
    int status = 0;
    // Collecting the status keeps the ended process from staying behind as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The next line of text at `at`, ended by a line feed; false when no whole line is left.
bool nextLine(const char* text, size_t used, size_t& at, const char*& line, size_t& length) {
    if (at >= used) {
        return false;
    }
    const char* end = static_cast<const char*>(std::memchr(text + at, '\n', used - at));
    // An unfinished last line is not handed out, since a stopped tool may have been cut off in the
    // middle of a name.
    if (end == nullptr) {
        return false;
    }
    line = text + at;
    length = static_cast<size_t>(end - line);
    if (length > 0 && line[length - 1] == '\r') {
        --length;
    }
    at = static_cast<size_t>(end - text) + 1;
    return true;
}

} // namespace

void SymbolBatch::Resolve(int budgetMs) {
    if (mImpl == nullptr || mCount == 0) {
        return;
    }
    // A budget of zero or less puts the deadline at the present moment.
    const int64_t deadline = nowMilliseconds() + (budgetMs > 0 ? budgetMs : 0);
    Impl& impl = *mImpl;
    // Module paths point into the text that readMaps is about to overwrite, so the list is emptied
    // first.
    impl.moduleCount = 0;
    impl.readMaps();
    for (size_t i = 0; i < mCount; ++i) {
        Impl::Entry& entry = impl.entries[i];
        const Impl::Mapping* mapping = impl.mappingOf(entry.address);
        entry.module = mapping != nullptr ? impl.moduleOf(mapping->path) : -1;
        if (entry.module >= 0) {
            ++impl.modules[entry.module].count;
        }
    }
    mStats.modules = impl.moduleCount;
    const char* tool = pickTool();
    const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Without a tool or /dev/null there is nothing to run; the addresses keep their module numbers
    // but gain no names.
    if (tool == nullptr || nullFd < 0) {
        if (nullFd >= 0) {
            close(nullFd);
        }
        return;
    }
    const char* slash = std::strrchr(tool, '/');
    // The file name alone decides, so a directory called llvm-symbolizer does not count, while a
    // name with a version suffix does.
    const bool llvm = std::strstr(slash != nullptr ? slash : tool, "llvm-symbolizer") != nullptr;

    // The program's own code first, where a crash most often is; then the modules with most
    // addresses, so that what is cut off at the deadline is what matters least.
    char self[512] = {};
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof(self) - 1);
    // If the link cannot be read, the text is empty and matches no module, and the order then
    // rests on the address counts.
    self[selfLength > 0 ? selfLength : 0] = '\0';
    size_t order[kMaxModules];
    for (size_t i = 0; i < impl.moduleCount; ++i) {
        order[i] = i;
    }
    auto before = [&](size_t a, size_t b) {
        const bool selfA = std::strcmp(impl.modules[a].path, self) == 0;
        const bool selfB = std::strcmp(impl.modules[b].path, self) == 0;
        return selfA != selfB ? selfA : impl.modules[a].count > impl.modules[b].count;
    };
    for (size_t i = 1; i < impl.moduleCount; ++i) {
        // Insertion sort, which is enough for a short list. Modules that compare equal are not
        // swapped, so they keep the order in which they were first seen.
        for (size_t j = i; j > 0 && before(order[j], order[j - 1]); --j) {
            const size_t swap = order[j];
            order[j] = order[j - 1];
            order[j - 1] = swap;
        }
    }
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // As many tools as processors, up to kMaxParallelTools; one when there is a single processor
    // or the count is not known, since sysconf then returns -1.
    const size_t parallel = processors > 1 && static_cast<size_t>(processors) < kMaxParallelTools
                                ? static_cast<size_t>(processors)
                                : (processors > 1 ? kMaxParallelTools : 1);

    size_t nextModule = 0;
    size_t running = 0;
    // The memory outlives a call, so slots are reset here before pid is used to tell free from
    // taken.
    for (Impl::Run& run : impl.runs) {
        run.pid = -1;
        run.output = -1;
    }
    // Fills the free run slots with the next modules.
    auto startRuns = [&] {
        for (size_t slot = 0; slot < parallel; ++slot) {
            Impl::Run& run = impl.runs[slot];
            if (run.pid > 0) {
                continue;
            }
            // Modules without a known bias are passed over, as their addresses cannot be turned
            // into those of the file.
            while (nextModule < impl.moduleCount && !impl.modules[order[nextModule]].usable) {
                ++nextModule;
            }
            if (nextModule == impl.moduleCount) {
                return;
            }
            const size_t moduleIndex = order[nextModule++];
            const Impl::Module& module = impl.modules[moduleIndex];
            size_t argument = 0;
            impl.arguments[argument++] = const_cast<char*>(tool);
            static char gnuStyle[] = "--output-style=GNU";
            static char functions[] = "-f";
            static char demangle[] = "-C";
            static char noInlines[] = "--no-inlines";
            static char object[] = "-e";
            // These options make llvm-symbolizer answer in addr2line's form, with one function and
            // one place per address. Inlined frames would add lines and shift the answers after
            // them to the wrong entries.
            if (llvm) {
                impl.arguments[argument++] = gnuStyle;
            }
            impl.arguments[argument++] = functions;
            impl.arguments[argument++] = demangle;
            if (llvm) {
                impl.arguments[argument++] = noInlines;
            }
            impl.arguments[argument++] = object;
            impl.arguments[argument++] = const_cast<char*>(module.path);
            for (size_t i = 0; i < mCount; ++i) {
                if (impl.entries[i].module != static_cast<int32_t>(moduleIndex)) {
                    continue;
                }
                // The tool expects the file's own addresses: 0x7f1200001234 with a bias of
                // 0x7f1200000000 is passed as "0x1234".
                std::snprintf(impl.addressTexts[i], kAddressTextSize, "0x%llx",
                              static_cast<unsigned long long>(impl.entries[i].address - module.bias));
                impl.arguments[argument++] = impl.addressTexts[i];
            }
            impl.arguments[argument] = nullptr;
            run.module = moduleIndex;
            run.used = 0;
            run.finished = false;
            run.pid = startTool(tool, impl.arguments, nullFd, run.output);
            // If the start failed, the slot stays free and the module is not tried again, because
            // nextModule has already moved on.
            if (run.pid > 0) {
                ++running;
                ++mStats.toolRuns;
            }
        }
    };
    // Gives the run's answers to its module's addresses, in the order they were asked.
    auto takeAnswers = [&](Impl::Run& run) {
        size_t at = 0;
        for (size_t i = 0; i < mCount; ++i) {
            Impl::Entry& entry = impl.entries[i];
            if (entry.module != static_cast<int32_t>(run.module)) {
                continue;
            }
            const char* function = nullptr;
            const char* place = nullptr;
            size_t functionLength = 0;
            size_t placeLength = 0;
            // Two lines belong to an address. When the output ends early, the entries not yet
            // reached are left as they were.
            if (!nextLine(run.text, run.used, at, function, functionLength) ||
                !nextLine(run.text, run.used, at, place, placeLength)) {
                return;
            }
            if (functionLength > 0 && function[0] != '?') {
                copyText(entry.function, kTextCapacity, function, functionLength);
                entry.found |= AddressRepFunction;
            }
            // "file:line", maybe followed by " (discriminator n)".
            const char* paren = static_cast<const char*>(std::memchr(place, '(', placeLength));
            // Drops the bracket and the blank before it. "/src/a.cpp:42 (discriminator 3)" has its
            // bracket at index 14, so 13 characters remain: "/src/a.cpp:42".
            size_t usable =
                paren != nullptr && paren > place ? static_cast<size_t>(paren - place - 1) : placeLength;
            size_t colon = usable;
            // Searches from the end, so a colon within the path is not taken for the one before
            // the line number. In the example colon stops at 11, just after it, and the file name
            // is the first 10 characters.
            while (colon > 0 && place[colon - 1] != ':') {
                --colon;
            }
            if (colon > 1 && place[0] != '?') {
                int line = 0;
                // The limit is tested before multiplying, so the largest possible result is
                // 999999999, which fits an int.
                for (size_t c = colon; c < usable && place[c] >= '0' && place[c] <= '9' && line < 100000000;
                     ++c) {
                    line = line * 10 + (place[c] - '0');
                }
                // A line of 0, or a '?' in its place, means unknown; the file name is then not
                // kept either.
                if (line > 0) {
                    copyText(entry.file, kTextCapacity, place, colon - 1);
                    entry.line = line;
                    entry.found |= AddressRepFileLine;
                }
            }
        }
    };
    auto finishRun = [&](Impl::Run& run, bool stop) {
        if (stop) {
            stopTool(run.pid);
            ++mStats.toolsStopped;
        } else {
            int status = 0;
            // The tool closed its output: it is ending, or stopped when it lingers.
            if (waitpid(run.pid, &status, WNOHANG) == 0) {
                // Five milliseconds are left for a normal exit before the tool is killed, so a
                // tool that hangs after closing its output costs little.
                const timespec pause{0, 5000000};
                nanosleep(&pause, nullptr);
                if (waitpid(run.pid, &status, WNOHANG) == 0) {
                    stopTool(run.pid);
                }
            }
        }
        close(run.output);
        // Stopped runs are read too, so the whole answers they gave before the end are not lost.
        takeAnswers(run);
        run.pid = -1;
        run.output = -1;
        --running;
    };

    startRuns();
    while (running > 0) {
        const int64_t left = deadline - nowMilliseconds();
        if (left <= 0) {
            break;
        }
        pollfd waiters[kMaxParallelTools];
        Impl::Run* owners[kMaxParallelTools];
        nfds_t count = 0;
        for (Impl::Run& run : impl.runs) {
            if (run.pid > 0) {
                waiters[count] = pollfd{run.output, POLLIN, 0};
                owners[count++] = &run;
            }
        }
        // Waits at most 100 ms at a time, and less when the deadline is nearer, so that the time
        // left is checked regularly.
        const int ready = poll(waiters, count, static_cast<int>(left < 100 ? left : 100));
        // A wait broken off by a signal is no failure; the loop below then does nothing and the
        // next turn polls again.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (nfds_t i = 0; i < count && ready > 0; ++i) {
            // A closed pipe is reported here as well as new data; the read below then returns 0
            // and ends the run.
            if (waiters[i].revents == 0) {
                continue;
            }
            Impl::Run& run = *owners[i];
            bool ended = false;
            for (;;) {
                if (run.used == kOutputCapacity) {
                    ended = true; // talks too much: what it said so far is used
                    break;
                }
                const ssize_t got = read(run.output, run.text + run.used, kOutputCapacity - run.used);
                if (got > 0) {
                    run.used += static_cast<size_t>(got);
                    continue;
                }
                // EAGAIN means the pipe is empty for now and EINTR that a signal came in; both
                // leave the run going until the next poll.
                ended = got == 0 || (errno != EAGAIN && errno != EINTR);
                break;
            }
            if (ended) {
                // A full buffer means the tool may still be writing, so it is stopped rather than
                // given time to exit.
                finishRun(run, run.used == kOutputCapacity);
            }
        }
        // Runs that ended in this turn have freed their slots, which go to the next modules in
        // order.
        startRuns();
    }
    // Tools still running here are killed, and what they had printed is used.
    for (Impl::Run& run : impl.runs) {
        if (run.pid > 0) {
            finishRun(run, true);
        }
    }
    close(nullFd);
    // Counted afresh from the entries; an address counts once a function or a line was found for
    // it.
    mStats.resolved = 0;
    for (size_t i = 0; i < mCount; ++i) {
        if (impl.entries[i].found != 0) {
            ++mStats.resolved;
        }
    }
}

} // namespace Vey::Callstack
