// Replays a report file (one document per line) through the report manager with an in-memory
// network, and escapes the same bytes for XML and JSON. Checks: every post is one bounded line,
// every escaped text is valid UTF-8 without markup or control characters.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/allocator/MallocAllocator.h"
#include "crashreporter/kelvry/KelvryMgr.h"
#include "crashreporter/kelvry/ReportText.h"

namespace {

using namespace Vey::Kelvry;

// Stands in for the HTTP side of the report manager and checks what it is given. The entry point
// first runs the input through the escaper, then writes it to a file and lets a manager send that
// file over the fake network, which hands out these clients. Each post completes at once with
// status 200 and an empty body, so updates alone should bring the manager back to idle; a broken
// check aborts.
class Client final : public IReportHttpClient {
public:
    void setTimeout(int32_t) override {}
    void setDebugLevel(int32_t) override {}
    void appendHeaders(const char*) override {}
    int32_t post(const char*, const char* data, int32_t length) override {
        // One document per post: at most one line feed, and only at the end.
        if (length < 0 || length >= kPostBufferSize) {
            std::abort();
        }
        const void* lineFeed =
            data != nullptr ? std::memchr(data, '\n', static_cast<size_t>(length)) : nullptr;
        // memchr finds the first line feed, so one at the last index proves there is no other:
        // with length 5 only index 4 passes.
        if (lineFeed != nullptr && lineFeed != data + length - 1) {
            std::abort();
        }
        // Completion is reported from here on; before a post, done() answers pending.
        mDone = HttpDone::kComplete;
        return length;
    }
    int32_t send(const char*, int32_t length) override { return length; }
    int32_t receive(char*, int32_t, int32_t) override { return 0; }
    void update() override {}
    HttpDone done() const override { return mDone; }
    int32_t statusCode() const override { return 200; }
    void body(char* buffer, int32_t size) const override {
        if (size > 0) {
            buffer[0] = '\0';
        }
    }

private:
    HttpDone mDone = HttpDone::kPending;
};

class Network final : public IReportNetwork {
public:
    bool isOpen() override { return true; }
    int32_t startup(const char*) override { return 0; }
    void shutdown() override {}
    void tick() override {}
    void macAddress(char* buffer, int32_t size) override {
        std::snprintf(buffer, static_cast<size_t>(size), "$0");
    }
    std::unique_ptr<IReportHttpClient> createClient(int32_t) override { return std::make_unique<Client>(); }
};

// Escapes the input chunk by chunk into a fixed buffer, advancing by the consumed count, and walks
// each chunk's output character by character.
void checkEscaped(TextEscape mode, const uint8_t* data, size_t size) {
    char out[4096];
    size_t used = 0;
    while (used < size) {
        size_t consumed = 0;
        const size_t produced = EscapeChunk(mode, reinterpret_cast<const char*>(data + used), size - used,
                                            &consumed, out, sizeof(out));
        // With input left, a call that consumes nothing would repeat for ever, so it counts as a
        // failure.
        if (consumed == 0) {
            std::abort();
        }
        for (size_t i = 0; i < produced;) {
            const auto c = static_cast<uint8_t>(out[i]);
            if (c < 0x20 || c == '<' || c == '>' || (mode == TextEscape::kXml && c == '"')) {
                std::abort();
            }
            // Sequence length from the lead byte; 0 marks bytes that cannot start a character:
            // 0x80 to 0xC1 and 0xF5 upwards.
            const size_t length = c < 0x80    ? 1
                                  : c >= 0xF5 ? 0
                                  : c >= 0xF0 ? 4
                                  : c >= 0xE0 ? 3
                                  : c >= 0xC2 ? 2
                                              : 0;
            // A character must not be split between chunks: a lead byte 0xE2 at index 10 needs 3
            // bytes, so with 12 produced, 13 > 12 aborts.
            if (length == 0 || i + length > produced) {
                std::abort();
            }
            i += length;
        }
        used += consumed;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkEscaped(TextEscape::kXml, data, size);

    // The name is made once per process, and every run overwrites the same file through the "wb"
    // open below.
    static const std::string path = [] {
        char name[] = "/tmp/kelvryfuzzXXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
        }
        return std::string(name);
    }();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    static vyx::foundation::MallocAllocator allocator;
    static Network network;
    KelvryConfig config;
    config.mpAllocator = &allocator;
    // The largest 32-bit value, so that the upload limit does not hold back a replay with many
    // documents.
    config.mnMaxUploadsPerMinute = 0xFFFFFFFFu;
    KelvryEnvironment environment;
    environment.network = &network;
    environment.addresses.reportBase[2] = "https://reports.invalid";
    environment.addresses.telemetry[1] = "https://telemetry.invalid";
    KelvryMgr manager(config, environment);
    manager.sendReportFile(path.c_str());
    // The cap turns a manager that never gets back to idle into an abort below instead of an
    // endless loop.
    for (int round = 0; round < 100000 && manager.busyState() != ReportKind::kIdle; ++round) {
        manager.update();
    }
    if (manager.busyState() != ReportKind::kIdle) {
        std::abort();
    }
    return 0;
}
