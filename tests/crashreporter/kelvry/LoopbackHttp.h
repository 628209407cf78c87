/*
 * Sends real HTTP requests to a port on the local machine and reads the answers without blocking.
 * The post call connects and writes the request head, send delivers the body, and update collects
 * the response once every announced byte has gone out. The end of the response is the peer closing
 * the connection, after which the status and body are parsed from the stored text. The socket, the
 * count of bytes still owed and the time of last activity tie these steps together, so the calls
 * must come in that order.
 */
#pragma once

// A plain-HTTP client over loopback sockets behind the uploaders' network seam, for end-to-end
// tests against the report-service stand-in. One request per connection ("Connection: close").

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "crashreporter/kelvry/ReportNetwork.h"

namespace kelvrytest {

class LoopbackClient final : public Vey::Kelvry::IReportHttpClient {
public:
    ~LoopbackClient() override { closeSocket(); }
    void setTimeout(int32_t milliseconds) override { mTimeoutMs = milliseconds; }
    void setDebugLevel(int32_t) override {}
    void appendHeaders(const char* headers) override { mHeaders += headers; }

    int32_t post(const char* url, const char* data, int32_t length) override {
        // A client may be reused: the old socket and response go first, so that a failed new
        // attempt cannot show the previous answer.
        closeSocket();
        mResponse.clear();
        mDone = Vey::Kelvry::HttpDone::kPending;
        int port = 0;
        char path[512] = {};
        // Both a port and a path are required, and other hosts or schemes are refused. A port of
        // 8080 followed by /submit/ yields 8080 and "/submit/"; the width 511 leaves room for the
        // terminator in path.
        if (std::sscanf(url, "http://127.0.0.1:%d%511s", &port, path) != 2) {
            return -1;
        }
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (mFd < 0 || ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            closeSocket();
            return -1;
        }
        // Each appended header has to bring its own line ending, since the last "\r\n" here is the
        // empty line that closes the head. Content-Length covers the whole body, including pieces
        // sent later.
        const std::string head = "POST " + std::string(path) +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
                                 "\r\nConnection: close\r\n" + mHeaders + "\r\n";
        mRemaining = length;
        if (!writeAll(head.data(), head.size())) {
            return -1;
        }
        touch();
        return data != nullptr ? send(data, length) : 0;
    }

    int32_t send(const char* data, int32_t length) override {
        // A piece longer than what is still owed is refused whole, not shortened, so the body
        // cannot run past Content-Length.
        if (mFd < 0 || length > mRemaining) {
            return -1;
        }
        if (!writeAll(data, static_cast<size_t>(length))) {
            return -1;
        }
        mRemaining -= length;
        touch();
        return length;
    }

    int32_t receive(char*, int32_t, int32_t) override { return 0; }

    void update() override {
        // Nothing is read, and no time-out is checked, until the body is complete.
        if (mFd < 0 || mDone != Vey::Kelvry::HttpDone::kPending || mRemaining > 0) {
            return;
        }
        // The zero wait makes poll return at once, so update drains what has already arrived and
        // never waits for more.
        pollfd p{mFd, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(mFd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                // Either a close by the peer or a read error ends the exchange. A readable status
                // line makes it complete whatever the number, so a 500 is complete here too;
                // without one it failed.
                mDone = statusCode() >= 0 ? Vey::Kelvry::HttpDone::kComplete : Vey::Kelvry::HttpDone::kFailed;
                closeSocket();
                return;
            }
            mResponse.append(buffer, static_cast<size_t>(n));
            touch();
        }
        // This measures silence, not total duration: each piece sent or received restarts the
        // period.
        if (sinceActivityMs() > mTimeoutMs) {
            mDone = Vey::Kelvry::HttpDone::kFailed;
            mResponse.clear(); // no status line counts after a time-out
            closeSocket();
        }
    }

    Vey::Kelvry::HttpDone done() const override { return mDone; }
    int32_t statusCode() const override {
        int status = -1;
        // For "HTTP/1.1 200 OK" the starred field skips the minor version without counting as a
        // match, so one match means that the status was read. An empty or partial response gives
        // -1.
        return std::sscanf(mResponse.c_str(), "HTTP/1.%*d %d", &status) == 1 ? status : -1;
    }
    void body(char* buffer, int32_t size) const override {
        // Until the blank line after the headers has arrived, the body reads as empty. The 4 skips
        // the separator itself.
        const size_t start = mResponse.find("\r\n\r\n");
        const std::string text = start == std::string::npos ? "" : mResponse.substr(start + 4);
        std::snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
    }

private:
    bool writeAll(const char* data, size_t length) {
        while (length > 0) {
            // One call may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a
            // closed peer into an error return; without it SIGPIPE would end the test process.
            const ssize_t n = ::send(mFd, data, length, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    void closeSocket() {
        if (mFd >= 0) {
            ::close(mFd);
            // Resetting the descriptor makes repeated calls harmless and keeps a number the system
            // may reuse from being closed twice.
            mFd = -1;
        }
    }
    void touch() { mLastActivity = std::chrono::steady_clock::now(); }
    int64_t sinceActivityMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     mLastActivity)
            .count();
    }

    int mFd = -1;
    int32_t mTimeoutMs = 30000;
    int32_t mRemaining = 0;
    std::string mHeaders;
    std::string mResponse;
    Vey::Kelvry::HttpDone mDone = Vey::Kelvry::HttpDone::kPending;
    std::chrono::steady_clock::time_point mLastActivity = std::chrono::steady_clock::now();
};

class LoopbackNetwork final : public Vey::Kelvry::IReportNetwork {
public:
    // Reporting the network as open means a caller that checks this first has no need to start it.
    bool isOpen() override { return true; }
    int32_t startup(const char*) override { return 0; }
    void shutdown() override {}
    void tick() override {}
    void macAddress(char* buffer, int32_t size) override {
        std::snprintf(buffer, static_cast<size_t>(size), "$0");
    }
    std::unique_ptr<Vey::Kelvry::IReportHttpClient> createClient(int32_t) override {
        return std::make_unique<LoopbackClient>();
    }
};

} // namespace kelvrytest
