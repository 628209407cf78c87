#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "online/support/OnlineTestSupport.h"
#include "support/TempDir.h"

namespace vyx::test {

// A test CA and a server certificate for 127.0.0.1 signed by it, made with openssl.
struct StandInCertificates {
    std::string caFile;
    std::string caPem;
    std::string serverCert;
    std::string serverKey;

    // Throws nothing when openssl fails: caPem then stays empty, and that is what the fixtures
    // check.
    explicit StandInCertificates(const TempDir& dir)
        : caFile(dir.file("standin-ca.crt")), serverCert(dir.file("standin.crt")),
          serverKey(dir.file("standin.key")) {
        const std::string caKey = dir.file("standin-ca.key");
        const std::string csr = dir.file("standin.csr");
        const std::string ext = dir.file("standin.ext");
        // Clients that connect by IP address compare it with this subject alternative name. The
        // stream closes at the end of the statement, before openssl reads the file.
        std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        // The order is fixed: the last step signs the request of the second with the CA of the
        // first, and && stops at the first failure.
        const bool made =
            runQuietly(
                "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Telemetry Test CA' "
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
                "-keyout '" +
                caKey + "' -out '" + caFile + "'") &&
            runQuietly("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout '" + serverKey +
                       "' -out '" + csr + "'") &&
            runQuietly("openssl x509 -req -in '" + csr + "' -CA '" + caFile + "' -CAkey '" + caKey +
                       "' -CAcreateserial -days 2 -extfile '" + ext + "' -out '" + serverCert + "'");
        if (made) {
            std::ifstream in(caFile);
            caPem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
};

// The two telemetry services as one loopback HTTPS peer that records every post.
class TelemetryStandIn {
public:
    struct Post {
        std::string path;
        nlohmann::json headers;
        std::string body;
    };

    // mRecord is declared before mPeer and so is initialised first, which the peer's argument list
    // relies on.
    TelemetryStandIn(const TempDir& dir, const StandInCertificates& certificates)
        : mRecord(dir.file("standin-posts.jsonl")),
          mPeer({"/usr/bin/python3", TELEMETRY_STANDIN, certificates.serverCert, certificates.serverKey,
                 mRecord}) {}

    int port() const { return mPeer.port(); }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port()) + path;
    }

    // Reads the whole file anew on each call, so later calls see later posts. An unreadable file
    // gives an empty list.
    std::vector<Post> posts() const {
        std::vector<Post> out;
        std::ifstream in(mRecord);
        for (std::string line; std::getline(in, line);) {
            // Parsing without exceptions lets a line that is still being written be skipped; a
            // later call picks it up when complete.
            const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object()) {
                out.push_back({entry.value("path", ""), entry.value("headers", nlohmann::json::object()),
                               entry.value("body", "")});
            }
        }
        return out;
    }
    std::vector<Post> postsTo(const std::string& path) const {
        std::vector<Post> out;
        for (Post& post : posts()) {
            if (post.path == path) {
                out.push_back(std::move(post));
            }
        }
        return out;
    }

private:
    std::string mRecord;
    vyx::testing::PeerProcess mPeer;
};

} // namespace vyx::test
