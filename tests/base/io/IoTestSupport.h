/*
 * Shared helpers for the stream and file tests: a default allocator, a self-deleting folder, a
 * scoped environment variable and small file functions built on the standard library and system
 * calls. They avoid the stream classes under test, so a fault there cannot hide itself. The two
 * classes undo their effect in the destructor and therefore depend on scope.
 */
#pragma once

#include <gtest/gtest.h>

#include "base/allocator/MallocAllocator.h"
#include "base/io/Path.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace iotest {

// Publishes a default allocator for the library, as the start-up object does.
inline vyx::foundation::MallocAllocator& testAllocator() {
    // A function-local static is built on first use and lives until the program exits, so the
    // published pointer stays valid between tests.
    static vyx::foundation::MallocAllocator allocator("default");
    return allocator;
}

inline void publishAllocator() {
    Vey::Allocator::SetDefaultAllocator(&testAllocator());
}

// A private folder removed with its contents at the end of the test.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/veyio-XXXXXX";
        // mkdtemp replaces the six X characters in place and creates the folder. On failure mPath
        // stays empty, and the destructor then runs no command.
        if (::mkdtemp(pattern.data()) != nullptr) {
            mPath = pattern;
        }
    }
    ~TempDir() {
        if (!mPath.empty()) {
            std::string cmd = "rm -rf '" + mPath + "'";
            [[maybe_unused]] int rc = std::system(cmd.c_str());
        }
    }
    const std::string& path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Sets an environment variable for the current scope.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value) : mName(name) {
        const char* old = std::getenv(name);
        mHad = old != nullptr;
        if (mHad) {
            mOld = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (mHad) {
            ::setenv(mName, mOld.c_str(), 1);
        } else {
            ::unsetenv(mName);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; a literal does. The old value
    // is copied because setenv may invalidate what getenv returned.
    const char* mName;
    std::string mOld;
    bool mHad = false;
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A file that cannot be opened reads as an empty string, so use exists to tell it from an empty
// file.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link counts as existing; isDir follows links.
    return ::lstat(path.c_str(), &st) == 0;
}

// '|' in a test table stands for the separator the library writes.
inline std::string sep(std::string text) {
    for (char& c : text) {
        if (c == '|') {
            c = Vey::IO::Path::kSeparator;
        }
    }
    return text;
}

} // namespace iotest
