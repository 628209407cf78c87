// Handshakes per second and bulk receive throughput of the SDK's TLS client next to OpenSSL's client
// library, both against the same openssl s_server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "netsdk/tls/TlsTestSupport.h"
#include "netsdk/tls/quenbycert.h"

#include <map>

using namespace vyx::test::tls;

namespace {

// Compares two TLS clients on the same work: connecting to a local s_server, downloading a file
// from it, and, for the SDK client alone, checking a Certificate message held in memory. The
// network benchmarks call setup() and then server(), which starts one process per kind and hands
// the same one to both clients. The SDK client is driven by polling through quenbyHandshake and
// quenbyDownload, while the OpenSSL client uses blocking sockets from tcpConnect with a context
// from opensslContext. The SDK must be started and given both test roots before its first
// handshake, which is why setup() comes first.
struct Setup {
    Setup() {
        SocketCreate(0, 0, 0);
        QuenbyStartup();
        TestPki& pki = TestPki::instance();
        for (const char* root : {"rsaca.pem", "ecca.pem"}) {
            std::string pem = readFile(pki.file(root));
            QuenbySetCACert((const uint8_t*)pem.data(), (int32_t)pem.size());
        }
    }
};

// The function-local static runs the constructor at the first call only, so each benchmark can
// call this without starting the SDK or adding the roots twice.
Setup& setup() {
    static Setup instance;
    return instance;
}

// One server per kind, started on first use and kept for the whole run.
OpenSslServer& server(const std::string& kind) {
    static std::map<std::string, std::unique_ptr<OpenSslServer>> servers;
    auto found = servers.find(kind);
    if (found != servers.end()) {
        return *found->second;
    }
    TestPki& pki = TestPki::instance();
    std::vector<std::string> args;
    // The bulk kinds need -WWW, which makes s_server answer a GET with the named file. The
    // handshake kinds send no request, so the status page of -www is enough for them.
    if (kind == "tls13-ecdsa") {
        args = {"-cert", pki.file("ecleaf.pem"), "-key", pki.file("ecleaf.key"), "-groups", "X25519", "-www"};
    } else if (kind == "tls12-rsa") {
        args = {"-cert",
                pki.file("rsaleaf.pem"),
                "-key",
                pki.file("rsaleaf.key"),
                "-tls1_2",
                "-cipher",
                "ECDHE-RSA-AES128-GCM-SHA256",
                "-groups",
                "X25519",
                "-www"};
    } else if (kind == "bulk-aes") {
        args = {"-cert",         pki.file("ecleaf.pem"),   "-key", pki.file("ecleaf.key"),
                "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-WWW"};
    } else {
        // Reached by "bulk-chacha", but also by any kind not matched above: a misspelled name gets
        // this server and no error.
        args = {"-cert",         pki.file("ecleaf.pem"),         "-key", pki.file("ecleaf.key"),
                "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", "-WWW"};
    }
    auto made = std::make_unique<OpenSslServer>(args, pki.dir());
    // Taken before the move because made is null afterwards. The server object itself stays where
    // it is, so the reference remains valid.
    OpenSslServer& result = *made;
    servers[kind] = std::move(made);
    return result;
}

// Spins the connection until it is secure; false on failure.
bool quenbyHandshake(QuenbyRefT* ref, int port) {
    if (QuenbyConnect(ref, 1, "localhost", 0x7f000001u, port) != 0) {
        return false;
    }
    // Polls without sleeping, so no timer delay enters the measured time. A negative status alone
    // does not end the loop: 'fail' must be non-zero as well, otherwise the connection is updated
    // again.
    for (;;) {
        QuenbyUpdate(ref);
        int32_t status = QuenbyStatus(ref, 'stat', nullptr, 0);
        if (status > 0) {
            return true;
        }
        if (status < 0 && QuenbyStatus(ref, 'fail', nullptr, 0) != 0) {
            return false;
        }
    }
}

size_t quenbyDownload(QuenbyRefT* ref, std::vector<char>& buffer) {
    const char request[] = "GET /big.bin HTTP/1.0\r\n\r\n";
    // A result of 0 means nothing was taken yet, so the connection is updated and the same request
    // offered again. The length leaves out the terminating NUL: 25 bytes of the 26 in the array.
    while (QuenbySend(ref, request, sizeof(request) - 1) == 0) {
        QuenbyUpdate(ref);
    }
    size_t total = 0;
    for (;;) {
        int32_t n = QuenbyRecv(ref, buffer.data(), (int32_t)buffer.size());
        if (n < 0) {
            break;
        }
        total += (size_t)n;
        // No data can mean either "not yet" or "finished". Description 0 is close_notify in TLS,
        // the peer's orderly end. The struct starts zeroed and would look the same, so the return
        // value must be 1 as well before the loop may stop.
        if (n == 0) {
            QuenbyAlertInfoT alert = {};
            if (QuenbyStatus(ref, 'alrt', &alert, (int32_t)sizeof(alert)) == 1 && alert.description == 0) {
                break;
            }
        }
    }
    return total;
}

// Returns a connected socket that the caller must close, or -1. Nagle's algorithm is switched off
// before connecting so that small handshake writes go out at once.
int tcpConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd, (sockaddr*)&addr, sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Only the highest version is capped, so the server's own limits settle the rest. The caller owns
// the context and frees it.
SSL_CTX* opensslContext(int highest, const char* groups) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, highest);
    SSL_CTX_set1_groups_list(ctx, groups);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Both calls add to the same store, so one context can verify the RSA and the ECDSA leaf
    // alike.
    SSL_CTX_load_verify_locations(ctx, TestPki::instance().file("rsaca.pem").c_str(), nullptr);
    SSL_CTX_load_verify_locations(ctx, TestPki::instance().file("ecca.pem").c_str(), nullptr);
    // With the cache off, a session is reused only where BM_Handshake passes it to
    // SSL_set_session.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

void BM_Handshake(benchmark::State& state, const char* kind, int highest, bool quenby, bool resumed) {
    setup();
    int port = server(kind).port();
    if (quenby) {
        QuenbyRefT* ref = QuenbyCreate();
        QuenbyControl(ref, 'snod', 1, 0, nullptr);
        // 0x0304 and 0x0303 are the protocol codes for TLS 1.3 and TLS 1.2.
        QuenbyControl(ref, 'vers', highest == TLS1_3_VERSION ? 0x0304 : 0x0303, 0, nullptr);
        QuenbyControl(ref, 'crvd', 2, 0, nullptr); // X25519
        QuenbyControl(ref, 'resu', resumed ? 1 : 0, 0, nullptr);
        // The comma expression disconnects after a successful handshake and yields false, so the
        // error branch runs only on failure. This first connection is made outside the timed loop
        // and gives the later ones something to resume.
        if (resumed && (!quenbyHandshake(ref, port) || (QuenbyDisconnect(ref), false))) {
            state.SkipWithError("priming handshake failed");
        }
        for (auto _ : state) {
            // A resumed run also demands that 'resu' reports 1; otherwise a fallback to a full
            // handshake would be counted as a resumed one.
            if (!quenbyHandshake(ref, port) || (resumed && QuenbyStatus(ref, 'resu', nullptr, 0) != 1)) {
                state.SkipWithError("handshake failed");
                break;
            }
            QuenbyDisconnect(ref);
        }
        QuenbyDestroy(ref);
    } else {
        SSL_CTX* ctx = opensslContext(highest, "X25519");
        SSL_SESSION* session = nullptr;
        for (auto _ : state) {
            int fd = tcpConnect(port);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            SSL_set_tlsext_host_name(ssl, "localhost");
            SSL_set1_host(ssl, "localhost");
            if (session != nullptr) {
                SSL_set_session(ssl, session);
            }
            // The session is null in the first iteration, so reuse is demanded only from the
            // second one on.
            if (SSL_connect(ssl) != 1 || (session != nullptr && !SSL_session_reused(ssl))) {
                state.SkipWithError("handshake failed");
                SSL_free(ssl);
                close(fd);
                break;
            }
            // The first connection of a resumed run is a full handshake inside the timed loop.
            // SSL_get1_session takes a reference of its own, which keeps the session alive past
            // SSL_free; SSL_SESSION_free below releases it and accepts null.
            if (resumed && session == nullptr) {
                session = SSL_get1_session(ssl);
            }
            SSL_shutdown(ssl);
            // SSL_set_fd leaves the descriptor with the caller, so it is closed separately after
            // the SSL object is gone.
            SSL_free(ssl);
            close(fd);
        }
        SSL_SESSION_free(session);
        SSL_CTX_free(ctx);
    }
    state.counters["handshakes/s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

// Each iteration is a whole connection, so the reported throughput includes connecting, the
// handshake and the close as well as the transfer. Neither client names a cipher suite; the single
// one in the server's arguments decides it.
void BM_Bulk(benchmark::State& state, const char* kind, bool quenby) {
    setup();
    int port = server(kind).port();
    std::vector<char> buffer(1 << 16);
    size_t bytes = 0;
    if (quenby) {
        QuenbyRefT* ref = QuenbyCreate();
        QuenbyControl(ref, 'snod', 1, 0, nullptr);
        QuenbyControl(ref, 'vers', 0x0304, 0, nullptr);
        QuenbyControl(ref, 'crvd', 2, 0, nullptr);
        for (auto _ : state) {
            if (!quenbyHandshake(ref, port)) {
                state.SkipWithError("handshake failed");
                break;
            }
            bytes += quenbyDownload(ref, buffer);
            QuenbyDisconnect(ref);
        }
        QuenbyDestroy(ref);
    } else {
        SSL_CTX* ctx = opensslContext(TLS1_3_VERSION, "X25519");
        for (auto _ : state) {
            int fd = tcpConnect(port);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            SSL_set_tlsext_host_name(ssl, "localhost");
            if (SSL_connect(ssl) != 1) {
                state.SkipWithError("handshake failed");
                SSL_free(ssl);
                close(fd);
                break;
            }
            const char request[] = "GET /big.bin HTTP/1.0\r\n\r\n";
            SSL_write(ssl, request, sizeof(request) - 1);
            int n;
            // Both a clean close (0) and an error (negative) end the loop; what arrived before
            // that stays counted.
            while ((n = SSL_read(ssl, buffer.data(), (int)buffer.size())) > 0) {
                bytes += (size_t)n;
            }
            SSL_shutdown(ssl);
            SSL_free(ssl);
            close(fd);
        }
        SSL_CTX_free(ctx);
    }
    state.SetBytesProcessed((int64_t)bytes);
}

// The server's Certificate message alone (leaf under a root of the list): checked in full, or found in the
// validation cache as repeated connections find it.
void BM_CertificateMessage(benchmark::State& state, const char* leafFile, bool cached) {
    setup();
    std::string pem = readFile(TestPki::instance().file(leafFile));
    std::vector<uint8_t> der(QUENBY_CERT_DECODED_MAX);
    int32_t keyType = 0;
    int32_t length =
        QuenbyDecodePem(pem.data(), (int32_t)pem.size(), der.data(), (int32_t)der.size(), &keyType);
    // A TLS 1.2 style body: a 3-byte list length, a 3-byte certificate length, then the DER bytes.
    // The list length counts the inner length field too. For an 800-byte leaf the prefix is 00 03
    // 23 (803) and 00 03 20 (800). The top bytes are fixed at 0, so the lengths must fit in 16
    // bits.
    std::vector<uint8_t> body = {0, (uint8_t)((length + 3) >> 8), (uint8_t)(length + 3),
                                 0, (uint8_t)(length >> 8),       (uint8_t)length};
    body.insert(body.end(), der.begin(), der.begin() + length);
    auto cache = std::make_unique<QuenbyCertCacheT>();
    auto leaf = std::make_unique<QuenbyCertT>();
    for (auto _ : state) {
        // Record and message start afresh each time; only the cache and the leaf storage carry
        // over. The cache is empty at first, so even a cached run begins with one iteration that
        // has nothing to find.
        QuenbyCertRecordT record = {};
        QuenbyCertMsgT msg = {};
        msg.hostName = "localhost";
        msg.tick = 1000;
        msg.cache = cached ? cache.get() : nullptr;
        msg.record = &record;
        msg.serverCert = leaf.get();
        if (QuenbyRecvCertificate(&msg, body.data(), (int32_t)body.size()) !=
            QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE) {
            state.SkipWithError("certificate not trusted");
            break;
        }
    }
}

BENCHMARK_CAPTURE(BM_CertificateMessage, rsa2048_full, "rsaleaf.pem", false);
BENCHMARK_CAPTURE(BM_CertificateMessage, ecdsa_p256_full, "ecleaf.pem", false);
BENCHMARK_CAPTURE(BM_CertificateMessage, rsa2048_cached, "rsaleaf.pem", true);
BENCHMARK_CAPTURE(BM_CertificateMessage, ecdsa_p256_cached, "ecleaf.pem", true);

// Wall-clock time is used because much of a handshake is spent waiting for the server process,
// which this process's CPU time would leave out.
BENCHMARK_CAPTURE(BM_Handshake, tls13_x25519_ecdsa_p256_quenby, "tls13-ecdsa", TLS1_3_VERSION, true, false)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Handshake, tls13_x25519_ecdsa_p256_openssl, "tls13-ecdsa", TLS1_3_VERSION, false, false)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Handshake, tls12_ecdhe_rsa2048_quenby, "tls12-rsa", TLS1_2_VERSION, true, false)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Handshake, tls12_ecdhe_rsa2048_openssl, "tls12-rsa", TLS1_2_VERSION, false, false)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Handshake, tls12_resumed_quenby, "tls12-rsa", TLS1_2_VERSION, true, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Handshake, tls12_resumed_openssl, "tls12-rsa", TLS1_2_VERSION, false, true)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, aes128gcm_quenby, "bulk-aes", true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bulk, aes128gcm_openssl, "bulk-aes", false)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bulk, chacha20poly1305_quenby, "bulk-chacha", true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bulk, chacha20poly1305_openssl, "bulk-chacha", false)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
