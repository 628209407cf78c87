#pragma once

// Shared pieces of the TLS client tests: the SDK started once, a test PKI made with the openssl command,
// an openssl s_server on a free loopback port, and a loop that drives a connection.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/socket/socket.h"
#include "netsdk/tls/quenby.h"
#include "support/TempDir.h"

extern char** environ;

namespace vyx::test::tls {

// The CA-fetch client's stand-in (TlsFetchStub.cpp) reports a service name unless this is cleared.
extern std::atomic<bool> gFetchServiceName;
// How the stand-in answers a CA fetch: refused (no request), failed, or done with gFetchCertificate added.
enum FetchMode { kFetchRefused = 0, kFetchFails = 1, kFetchDelivers = 2 };
extern std::atomic<int> gFetchMode;
extern std::atomic<int> gFetchRequests;
extern std::string gFetchCertificate;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Certificates for the tests: RSA and EC server leaves for "localhost" under their own roots, and client
// certificates (RSA and P-256) under a client root. Made once per test program.
class TestPki {
public:
    static TestPki& instance() {
        static TestPki pki;
        return pki;
    }
    bool ok() const { return mOk; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }
    const std::string& dir() const { return mPath; }

private:
    // The PKI is kept in the build tree and shared by the test processes; it is made again once a day
    // (its certificates live three days). A new one is made aside and renamed into place.
    TestPki() {
        mPath = std::string(VEY_TEST_BINARY_DIR) + "/quenby-test-pki";
        struct stat info = {};
        if (stat((mPath + "/done").c_str(), &info) == 0 && time(nullptr) - info.st_mtime < 24 * 3600) {
            mOk = true;
            return;
        }
        std::string made = mPath + ".new." + std::to_string(getpid());
        std::string old = mPath + ".old." + std::to_string(getpid());
        if (!runQuietly("rm -rf '" + made + "' && mkdir -p '" + made + "'") || !make(made)) {
            return;
        }
        // a stale one goes aside; a fresh one another process put in place meanwhile is kept
        if (stat((mPath + "/done").c_str(), &info) == 0 && time(nullptr) - info.st_mtime >= 24 * 3600) {
            (void)rename(mPath.c_str(), old.c_str());
        }
        if (rename(made.c_str(), mPath.c_str()) != 0) {
            runQuietly("rm -rf '" + made + "'");
        }
        runQuietly("rm -rf '" + old + "'");
        mOk = stat((mPath + "/done").c_str(), &info) == 0;
    }
    static bool make(const std::string& d) {
        std::string script =
            "set -e; cd '" + d +
            "';"
            "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > ca.ext;"
            "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > leaf.ext;"
            "printf 'basicConstraints=CA:FALSE\\nextendedKeyUsage=clientAuth\\n' > client.ext;"
            "root() { openssl req -x509 -new -key $1.key -out $1.pem -subj \"/C=US/O=Vey Test/CN=$2\" -days "
            "3 "
            "-sha256 -addext basicConstraints=critical,CA:TRUE -addext "
            "keyUsage=critical,keyCertSign,cRLSign; };"
            "leaf() { openssl req -new -key $1.key -out $1.csr -subj \"/C=US/O=Vey Test/CN=$3\";"
            " openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days 2 "
            "-sha256 "
            "-extfile $4; };"
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsaca.key;"
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ecca.key;"
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out clientca.key;"
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsaleaf.key;"
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ecleaf.key;"
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec384leaf.key;"
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out clientrsa.key;"
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out clientec.key;"
            "root rsaca 'Quenby Test RSA Root'; root ecca 'Quenby Test EC Root'; root clientca 'Quenby "
            "Client Root';"
            "leaf rsaleaf rsaca localhost leaf.ext; leaf ecleaf ecca localhost leaf.ext;"
            "leaf ec384leaf ecca localhost leaf.ext;"
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out fetchca.key;"
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out fetchleaf.key;"
            "root fetchca 'Quenby Fetched Root'; leaf fetchleaf fetchca localhost leaf.ext;"
            "leaf clientrsa clientca 'Quenby Client RSA' client.ext; leaf clientec clientca 'Quenby Client "
            "EC' client.ext;"
            "openssl rsa -in clientrsa.key -traditional -out clientrsa.pkcs1.pem;"
            "openssl ec -in clientec.key -out clientec.sec1.pem;"
            "head -c 16777216 /dev/urandom > big.bin;"
            "touch done";
        return runQuietly(script);
    }
    std::string mPath;
    bool mOk = false;
};

// An openssl s_server on 127.0.0.1 with an ephemeral port, its standard output kept in a file.
class OpenSslServer {
public:
    OpenSslServer(const std::vector<std::string>& args, const std::string& workDir) {
        mOut = mDir.file("stdout");
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& arg : argv) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        // standard input stays open (a pipe held here) so that the server never sees its end
        int input[2];
        if (pipe(input) != 0) {
            return;
        }
        mInput = input[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addclose(&actions, input[0]);
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addopen(&actions, 1, mOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, mDir.file("stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
        if (posix_spawnp(&mPid, "openssl", &actions, nullptr, pointers.data(), environ) != 0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        if (mPid <= 0) {
            return;
        }
        // the server reports its port once it listens
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string out = readFile(mOut);
            size_t at = out.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                mPort = std::atoi(out.c_str() + at + 17);
                break;
            }
            if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
                mPid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~OpenSslServer() {
        if (mInput >= 0) {
            close(mInput);
        }
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }
    OpenSslServer(const OpenSslServer&) = delete;
    OpenSslServer& operator=(const OpenSslServer&) = delete;

    int port() const { return mPort; }
    // Text for the server's standard input: it sends it to the connected client.
    void input(const std::string& text) {
        if (mInput >= 0) {
            (void)!write(mInput, text.data(), text.size());
        }
    }
    std::string output() const { return readFile(mOut); }
    std::string errors() const { return readFile(mDir.file("stderr")); }

private:
    TempDir mDir;
    std::string mOut;
    pid_t mPid = -1;
    int mPort = 0;
    int mInput = -1;
};

// Drives a connection until done() holds or the deadline passes; true when done() held.
inline bool drive(QuenbyRefT* ref, const std::function<bool()>& done, int milliseconds = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        QuenbyUpdate(ref);
        if (done()) {
            return true;
        }
        int state = QuenbyStatus(ref, 'fail', nullptr, 0);
        if (state != 0) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return done();
}

// Failure code and last alert, for messages.
inline std::string describe(QuenbyRefT* ref) {
    QuenbyAlertInfoT alert = {};
    int32_t kind = QuenbyStatus(ref, 'alrt', &alert, (int32_t)sizeof(alert));
    return "fail " + std::to_string(QuenbyStatus(ref, 'fail', nullptr, 0)) + " alert " +
           (kind == 0 ? std::string("none") : (kind == 1 ? "received " : "sent ") + std::string(alert.text));
}

inline int32_t state(QuenbyRefT* ref) {
    return QuenbyStatus(ref, 'stat', nullptr, 0);
}

// Connects and runs the handshake; true when the connection became secure.
inline bool handshake(QuenbyRefT* ref, int port, int milliseconds = 60000) {
    if (QuenbyConnect(ref, 1, "localhost", 0x7f000001u, port) != 0) {
        return false;
    }
    return drive(
        ref, [&] { return QuenbyStatus(ref, 'stat', nullptr, 0) > 0; }, milliseconds);
}

// Sends all bytes; true when every byte was taken.
inline bool sendAll(QuenbyRefT* ref, const char* data, size_t length, int milliseconds = 120000) {
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (sent < length && std::chrono::steady_clock::now() < deadline) {
        int32_t result = QuenbySend(ref, data + sent, (int32_t)std::min<size_t>(length - sent, 1 << 20));
        if (result < 0) {
            return false;
        }
        sent += (size_t)result;
        if (result == 0) {
            QuenbyUpdate(ref);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    // flush the last record
    drive(
        ref, [&] { return QuenbyStatus(ref, 'send', nullptr, 0) == 0; }, milliseconds);
    return sent == length;
}

// Receives until the peer closes (or want bytes arrived); returns what came.
inline std::string recvAll(QuenbyRefT* ref, size_t want = SIZE_MAX, int milliseconds = 120000) {
    std::string data;
    std::vector<char> buffer(65536);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (data.size() < want && std::chrono::steady_clock::now() < deadline) {
        int32_t result = QuenbyRecv(ref, buffer.data(), (int32_t)buffer.size());
        if (result < 0) {
            break;
        }
        if (result == 0) {
            // the server said close_notify and everything before it has been read
            QuenbyAlertInfoT alert = {};
            if (QuenbyStatus(ref, 'alrt', &alert, (int32_t)sizeof(alert)) == 1 && alert.description == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        data.append(buffer.data(), (size_t)result);
    }
    return data;
}

} // namespace vyx::test::tls
