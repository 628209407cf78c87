#include "online/grpc/HeaderBlockGuard.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "foundation/logging/Log.h"

namespace vyx::services::ipc {

namespace {

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceLength = sizeof(kPreface) - 1;
constexpr size_t kFrameHeaderLength = 9;
constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFramePushPromise = 0x5;
constexpr uint8_t kFrameContinuation = 0x9;
constexpr uint8_t kFlagEndHeaders = 0x4;

std::atomic<bool> gInstalled{false};

// Where one connection's byte stream stands. A connection that does not start with the HTTP/2
// preface is not followed.
struct StreamState {
    size_t prefaceSeen = 0;
    bool followed = true;
    bool dropped = false;
    uint8_t header[kFrameHeaderLength] = {};
    size_t headerSeen = 0;
    uint32_t payloadLeft = 0;
    bool inBlock = false;
    size_t blockBytes = 0;
};

void freeState(void*, void* state, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<StreamState*>(state);
}

int stateIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeState);
    return index;
}

// False once the connection's header block is over the bound.
bool follow(StreamState& state, const uint8_t* bytes, size_t length) {
    size_t i = 0;
    while (i < length && state.followed) {
        if (state.prefaceSeen < kPrefaceLength) {
            if (bytes[i] != static_cast<uint8_t>(kPreface[state.prefaceSeen])) {
                state.followed = false;
                return true;
            }
            ++state.prefaceSeen;
            ++i;
            continue;
        }
        if (state.payloadLeft > 0) {
            const size_t take = std::min<size_t>(state.payloadLeft, length - i);
            state.payloadLeft -= static_cast<uint32_t>(take);
            i += take;
            continue;
        }
        state.header[state.headerSeen++] = bytes[i++];
        if (state.headerSeen < kFrameHeaderLength) {
            continue;
        }
        state.headerSeen = 0;
        const uint32_t payload =
            (uint32_t{state.header[0]} << 16) | (uint32_t{state.header[1]} << 8) | uint32_t{state.header[2]};
        const uint8_t type = state.header[3];
        const uint8_t flags = state.header[4];
        state.payloadLeft = payload;
        if (type == kFrameHeaders || type == kFramePushPromise) {
            state.blockBytes = payload;
            state.inBlock = true;
        } else if (type == kFrameContinuation && state.inBlock) {
            state.blockBytes += payload;
        } else {
            continue;
        }
        if (state.blockBytes > kMaxHeaderBlockBytes) {
            return false;
        }
        if ((flags & kFlagEndHeaders) != 0) {
            state.inBlock = false;
            state.blockBytes = 0;
        }
    }
    return true;
}

using ReadFn = int (*)(SSL*, void*, int);

ReadFn realRead() {
    static const ReadFn read = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "SSL_read"));
    return read;
}

} // namespace

void installHeaderBlockGuard() {
    (void)stateIndex();
    (void)realRead();
    gInstalled = true;
}

} // namespace vyx::services::ipc

// Takes the place of OpenSSL's SSL_read in the whole process (the gRPC library reads its TLS
// connections with it); see installHeaderBlockGuard.
extern "C" int SSL_read(SSL* ssl, void* buffer, int length) {
    using namespace vyx::services::ipc;
    const ReadFn read = realRead();
    if (read == nullptr) {
        return -1;
    }
    if (!gInstalled.load() || !SSL_is_server(ssl)) {
        return read(ssl, buffer, length);
    }
    auto* state = static_cast<StreamState*>(SSL_get_ex_data(ssl, stateIndex()));
    if (state == nullptr) {
        state = new StreamState();
        if (SSL_set_ex_data(ssl, stateIndex(), state) != 1) {
            delete state;
            return read(ssl, buffer, length);
        }
    }
    if (!state->dropped) {
        const int got = read(ssl, buffer, length);
        if (got <= 0 || follow(*state, static_cast<const uint8_t*>(buffer), static_cast<size_t>(got))) {
            return got;
        }
        state->dropped = true;
        VYX_LOG_WARN("Header block over %zu bytes: connection dropped", kMaxHeaderBlockBytes);
    }
    ERR_raise(ERR_LIB_SSL, SSL_R_EXCESSIVE_MESSAGE_SIZE);
    return -1;
}
