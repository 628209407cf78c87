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

struct StreamState {
    HeaderBlockFollower follower;
    bool dropped = false;
};

void freeState(void*, void* state, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<StreamState*>(state);
}

int stateIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeState);
    return index;
}

using ReadFn = int (*)(SSL*, void*, int);

ReadFn realRead() {
    static const ReadFn read = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "SSL_read"));
    return read;
}

} // namespace

bool HeaderBlockFollower::feed(const uint8_t* bytes, size_t length) {
    size_t i = 0;
    while (i < length && followed) {
        if (prefaceSeen < kPrefaceLength) {
            if (bytes[i] != static_cast<uint8_t>(kPreface[prefaceSeen])) {
                followed = false;
                return true;
            }
            ++prefaceSeen;
            ++i;
            continue;
        }
        if (payloadLeft > 0) {
            const size_t take = std::min<size_t>(payloadLeft, length - i);
            payloadLeft -= static_cast<uint32_t>(take);
            i += take;
            continue;
        }
        header[headerSeen++] = bytes[i++];
        if (headerSeen < kFrameHeaderLength) {
            continue;
        }
        headerSeen = 0;
        const uint32_t payload =
            (uint32_t{header[0]} << 16) | (uint32_t{header[1]} << 8) | uint32_t{header[2]};
        const uint8_t type = header[3];
        const uint8_t flags = header[4];
        payloadLeft = payload;
        if (type == kFrameHeaders || type == kFramePushPromise) {
            blockBytes = payload;
            inBlock = true;
        } else if (type == kFrameContinuation && inBlock) {
            blockBytes += payload;
        } else {
            continue;
        }
        if (blockBytes > kMaxHeaderBlockBytes) {
            return false;
        }
        if ((flags & kFlagEndHeaders) != 0) {
            inBlock = false;
            blockBytes = 0;
        }
    }
    return true;
}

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
        if (got <= 0 || state->follower.feed(static_cast<const uint8_t*>(buffer), static_cast<size_t>(got))) {
            return got;
        }
        state->dropped = true;
        VYX_LOG_WARN("Header block over %zu bytes: connection dropped", kMaxHeaderBlockBytes);
    }
    ERR_raise(ERR_LIB_SSL, SSL_R_EXCESSIVE_MESSAGE_SIZE);
    return -1;
}
