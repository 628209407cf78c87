#pragma once

// Fuzz harnesses of the TLS client: handshake messages fed straight to the handshake dispatcher, and raw
// server bytes fed through a socket pair into the record layer of a connection in a chosen state.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "netsdk/platform/cryptrand.h"
#include "netsdk/socket/socket.h"
#include "netsdk/tls/quenbypriv.h"

namespace vyx::test::tls {

inline void fuzzStartup() {
    static const bool started = [] {
        (void)SocketCreate(0, 0, 0);
        (void)QuenbyStartup();
        (void)CryptoRandInit();
        return true;
    }();
    (void)started;
}

// Mode byte: bit 0 TLS 1.3, bits 1-2 the state (AwaitHandshake, AwaitFinished, Secure,
// AwaitChangeCipherSpec), bits 3-4 the suite row among four (GCM, ChaCha20, CBC-SHA256, CBC-SHA1), bit 5 keys
// on (read protection), bit 6 TLS 1.0 instead of 1.2, bit 7 a client certificate was requested.
inline QuenbyRefT* fuzzConnection(uint8_t mode) {
    static const uint16_t suites12[4] = {0xC02F, 0xCCA8, 0xC027, 0xC013};
    static const uint16_t suites13[4] = {0x1301, 0x1303, 0x1302, 0x1301};
    static const int32_t states[4] = {QUENBY_STATE_AWAIT_HANDSHAKE, QUENBY_STATE_AWAIT_FINISHED,
                                      QUENBY_STATE_SECURE, QUENBY_STATE_AWAIT_CHANGE_CIPHER_SPEC};
    QuenbyRefT* ref = QuenbyCreate();
    if (ref == nullptr) {
        return nullptr;
    }
    auto* secure = (QuenbySecureT*)NetLibMemAlloc((int32_t)sizeof(QuenbySecureT), NETLIB_MEMTAG_TLS,
                                                  NETLIB_MEMGROUP_DEFAULT, nullptr);
    if (secure == nullptr) {
        QuenbyDestroy(ref);
        return nullptr;
    }
    memset(secure, 0, sizeof(*secure));
    ref->secure = secure;
    QuenbyTranscriptInit(&secure->transcript);
    NetLibStrnzcpy(ref->host, "localhost", (int32_t)sizeof(ref->host));
    ref->port = 443;
    ref->closed = 0;
    bool tls13 = (mode & 1) != 0;
    uint16_t version =
        tls13 ? QUENBY_VERSION_TLS13 : ((mode & 0x40) ? QUENBY_VERSION_TLS10 : QUENBY_VERSION_TLS12);
    ref->versionMax = tls13 ? QUENBY_VERSION_TLS13 : QUENBY_VERSION_TLS12;
    ref->versionMin = QUENBY_VERSION_TLS10;
    ref->state = states[(mode >> 1) & 3];
    ref->certRequested = (mode & 0x80) != 0;
    secure->version = version;
    secure->helloVersion = QUENBY_VERSION_TLS12;
    secure->offeredBits = 0xffffffffu;
    secure->group = -1;
    secure->keyShareGroup = -1;
    uint16_t suite = tls13 ? suites13[(mode >> 3) & 3] : suites12[(mode >> 3) & 3];
    secure->suite = QuenbySuiteFind(suite, 0xffffffffu);
    secure->keys.suite = secure->suite;
    secure->keys.version = version;
    if ((mode & 0x20) && secure->suite != nullptr) {
        memset(secure->keys.masterSecret, 0x21, QUENBY_MASTER_SIZE);
        memset(secure->keys.mainSecret, 0x22, QUENBY_SECRET_MAX);
        uint8_t hash[CRYPTO_HASH_MAX_DIGEST_SIZE] = {0};
        if (tls13) {
            (void)QuenbyKeysApplication(&secure->keys, hash);
        } else {
            (void)QuenbyKeysInstall(&secure->keys, QUENBY_DIR_READ);
            (void)QuenbyKeysInstall(&secure->keys, QUENBY_DIR_WRITE);
        }
    }
    return ref;
}

// One handshake message of the given type with the fuzz bytes as its body.
inline int fuzzHandshakeMessage(const uint8_t* data, size_t size, uint8_t type) {
    fuzzStartup();
    if (size < 1 || size > QUENBY_RECV_BUFFER_SIZE) {
        return 0;
    }
    QuenbyRefT* ref = fuzzConnection(data[0]);
    if (ref == nullptr) {
        return 0;
    }
    std::vector<uint8_t> message(4 + size - 1);
    message[0] = type;
    message[1] = (uint8_t)((size - 1) >> 16);
    message[2] = (uint8_t)((size - 1) >> 8);
    message[3] = (uint8_t)(size - 1);
    memcpy(message.data() + 4, data + 1, size - 1);
    (void)QuenbyHandshakeRecv(ref, message.data(), (int32_t)message.size());
    QuenbyDestroy(ref);
    return 0;
}

// Raw bytes from the server into a connection's record layer.
inline int fuzzRecords(const uint8_t* data, size_t size) {
    fuzzStartup();
    if (size < 1 || size > 200000) {
        return 0;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    QuenbyRefT* ref = fuzzConnection(data[0]);
    SocketRefT* sock = ref != nullptr ? SocketOpen(fds[0], SOCKET_AF_INET, SOCKET_TYPE_STREAM, 0) : nullptr;
    if (sock == nullptr) {
        close(fds[0]);
        close(fds[1]);
        QuenbyDestroy(ref);
        return 0;
    }
    ref->socket = sock;
    size_t offset = 1;
    // feed in slices so that records also arrive split
    int drained = 0;
    for (int rounds = 0; rounds < 4096 && !ref->closed && drained < 64; ++rounds) {
        drained += offset >= size ? 1 : 0;
        if (offset < size) {
            size_t slice = size - offset < 777 ? size - offset : 777;
            (void)!write(fds[1], data + offset, slice);
            offset += slice;
        } else if (fds[1] >= 0) {
            close(fds[1]);
            fds[1] = -1;
        }
        QuenbyUpdate(ref);
        char buffer[512];
        if (QuenbyRecv(ref, buffer, sizeof(buffer)) < 0 && offset >= size) {
            break;
        }
    }
    if (fds[1] >= 0) {
        close(fds[1]);
    }
    QuenbyDestroy(ref);
    return 0;
}

} // namespace vyx::test::tls
