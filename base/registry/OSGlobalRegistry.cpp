/*
 * Keeps one list of reference-counted records for a process, found through an environment variable
 * that holds the address of the list's root. A module attaches by reading that variable, or
 * creates the root and publishes it; the last one to detach frees the root and removes the
 * variable. Each module's usage count covers its own attachment plus every record reference it
 * holds, so the root stays until both are given up. findLock guards attaching and detaching, the
 * root's own lock guards the list, and the environment mutex guards the variable.
 */
#include "base/registry/OSGlobalRegistry.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <unistd.h>

#include "base/stdc/EnvironmentLock.h"
#include "base/thread/Mutex.h"

namespace Vey::StdC {

namespace {

// attachCount counts attached modules, not records; lock guards the list and is destroyed along
// with the root.
struct Root {
    OSGlobalNode head; // circular list; next and prev point at the head when empty
    std::atomic<int32_t> attachCount{0};
    Vey::Thread::Mutex lock;
};

// Room for the root, its 16-byte alignment and the block address kept just before it.
constexpr size_t kRootBlockSize = sizeof(Root) + 23 + 8 > 95 ? sizeof(Root) + 23 + 8 : 95;

// Only this process ever uses the lock named after its id, so a process-private one serves.
std::mutex& findLock() {
    static std::mutex lock;
    return lock;
}

Root* createRoot() {
    void* block = std::malloc(kRootBlockSize);
    if (block == nullptr) {
        return nullptr;
    }
    // Rounds up to 16 while leaving 8 to 23 bytes in front for the block address. A block at
    // 0x1008 puts the root at 0x1010, one at 0x1010 puts it at 0x1020.
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + 23) & ~uintptr_t{15};
    std::memcpy(reinterpret_cast<void*>(aligned - 8), &block, sizeof(block));
    Root* root = new (reinterpret_cast<void*>(aligned)) Root();
    root->head.next = &root->head;
    root->head.prev = &root->head;
    return root;
}

void destroyRoot(Root* root) {
    void* block = nullptr;
    // free needs the address malloc gave, which is read back before the root is destroyed.
    std::memcpy(&block, reinterpret_cast<const char*>(root) - 8, sizeof(block));
    root->~Root();
    std::free(block);
}

// A missing, empty or zero value, one of 32 or more characters, or one that does not start as a
// hex number gives null, and the caller then creates a root.
Root* parseRoot(const char* value) {
    if (value == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(value);
    if (length == 0 || length >= 32) {
        return nullptr;
    }
    char* end = nullptr;
    const unsigned long long address = std::strtoull(value, &end, 16);
    if (address == 0 || end == value) {
        return nullptr;
    }
    return reinterpret_cast<Root*>(static_cast<uintptr_t>(address));
}

detail::OSGlobalModule& thisModule() {
    static detail::OSGlobalModule module;
    return module;
}

} // namespace

namespace detail {

void registryName(uint32_t processId, char (&out)[32]) {
    // Process id 0x1234 gives SingleMgrMutex00001234, 22 characters and a terminator. With the id
    // in the name, a child process that inherits the environment does not take its parent's
    // address for its own.
    std::snprintf(out, sizeof(out), "SingleMgrMutex%08x", processId);
}

int32_t rootAttachCount(void* root) {
    return root != nullptr ? static_cast<Root*>(root)->attachCount.load() : 0;
}

int listedRecordCount(void* root) {
    if (root == nullptr) {
        return 0;
    }
    Root* r = static_cast<Root*>(root);
    Vey::Thread::AutoMutex guard(r->lock);
    int count = 0;
    for (OSGlobalNode* node = r->head.next; node != &r->head; node = node->next) {
        ++count;
    }
    return count;
}

// Calling this on an attached module adds no usage, so getOSGlobalObject can call it each time.
bool initOSGlobalRegistry(OSGlobalModule& module) {
    if (module.root.load() != nullptr) {
        return true;
    }
    char name[32];
    registryName(static_cast<uint32_t>(getpid()), name);
    Root* root = nullptr;
    {
        std::lock_guard<std::mutex> guard(findLock());
        {
            // The text getenv returns can be changed by a later setenv, so it is parsed before
            // this mutex is let go.
            Vey::Thread::LockGuard environment(Vey::StdC::EnvironmentMutex());
            root = parseRoot(std::getenv(name));
        }
        if (root == nullptr) {
            root = createRoot();
            if (root != nullptr) {
                char value[32];
                std::snprintf(value, sizeof(value), "%" PRIxPTR, reinterpret_cast<uintptr_t>(root));
                Vey::Thread::LockGuard environment(Vey::StdC::EnvironmentMutex());
                setenv(name, value, 1);
            }
        }
        // Counted while findLock is still held; otherwise another module's detach could free the
        // root between finding and counting it.
        if (root != nullptr) {
            root->attachCount.fetch_add(1);
        }
    }
    if (root == nullptr) {
        shutdownOSGlobalRegistry(module);
        return false;
    }
    module.root.store(root);
    module.usage.fetch_add(1);
    return true;
}

// Finds the record or has the factory make it, all under the root's lock, so two callers cannot
// both create the same id. A null factory makes this a pure lookup. Each record returned must be
// matched by one releaseOSGlobalObject; a null result takes no reference but leaves the module
// attached.
OSGlobalNode* getOSGlobalObject(OSGlobalModule& module, uint32_t id, OSGlobalFactory factory) {
    if (!initOSGlobalRegistry(module)) {
        return nullptr;
    }
    Root* root = static_cast<Root*>(module.root.load());
    root->lock.Lock();
    OSGlobalNode* found = nullptr;
    for (OSGlobalNode* node = root->head.next; node != &root->head; node = node->next) {
        if (node->id == id) {
            found = node;
            break;
        }
    }
    if (found == nullptr) {
        if (factory == nullptr) {
            root->lock.Unlock();
            return nullptr;
        }
        found = factory(root);
        if (found == nullptr) {
            root->lock.Unlock();
            return nullptr;
        }
        found->id = id;
        // Starts at 0 because the shared step below adds the caller's reference for new and found
        // records alike.
        found->refCount.store(0);
        found->next = root->head.next;
        found->prev = &root->head;
        root->head.next->prev = found;
        root->head.next = found;
    }
    found->refCount.fetch_add(1);
    module.usage.fetch_add(1);
    root->lock.Unlock();
    return found;
}

// Returns true when the last reference went and the record left the list; its memory is not freed
// here, so that is left to the caller.
bool releaseOSGlobalObject(OSGlobalModule& module, OSGlobalNode* record) {
    Root* root = static_cast<Root*>(module.root.load());
    if (root == nullptr || record == nullptr) {
        return false;
    }
    bool unlinked = false;
    root->lock.Lock();
    const int32_t usage = module.usage.fetch_sub(1) - 1;
    if (record->refCount.fetch_sub(1) - 1 == 0) {
        record->prev->next = record->next;
        record->next->prev = record->prev;
        record->next = record->prev = nullptr;
        unlinked = true;
    }
    root->lock.Unlock();
    // Checked after unlocking, because detaching may destroy the root and the lock inside it. With
    // usage at 0 beforehand, init makes it 1, a get 2, a shutdown 1 and this release 0; it is
    // raised to 1 again so that the shutdown call can count it down and detach.
    if (usage == 0) {
        // The usage count already dropped; detach the rest of the way.
        module.usage.fetch_add(1);
        shutdownOSGlobalRegistry(module);
    }
    return unlinked;
}

void shutdownOSGlobalRegistry(OSGlobalModule& module) {
    if (module.usage.fetch_sub(1) - 1 > 0) {
        return;
    }
    if (module.usage.load() < 0) {
        // More detaches than attaches: nothing left to drop.
        module.usage.store(0);
    }
    // The exchange clears the module's pointer and hands the old root to one caller only, so a
    // repeated shutdown finds null and does not lower attachCount again.
    Root* root = static_cast<Root*>(module.root.exchange(nullptr));
    char name[32];
    registryName(static_cast<uint32_t>(getpid()), name);
    // Detach under the same lock as attach, so another module never picks up a root being freed.
    std::lock_guard<std::mutex> guard(findLock());
    if (root != nullptr && root->attachCount.fetch_sub(1) - 1 == 0) {
        destroyRoot(root);
        Vey::Thread::LockGuard environment(Vey::StdC::EnvironmentMutex());
        unsetenv(name);
    }
}

} // namespace detail

bool InitOSGlobalRegistry() {
    return detail::initOSGlobalRegistry(thisModule());
}

OSGlobalNode* GetOSGlobalObject(uint32_t id, OSGlobalFactory factory) {
    return detail::getOSGlobalObject(thisModule(), id, factory);
}

bool ReleaseOSGlobalObject(OSGlobalNode* record) {
    return detail::releaseOSGlobalObject(thisModule(), record);
}

void ShutdownOSGlobalRegistry() {
    detail::shutdownOSGlobalRegistry(thisModule());
}

} // namespace Vey::StdC
