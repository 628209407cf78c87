#pragma once

// Symbols for many addresses at once, made for the crash path. The addresses are grouped by the
// module that holds them (from the system's list of the process's mappings) and every module goes
// to an address-to-line tool once, with all of its addresses as arguments. The tools run as
// processes of their own, a few in parallel, under one deadline; one that is late is stopped and
// its addresses stay without names. Nothing here takes a lock another thread may hold (no
// allocator, no loader or stdio lock): the memory is one mapping of fixed size.

#include <cstddef>
#include <cstdint>

namespace Vey::Callstack {

class SymbolBatch {
public:
    static constexpr size_t kMaxAddresses = 2048;
    static constexpr size_t kMaxModules = 128;
    static constexpr size_t kMaxParallelTools = 8; // and no more than there are processors
    static constexpr size_t kTextCapacity = 512;
    // Output of one tool run beyond this is not read.
    static constexpr size_t kOutputCapacity = 1u << 20;

    struct Answer {
        uint64_t address = 0;
        int found = 0; // AddressRepFileLine and AddressRepFunction bits
        int line = 0;
        const char* function = "";
        const char* file = "";
    };

    struct Stats {
        size_t addresses = 0;
        size_t modules = 0;      // modules that held at least one address
        size_t toolRuns = 0;     // tools started
        size_t toolsStopped = 0; // tools stopped at the deadline or for talking too much
        size_t resolved = 0;     // addresses that got a function or a line
    };

    SymbolBatch();
    ~SymbolBatch();
    SymbolBatch(const SymbolBatch&) = delete;
    SymbolBatch& operator=(const SymbolBatch&) = delete;

    // Uses this tool instead of the installed ones ("addr2line", then "llvm-symbolizer", in
    // /usr/bin); the text must outlive the batch.
    void SetTool(const char* path) { mTool = path; }
    // False when the batch is full or has no memory. An address already in it is kept once.
    bool Add(uint64_t address);
    // Runs the tools; returns when all have answered or the budget is spent.
    void Resolve(int budgetMs);

    size_t GetCount() const { return mCount; }
    Answer Get(size_t index) const;
    const Stats& GetStats() const { return mStats; }

    struct Impl; // the layout of the mapping

private:
    bool reserve();
    const char* pickTool() const;

    Impl* mImpl = nullptr; // lives inside the mapping
    size_t mCount = 0;
    Stats mStats;
    const char* mTool = nullptr;
};

} // namespace Vey::Callstack
