// Fuzz target for the certificate readers of the TLS client: DER certificates, PEM blocks and Base64,
// client private keys, subjectAltName lists, name constraints, the CA records' name rules, the server's
// Certificate message and fetched CA lists.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "netsdk/tls/quenbycert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    const int32_t length = static_cast<int32_t>(size);
    // the input's first line as a host name (a redirect's Location can set one): an IP literal or not
    std::string host(reinterpret_cast<const char*>(data), std::min<size_t>(size, QUENBY_CERT_HOST_MAX));
    host = host.substr(0, host.find_first_of(std::string("\n\0", 2)));
    uint8_t address[QUENBY_HOST_ADDRESS_MAX];
    (void)QuenbyHostAddress(host.c_str(), address);
    auto cert = std::make_unique<QuenbyCertT>();
    if (QuenbyParseCertificate(cert.get(), data, length) == 0) {
        (void)QuenbyMatchCertHost(cert.get(), data, length, "www.example.test");
        (void)QuenbyCertSigAlgName(cert->sigAlg);
        // its own name constraints, and the whole input read as constraints, against its names
        (void)QuenbyNameConstraintsAllow(data + cert->nameConstraintsOffset, cert->nameConstraintsLength,
                                         cert.get(), data, length, 1, "127.0.0.1");
        (void)QuenbyNameConstraintsAllow(data, length, cert.get(), data, length, 1, "::ffff:127.0.0.1");
        // the makers' domain rule and the CA-fetch host rule over the same names
        static const bool configured = [] {
            QuenbyCertSetMakersConfig("*.makers.test,makers.test", "ca.makers.test");
            return true;
        }();
        (void)configured;
        (void)QuenbyCARulesAllow(QUENBY_CACERT_FLAG_MAKERS, cert.get(), data, length);
        (void)QuenbyCARulesAllow(0, cert.get(), data, length);
        QuenbyHostNamesT names;
        QuenbyHostNamesBegin(&names, cert.get(), data, length);
        for (int i = 0; i < 1024 && QuenbyHostNamesNext(&names) > 0; ++i) {
            (void)QuenbyMatchHostName(host.c_str(), names.name);
        }
    }
    (void)QuenbyMatchSubjectAltName("www.example.test", data, length);

    const char* text = reinterpret_cast<const char*>(data);
    auto decoded = std::make_unique<uint8_t[]>(QUENBY_CERT_DECODED_MAX);
    int32_t keyType = 0;
    int32_t count = QuenbyDecodePem(text, length, decoded.get(), QUENBY_CERT_DECODED_MAX, &keyType);
    if (count > 0) {
        (void)QuenbyParseCertificate(cert.get(), decoded.get(), count);
    }
    QuenbyPrivateKeyT key;
    (void)QuenbyParsePrivateKey(&key, text, length, decoded.get(), QUENBY_CERT_DECODED_MAX);

    // The input as a Certificate message body, in both forms; no CA list is consulted for a chain
    // whose leaf does not parse, and time 0 skips the validity test.
    for (int32_t tls13 = 0; tls13 <= 1; ++tls13) {
        QuenbyCertRecordT record{};
        QuenbyCertMsgT msg{};
        msg.hostName = "www.example.test";
        msg.tls13 = tls13;
        msg.record = &record;
        msg.serverCert = cert.get();
        (void)QuenbyRecvCertificate(&msg, data, length);
    }
    // The input as CA certificates from the network; the list is emptied again for the next input.
    (void)QuenbySetCACertFetched(data, length, nullptr);
    QuenbyCACertShutdown();
    return 0;
}
