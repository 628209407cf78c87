#pragma once

#include <cstdlib>
#include <string>

namespace vyx::test {

// A private folder for one test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vyxtestXXXXXX";
        const char* made = mkdtemp(pattern);
        mPath = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!mPath.empty()) {
            std::system(("rm -rf '" + mPath + "'").c_str());
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Runs a shell line quietly; true when it exited with 0.
inline bool runQuietly(const std::string& line) {
    return std::system(("(" + line + ") >/dev/null 2>&1").c_str()) == 0;
}

} // namespace vyx::test
