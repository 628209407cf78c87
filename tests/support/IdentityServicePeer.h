/*
 * Runs a Python HTTPS server for a test and talks to it with the program's own HttpClient. The
 * constructor makes the certificates in a temporary folder and starts the server only if that
 * worked, so a test checks running() first and then gives caPem() to the client. After that it
 * queues replies, runs the code under test against baseUrl(), and reads back what arrived with
 * requests() or requestsTo().
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "online/http/HttpClient.h"
#include "online/support/OnlineTestSupport.h"
#include "support/TempDir.h"

namespace vyx::test {

// The identity/GraphQL/commerce stand-in (identity_service.py) on loopback over HTTPS, with a CA
// and server certificate made for this run. Needs a running HttpClient that trusts caPem().
class IdentityServicePeer {
public:
    static constexpr const char* kSecretV1 = "test-pcsign-secret-one";
    static constexpr const char* kSecretV2 = "test-pcsign-secret-two";
    static constexpr const char* kClientId = "test-client";
    static constexpr const char* kClientSecret = "test-client-secret";

    IdentityServicePeer() {
        const std::string d = "'" + mDir.path() + "'";
        // -nodes leaves the private keys without a passphrase, so nothing stops to ask for one.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The order matters: the last step signs srv.csr with the CA's key and certificate from
        // the first. The address goes in through ext.cnf because clients match an IP address
        // against subjectAltName, not against the CN.
        mCertsMade =
            runQuietly("cd " + d + " && openssl req -x509 " + ec +
                       " -keyout ca.key -out ca.pem -days 2 -subj /CN=identity-test-ca") &&
            runQuietly("cd " + d + " && openssl req " + ec +
                       " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1") &&
            runQuietly("cd " + d +
                       " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
                       " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                       " -out srv.pem -days 2 -extfile ext.cnf");
        // mPeer stays null, so running() is false and baseUrl() names port 0.
        if (!mCertsMade) {
            return;
        }
        // The script takes its arguments by position, so this order has to match what it reads.
        mPeer = std::make_unique<vyx::testing::PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(VEY_TEST_SOURCE_DIR) + "/tests/support/identity_service.py",
            mDir.file("srv.pem"), mDir.file("srv.key"), kSecretV1, kSecretV2, kClientId, kClientSecret});
    }

    bool running() const { return mPeer && mPeer->port() > 0; }
    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(mPeer ? mPeer->port() : 0); }
    // Read from the folder at each call; empty when the file cannot be opened, as after a failed
    // openssl run.
    std::string caPem() const {
        std::string text;
        if (FILE* f = std::fopen(mDir.file("ca.pem").c_str(), "rb")) {
            char buffer[4096];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
                text.append(buffer, n);
            }
            std::fclose(f);
        }
        return text;
    }

    // Queues replies for `path`, one per request (see identity_service.py); a single reply object
    // may be given as it is.
    bool queueReplies(const std::string& path, nlohmann::json replies) const {
        // A lone object such as {"status": 200} becomes [{"status": 200}]; an array goes out
        // unchanged, even an empty one.
        if (!replies.is_array()) {
            replies = nlohmann::json::array({replies});
        }
        services::HttpRequest request;
        request.url = baseUrl() + "/__control";
        request.method = services::HttpRequest::Post;
        request.body = nlohmann::json{{"path", path}, {"replies", replies}}.dump();
        request.timeoutMs = 10000;
        // Stays 0, and so counts as failure, unless the callback stores a status. The callback
        // writes to this local by reference, so it must have run by the time sendWait() returns.
        int32_t status = 0;
        services::HttpClient::sendWait(
            request, [&](services::HttpRequest, services::HttpResponse r) { status = r.statusCode; });
        return status == 200;
    }

    // Every request the stand-in has seen, oldest first.
    nlohmann::json requests() const {
        services::HttpRequest request;
        request.url = baseUrl() + "/__requests";
        request.timeoutMs = 10000;
        std::string body;
        services::HttpClient::sendWait(
            request, [&](services::HttpRequest, services::HttpResponse r) { body = r.body; });
        // With exceptions off, an empty or malformed body gives a discarded value instead of a
        // throw; is_array() is false for it.
        return nlohmann::json::parse(body, nullptr, false);
    }

    // The requests whose path equals `path` exactly, in the order of requests(). A failed fetch
    // also gives an empty array, so an empty result alone does not prove that no request came.
    nlohmann::json requestsTo(const std::string& path) const {
        nlohmann::json out = nlohmann::json::array();
        const nlohmann::json all = requests();
        if (all.is_array()) {
            for (const auto& r : all) {
                // value() throws on anything but an object, so every entry of the list has to be
                // one.
                if (r.value("path", "") == path) {
                    out.push_back(r);
                }
            }
        }
        return out;
    }

private:
    TempDir mDir;
    bool mCertsMade = false;
    // Declared after mDir so that it is destroyed first, while the folder with its certificate
    // files still exists.
    std::unique_ptr<vyx::testing::PeerProcess> mPeer;
};

} // namespace vyx::test
