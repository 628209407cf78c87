#include "IoTestSupport.h"

#include "base/io/FileStream.h"
#include "base/io/StreamBuffer.h"
#include "base/io/WinError.h"

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>

namespace {

using namespace Vey::IO;

constexpr int kSkip = 77;

// Runs in a child with its own mount namespace, so the small file system goes away with it.
// Returns 0 on success, kSkip when mounting is not permitted, another number for the failed step.
int fillSmallDisk(const std::string& dir) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
        return kSkip;
    }
    const std::string filler = dir + "/filler";
    iotest::writeFile(filler, std::string(16384, 'f'));
    auto* file = new FileStream((dir + "/log").c_str());
    if (!file->Open(kAccessFlagWrite, kCDCreateAlways, kShareRead)) {
        return 1;
    }
    file->AddRef();
    std::string accepted; // every byte of the calls that succeeded
    std::string offered;  // and of the refused one, which may have been taken in part
    {
        StreamBuffer buffer(0, 4096, file);
        bool refused = false;
        for (int i = 0; i < 200 && !refused; ++i) {
            const std::string line = "line " + std::to_string(i) + std::string(990, '.') + "\n";
            offered += line;
            if (buffer.Write(line.data(), line.size())) {
                accepted += line;
            } else {
                refused = true;
            }
        }
        if (!refused && buffer.Flush()) {
            return 2; // the disk never filled
        }
        if (file->GetState() != int32_t(Error::kDiskFull)) {
            return 3;
        }
        const std::string onDisk = iotest::readFile(dir + "/log");
        if (onDisk.empty() || offered.compare(0, onDisk.size(), onDisk) != 0) {
            return 4; // what reached the disk is not what was written
        }
        ::unlink(filler.c_str());
        if (!buffer.Flush()) {
            return 5;
        }
    }
    file->Release();
    const std::string onDisk = iotest::readFile(dir + "/log");
    // Everything accepted reached the disk once there was room, in order.
    if (onDisk.size() < accepted.size() || offered.compare(0, onDisk.size(), onDisk) != 0) {
        return 6;
    }
    return 0;
}

TEST(DiskFull, BufferedDataSurvivesAFullDisk) {
    iotest::publishAllocator();
    iotest::TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(fillSmallDisk(dir.path()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip) {
        GTEST_SKIP() << "mounting a small file system is not permitted here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step";
}

} // namespace
