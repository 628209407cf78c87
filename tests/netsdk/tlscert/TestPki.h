/*
 * Builds test certificates by running openssl commands whose keys, requests and results are all
 * files in one folder. The folder is prepared first, then keys are made, then certificates from
 * the root downwards, since signing reads the issuer's certificate and key from disk. A name is
 * the stem of its files, and a map remembers which key each certificate was made with, so later
 * ones can be signed by it. Results are read back as DER or PEM, and DER certificates can be
 * packed into a TLS Certificate body.
 */
#pragma once

// Keys and certificates made by the openssl command in a private folder, for the certificate tests.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace vyx::test {

using Bytes = std::vector<uint8_t>;

// What a certificate is made with.
struct CertSpec {
    std::string subject; // openssl -subj form, e.g. "/C=US/O=Test/CN=host"
    std::string key;     // name of a key made with Pki::key
    std::string issuer;  // name of the issuing certificate; "" = self-signed
    bool ca = false;
    int pathLen = -1;        // -1: none; otherwise the number given to pathlen
    std::string pathLenText; // literal pathlen text, overrides pathLen
    std::string san;         // e.g. "DNS:www.example.test,DNS:other.test"; "" = none
    std::string start = "20200101000000Z";
    std::string end = "20400101000000Z";
    std::string md = "sha256";
    std::string sigopt; // e.g. "rsa_padding_mode:pss"
    // Appended unchanged after the generated lines, so several extensions need a newline between
    // them.
    std::string extra;  // further extension lines (a keyUsage line replaces the default one)
    bool v1 = false;    // a version 1 certificate: no extensions at all
};

// The folder must already exist: the constructor only stores its path, and the files are opened
// without creating directories.
class Pki {
public:
    explicit Pki(std::string dir) : mDir(std::move(dir)) {}

    // Prepares the folder for issuing certificates.
    void init() {
        // A subject needs a CN, because the policy marks commonName as supplied. With preserve the
        // subject keeps the order of the request, and with copy_extensions = none extensions come
        // only from the file that cert() writes. unique_subject = no lets two certificates share a
        // subject.
        write("ca.cnf", "[ ca ]\ndefault_ca = CA_default\n"
                        "[ CA_default ]\ndatabase = " +
                            file("index.txt") +
                            "\n"
                            "new_certs_dir = " +
                            mDir +
                            "\n"
                            "serial = " +
                            file("serial") +
                            "\n"
                            "policy = policy_any\nunique_subject = no\nemail_in_dn = no\npreserve = yes\n"
                            "copy_extensions = none\n"
                            "[ policy_any ]\ncommonName = supplied\ncountryName = optional\n"
                            "stateOrProvinceName = optional\nlocalityName = optional\n"
                            "organizationName = optional\norganizationalUnitName = optional\n");
        // openssl ca needs its database file to exist, even empty. No serial file is written,
        // because cert() asks for random serials. Calling init() again forgets the certificates
        // recorded so far.
        write("index.txt", "");
    }

    // kind: "rsa2048", "rsa1024", "rsa512", "p256", "p384", "p521".
    bool key(const std::string& name, const std::string& kind) {
        std::string out = file(name + ".key");
        // The digits after "rsa" are the key size: "rsa1024" gives rsa_keygen_bits:1024.
        if (kind.rfind("rsa", 0) == 0) {
            return runQuietly("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + kind.substr(3) +
                              " -out " + out);
        }
        // A kind that is neither RSA, p384 nor p521 ends up as P-256, so a misspelt name still
        // makes a key.
        std::string curve = kind == "p384" ? "P-384" : kind == "p521" ? "P-521" : "P-256";
        return runQuietly("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " +
                          out);
    }

    // Writes the extension file, makes a request with the subject's key, has the issuer sign it,
    // then converts the PEM to DER. A failing step ends the chain and gives false.
    bool cert(const std::string& name, const CertSpec& spec) {
        std::string ext = "[ v3 ]\n";
        if (spec.ca) {
            ext += "basicConstraints = critical,CA:TRUE";
            // With pathLen 0 the line becomes "critical,CA:TRUE,pathlen:0", and with -1 no limit
            // is written. The text form can carry values an int cannot hold.
            if (!spec.pathLenText.empty()) {
                ext += ",pathlen:" + spec.pathLenText;
            } else if (spec.pathLen >= 0) {
                ext += ",pathlen:" + std::to_string(spec.pathLen);
            }
            ext += "\n";
            // The search is case-sensitive and includes the space before '='. An "extendedKeyUsage
            // =" line has a capital K, so it does not suppress the default keyUsage.
            if (spec.extra.find("keyUsage =") == std::string::npos) {
                ext += "keyUsage = critical,keyCertSign,cRLSign\n";
            }
        } else {
            ext += "basicConstraints = CA:FALSE\n";
            if (spec.extra.find("keyUsage =") == std::string::npos) {
                ext += "keyUsage = critical,digitalSignature,keyEncipherment\n";
            }
            if (spec.extra.find("extendedKeyUsage") == std::string::npos) {
                ext += "extendedKeyUsage = serverAuth\n";
            }
        }
        ext += "subjectKeyIdentifier = hash\n";
        if (!spec.san.empty()) {
            ext += "subjectAltName = " + spec.san + "\n";
        }
        ext += spec.extra;
        write(name + ".ext", ext);
        std::string key = file(spec.key + ".key");
        // The subject stands between single quotes for the shell, so it must not contain one
        // itself.
        if (!runQuietly("openssl req -new -key " + key + " -subj '" + spec.subject + "' -out " +
                        file(name + ".csr"))) {
            return false;
        }
        std::string line = "openssl ca -batch -notext -rand_serial -config " + file("ca.cnf") + " -in " +
                           file(name + ".csr") + " -out " + file(name + ".pem") + " -startdate " +
                           spec.start + " -enddate " + spec.end + " -md " + spec.md;
        // For version 1 the extension file is still written but not passed on, so nothing supplies
        // extensions.
        if (!spec.v1) {
            line += " -extfile " + file(name + ".ext") + " -extensions v3";
        }
        if (!spec.sigopt.empty()) {
            line += " -sigopt " + spec.sigopt;
        }
        if (spec.issuer.empty()) {
            line += " -selfsign -keyfile " + key;
        } else {
            line += " -cert " + file(spec.issuer + ".pem") + " -keyfile " + file(issuerKey(spec.issuer));
        }
        // Recorded before signing, so the entry exists even when the command fails. Reusing a name
        // replaces its key.
        mKeys[name] = spec.key;
        return runQuietly(line) && runQuietly("openssl x509 -in " + file(name + ".pem") +
                                              " -outform DER -out " + file(name + ".der"));
    }

    Bytes der(const std::string& name) const { return readBytes(file(name + ".der")); }
    std::string pem(const std::string& name) const {
        Bytes b = readBytes(file(name + ".pem"));
        return std::string(b.begin(), b.end());
    }
    std::string keyPem(const std::string& keyName) const {
        Bytes b = readBytes(file(keyName + ".key"));
        return std::string(b.begin(), b.end());
    }
    std::string path(const std::string& name) const { return file(name); }

    // A file that cannot be opened gives an empty vector rather than an error.
    static Bytes readBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream out(file(name), std::ios::binary);
        out << text;
    }

private:
    // An issuer not made through this object is taken to have a key of its own name: unknown
    // "root" gives "root.key".
    std::string issuerKey(const std::string& issuer) const {
        auto it = mKeys.find(issuer);
        return (it != mKeys.end() ? it->second : issuer) + ".key";
    }

    std::string file(const std::string& name) const { return mDir + "/" + name; }

    std::string mDir;
    std::map<std::string, std::string> mKeys; // certificate name -> key name
};

// A server Certificate message body: the list of the given DER certificates.
inline Bytes certificateMessage(const std::vector<Bytes>& chain, bool tls13) {
    Bytes list;
    for (const Bytes& der : chain) {
        // Lengths are three bytes, high byte first: a certificate of 700 bytes is preceded by 00
        // 02 BC.
        list.push_back(static_cast<uint8_t>(der.size() >> 16));
        list.push_back(static_cast<uint8_t>(der.size() >> 8));
        list.push_back(static_cast<uint8_t>(der.size()));
        list.insert(list.end(), der.begin(), der.end());
        // In TLS 1.3 each entry ends with a two-byte extensions length, here zero.
        if (tls13) {
            list.push_back(0);
            list.push_back(0);
        }
    }
    Bytes msg;
    if (tls13) {
        msg.push_back(0); // empty request context
    }
    // This length covers the list only, not the context byte before it. An empty chain gives just
    // three zero bytes, or four for TLS 1.3.
    msg.push_back(static_cast<uint8_t>(list.size() >> 16));
    msg.push_back(static_cast<uint8_t>(list.size() >> 8));
    msg.push_back(static_cast<uint8_t>(list.size()));
    msg.insert(msg.end(), list.begin(), list.end());
    return msg;
}

} // namespace vyx::test
