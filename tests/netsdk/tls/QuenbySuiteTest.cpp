// Key schedule against the public trace of RFC 8448 (simple 1-RTT handshake), the TLS 1.2 PRF, record
// protection round trips for every suite, and the signature encodings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netsdk/platform/cryptrand.h"
#include "netsdk/tls/quenbysuite.h"

namespace {

// Checks key derivation, record protection and signature encodings, partly against known vectors
// and partly by feeding one function's output to its counterpart. Vectors are written as hex text,
// which hex() turns into bytes and toHex() turns back for comparison. The record tests get
// matching keys from keyPair(); where they seal, the writer seals and the reader opens in the same
// order, because each side counts its own records. The round trip and PSS tests start the random
// generator before they need it.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back((uint8_t)std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Writes two lower-case digits per byte, high half first, so the text compares directly with the
// literals in the tests.
std::string toHex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The all-ones mask leaves every suite enabled, so the ID alone decides.
const QuenbyCipherSuiteT* suiteById(uint16_t id) {
    return QuenbySuiteFind(id, 0xffffffffu);
}

TEST(QuenbyKeySchedule, Rfc8448SimpleHandshake) {
    QuenbyKeysT keys = {};
    keys.suite = suiteById(0x1301);
    keys.version = QUENBY_VERSION_TLS13;
    // The early secret must be in place first, because the handshake secret is derived from it.
    QuenbyKeysEarly(&keys);
    EXPECT_EQ(toHex(keys.earlySecret, 32),
              "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
    std::vector<uint8_t> shared = hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
    std::vector<uint8_t> helloHash = hex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
    // One call mixes in the shared secret and the hash of the hello messages, then leaves the
    // handshake secret, both traffic secrets, the main secret and the read IV in keys.
    ASSERT_EQ(QuenbyKeysHandshake(&keys, shared.data(), (int32_t)shared.size(), helloHash.data()), 0);
    EXPECT_EQ(toHex(keys.handshakeSecret, 32),
              "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
    EXPECT_EQ(toHex(keys.clientHsTraffic, 32),
              "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
    EXPECT_EQ(toHex(keys.serverHsTraffic, 32),
              "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
    EXPECT_EQ(toHex(keys.mainSecret, 32), "18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069");
    // The keys are held from the client's side, so the read direction carries the server's
    // handshake IV.
    EXPECT_EQ(toHex(keys.read.iv, 12), "5d313eb2671276ee13000b30");
    uint8_t key[16];
    // The record key is derived here once more from the server's traffic secret, so that it can be
    // compared byte for byte.
    ASSERT_EQ(QuenbyHkdfExpandLabel(CRYPTO_HASH_SHA256, key, 16, keys.serverHsTraffic, 32, "key", nullptr, 0),
              0);
    EXPECT_EQ(toHex(key, 16), "3fce516009c21727d0f2e4e86ee403bc");
}

TEST(QuenbyKeySchedule, ExpandLabelRefusesOverlongLabelAndContext) {
    uint8_t secret[32] = {1};
    uint8_t output[32];
    memset(output, 0xab, sizeof(output));
    // An HKDF label is preceded by a single length byte, so it cannot pass 255 bytes with its
    // prefix. 600 is far beyond that, while the 200-byte context would still fit a length byte of
    // its own.
    std::string label(600, 'l');
    std::vector<uint8_t> context(200, 1);
    EXPECT_EQ(QuenbyHkdfExpandLabel(CRYPTO_HASH_SHA256, output, 32, secret, 32, label.c_str(), context.data(),
                                    (int32_t)context.size()),
              -1);
    // The fill value is still there, so the call was refused before it wrote the start of the
    // output.
    EXPECT_EQ(output[0], 0xab);
}

TEST(QuenbyPrf, Tls12Sha256KnownAnswer) {
    std::vector<uint8_t> secret = hex("9b63232436de25e783fae7d5b7c17e88");
    std::vector<uint8_t> seed = hex("a0ba9f936cda311827a6f796ffd5198c");
    // 100 bytes take four SHA-256 blocks, with the last one cut to 4 bytes. The comparison below
    // covers the first block.
    uint8_t output[100];
    ASSERT_EQ(QuenbyPrf(QUENBY_VERSION_TLS12, CRYPTO_HASH_SHA256, output, 100, secret.data(), 16,
                        "test label", seed.data(), 16, nullptr, 0),
              0);
    EXPECT_EQ(toHex(output, 32), "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a");
}

TEST(QuenbyPrf, Tls10SplitsTheSecretInHalves) {
    // P_MD5 over the first 24 bytes XOR P_SHA1 over the last 24: changing a byte of one half changes the
    // output, and the result equals the XOR of the two P_hash runs computed as TLS 1.2 PRFs.
    uint8_t secret[48];
    for (int i = 0; i < 48; ++i) {
        secret[i] = (uint8_t)i;
    }
    // 40 bytes need three MD5 blocks of 16 but only two SHA-1 blocks of 20, so the two streams
    // change blocks at different offsets and a mix-up between them would show.
    uint8_t combined[40], md5[40], sha1[40];
    // TLS 1.0 fixes its two hashes itself, so none is named in this call.
    QuenbyPrf(QUENBY_VERSION_TLS10, CRYPTO_HASH_NONE, combined, 40, secret, 48, "label", nullptr, 0, nullptr,
              0);
    // For TLS 1.2 the function runs a single P_hash with the hash it is given, which makes each
    // half available by itself.
    QuenbyPrf(QUENBY_VERSION_TLS12, CRYPTO_HASH_MD5, md5, 40, secret, 24, "label", nullptr, 0, nullptr, 0);
    QuenbyPrf(QUENBY_VERSION_TLS12, CRYPTO_HASH_SHA1, sha1, 40, secret + 24, 24, "label", nullptr, 0, nullptr,
              0);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(combined[i], md5[i] ^ sha1[i]) << i;
    }
}

TEST(QuenbySuites, TablesAndLookups) {
    // The second argument is a mask of enabled suites. This suite's own bit is 0x00001000, so the
    // next lookup, whose mask lacks that bit, finds nothing although the ID is known.
    EXPECT_EQ(QuenbySuiteFind(0xC02F, 0x00001000)->enableBit, 0x00001000u);
    EXPECT_EQ(QuenbySuiteFind(0xC02F, 0x00000001), nullptr);
    // Groups are reported by table index, so absence has to be -1: index 0 is a valid entry.
    EXPECT_EQ(QuenbyGroupFind(0x001D), 2);
    EXPECT_EQ(QuenbyGroupFind(0x0019), -1);
    EXPECT_EQ(QuenbySigSchemeFind(0x0804)->padding, QUENBY_PADDING_PSS);
    EXPECT_EQ(QuenbySigSchemeFind(0x0807), nullptr);
    EXPECT_STREQ(QuenbyVersionName(0x0302), "TLSv1.1");
    EXPECT_EQ(QuenbyHashFromTls(QUENBY_TLSHASH_SHA384), CRYPTO_HASH_SHA384);
}

// A writer and a reader keyed alike: the client's write keys become the peer's read keys.
struct KeyPair {
    QuenbyKeysT writer = {};
    QuenbyKeysT reader = {};
};

// Fills both sides with the same secrets and randoms, then gives the writer its write keys and the
// reader the matching read keys. It must run before the first record is sealed, so that both
// sequence counters start together. It returns void because gtest's ASSERT macros need that in a
// helper.
void keyPair(KeyPair& pair, const QuenbyCipherSuiteT* suite, uint16_t version) {
    for (QuenbyKeysT* keys : {&pair.writer, &pair.reader}) {
        keys->suite = suite;
        keys->version = version;
        memset(keys->masterSecret, 7, sizeof(keys->masterSecret));
        memset(keys->clientRandom, 1, sizeof(keys->clientRandom));
        memset(keys->serverRandom, 2, sizeof(keys->serverRandom));
        memset(keys->mainSecret, 3, sizeof(keys->mainSecret));
    }
    if (version >= QUENBY_VERSION_TLS13) {
        // The transcript hash may hold anything, because only the writer derives keys from it and
        // the reader takes over the result.
        uint8_t hash[64] = {9};
        ASSERT_EQ(QuenbyKeysApplication(&pair.writer, hash), 0);
        // AEAD contexts seal and open alike: the reader's read side is the writer's write side
        pair.reader.read = pair.writer.write;
        return;
    }
    ASSERT_EQ(QuenbyKeysInstall(&pair.writer, QUENBY_DIR_WRITE), 0);
    // the reader opens with the client's keys: swap the halves of its key block
    QuenbyKeysKeyBlock(&pair.reader);
    // The key block holds client MAC, server MAC, client key, server key, client IV and server IV
    // in that order. With lengths 20, 16 and 16 the server parts start at 20, 56 and 88, and each
    // is overwritten with the client part from 0, 40 and 72. Installing the read direction, which
    // takes the server parts, then loads the client's keys. Suites without a MAC key copy zero
    // bytes in the first step.
    QuenbyKeysT swapped = pair.reader;
    int mac = suite->macLength, key = suite->keyLength, iv = suite->ivLength;
    memcpy(swapped.keyBlock + mac, pair.reader.keyBlock, mac);
    memcpy(swapped.keyBlock + 2 * mac + key, pair.reader.keyBlock + 2 * mac, key);
    memcpy(swapped.keyBlock + 2 * mac + 2 * key + iv, pair.reader.keyBlock + 2 * mac + 2 * key, iv);
    ASSERT_EQ(QuenbyKeysInstall(&swapped, QUENBY_DIR_READ), 0);
    pair.reader.read = swapped.read;
}

TEST(QuenbyRecordProtection, RoundTripEverySuiteAndTamperRefused) {
    // Sealing can draw random bytes, for instance for the explicit IV of CBC records from TLS 1.1
    // on.
    ASSERT_EQ(CryptoRandInit(), 0);
    for (int i = 0; i < QUENBY_SUITE_COUNT; ++i) {
        const QuenbyCipherSuiteT* suite = &QuenbySuiteTable[i];
        std::vector<uint16_t> versions;
        if (suite->minVersion >= QUENBY_VERSION_TLS13) {
            versions = {QUENBY_VERSION_TLS13};
        } else if (suite->minVersion >= QUENBY_VERSION_TLS12) {
            versions = {QUENBY_VERSION_TLS12};
        } else {
            // Suites older than TLS 1.2 run under all three versions, since the IV handling and
            // the PRF differ between them.
            versions = {QUENBY_VERSION_TLS10, QUENBY_VERSION_TLS11, QUENBY_VERSION_TLS12};
        }
        for (uint16_t version : versions) {
            SCOPED_TRACE(std::string(suite->name) + " " + QuenbyVersionName(version));
            for (int tamper = 0; tamper < 2; ++tamper) {
                // A new pair for each pass puts the sequence counters back to the start, so the
                // tamper pass does not depend on the clean one.
                KeyPair pair;
                keyPair(pair, suite, version);
                // Several records in a row show that the state carried from one to the next, such
                // as the sequence number, stays in step on both sides.
                for (int record = 0; record < 3; ++record) {
                    uint8_t header[5] = {QUENBY_CONTENT_APPLICATION_DATA, 3, (uint8_t)(version & 0xff), 0, 0};
                    if (version >= QUENBY_VERSION_TLS13) {
                        // TLS 1.3 keeps 3,3 in the record header. The low byte of its own version,
                        // 0x0304, would put a 4 here.
                        header[2] = 3;
                    }
                    std::vector<uint8_t> body(2048);
                    // The plaintext has to start behind the room for an explicit nonce or IV,
                    // because sealing works in place and fills that room itself.
                    int32_t prefix = QuenbyRecordPrefix(&pair.writer);
                    // Lengths 100, 137 and 174 leave 4, 9 and 14 modulo 16, so CBC suites have to
                    // pad by different amounts.
                    const int32_t plainLength = 100 + record * 37;
                    for (int32_t b = 0; b < plainLength; ++b) {
                        body[prefix + b] = (uint8_t)(b * 3 + record);
                    }
                    int32_t total = QuenbyRecordSeal(&pair.writer, header, body.data(), plainLength,
                                                     (int32_t)body.size());
                    ASSERT_GT(total, plainLength);
                    // Sealing writes the final length into the header, high byte first; it covers
                    // everything after the five header bytes.
                    ASSERT_EQ((header[3] << 8) | header[4], total);
                    if (tamper && record == 2) {
                        // The last byte belongs to the tag of an AEAD suite, or to the final
                        // cipher block of a CBC suite. Both must end in the same alert, so the
                        // peer cannot tell a padding error from a MAC error.
                        body[total - 1] ^= 1;
                    }
                    int32_t offset = -1;
                    uint8_t type = 0;
                    int32_t opened =
                        QuenbyRecordOpen(&pair.reader, header, body.data(), total, &offset, &type);
                    if (tamper && record == 2) {
                        EXPECT_EQ(opened, -QUENBY_ALERT_BAD_RECORD_MAC);
                        continue;
                    }
                    ASSERT_EQ(opened, plainLength);
                    EXPECT_EQ(type, QUENBY_CONTENT_APPLICATION_DATA);
                    for (int32_t b = 0; b < plainLength; ++b) {
                        // Opening also works in place: offset tells where the plaintext starts
                        // within body, after any nonce or IV.
                        ASSERT_EQ(body[offset + b], (uint8_t)(b * 3 + record));
                    }
                }
            }
        }
    }
}

TEST(QuenbyRecordProtection, Tls12GcmExplicitNonceIsTheSequenceNumber) {
    KeyPair pair;
    keyPair(pair, suiteById(0xC02F), QUENBY_VERSION_TLS12);
    // Set by hand, so that the nonce checked below is not simply the starting value of the
    // counter.
    pair.writer.write.sequence = 5;
    uint8_t header[5] = {QUENBY_CONTENT_APPLICATION_DATA, 3, 3, 0, 0};
    uint8_t body[64] = {};
    // The total is 8 bytes of explicit nonce, 10 of plaintext and 16 of tag.
    ASSERT_EQ(QuenbyRecordSeal(&pair.writer, header, body, 10, sizeof(body)), 8 + 10 + 16);
    EXPECT_EQ(toHex(body, 8), "0000000000000005");
}

TEST(QuenbyRecordProtection, Tls13AllZeroPlaintextIsUnexpected) {
    KeyPair pair;
    keyPair(pair, suiteById(0x1301), QUENBY_VERSION_TLS13);
    uint8_t header[5] = {0, 3, 3, 0, 0}; // inner type 0 makes the whole plaintext zeros
    uint8_t body[64] = {};
    int32_t total = QuenbyRecordSeal(&pair.writer, header, body, 8, sizeof(body));
    ASSERT_GT(total, 0);
    int32_t offset = 0;
    uint8_t type = 0;
    // The tag is valid, so decryption succeeds. The reader then looks back from the end for the
    // last nonzero byte, which would be the content type, and finds none.
    EXPECT_EQ(QuenbyRecordOpen(&pair.reader, header, body, total, &offset, &type),
              -QUENBY_ALERT_UNEXPECTED_MESSAGE);
}

TEST(QuenbyRecordProtection, ShortOrMisalignedRecordsAreBadMac) {
    struct Row {
        uint16_t suite;
        uint16_t version;
        int32_t length;
    };
    // Each length breaks one rule. A TLS 1.3 record of 16 bytes is all tag, with no room for the
    // inner type; GCM needs 8 + 16 = 24 and gets 23; ChaCha20-Poly1305 needs a 16-byte tag and
    // gets 15. For CBC, 33 is not a multiple of 16, one block of 16 cannot hold a 20-byte SHA-1
    // MAC plus the padding length, and 0 lacks even the IV.
    const Row rows[] = {{0x1301, QUENBY_VERSION_TLS13, 16}, {0xC02F, QUENBY_VERSION_TLS12, 23},
                        {0xCCA8, QUENBY_VERSION_TLS12, 15}, {0xC013, QUENBY_VERSION_TLS12, 33},
                        {0x002F, QUENBY_VERSION_TLS10, 16}, {0x002F, QUENBY_VERSION_TLS11, 0}};
    for (const Row& row : rows) {
        KeyPair pair;
        keyPair(pair, suiteById(row.suite), row.version);
        uint8_t header[5] = {QUENBY_CONTENT_APPLICATION_DATA, 3, (uint8_t)row.version, 0, 0};
        std::vector<uint8_t> body(64, 0x5a);
        int32_t offset = 0;
        uint8_t type = 0;
        EXPECT_EQ(QuenbyRecordOpen(&pair.reader, header, body.data(), row.length, &offset, &type),
                  -QUENBY_ALERT_BAD_RECORD_MAC)
            << row.suite << " " << row.length;
    }
}

TEST(QuenbySignatures, Pkcs1BlockMustEndWithTheDigestInfo) {
    uint8_t digest[32];
    for (int i = 0; i < 32; ++i) {
        digest[i] = (uint8_t)i;
    }
    uint8_t info[64];
    int32_t infoLength = QuenbyDigestInfoEncode(CRYPTO_HASH_SHA256, digest, info, sizeof(info));
    // The fixed ASN.1 prefix that names SHA-256 takes 19 bytes and the digest 32.
    ASSERT_EQ(infoLength, 19 + 32);
    std::vector<uint8_t> block(256, 0xff);
    block[0] = 0;
    block[1] = 1;
    // With 51 bytes of digest info the block is 00 01, then 202 bytes of ff at 2 to 203, a zero at
    // 204 and the info from 205 to the end.
    block[256 - infoLength - 1] = 0;
    memcpy(block.data() + 256 - infoLength, info, infoLength);
    EXPECT_EQ(QuenbyPkcs1Verify(block.data(), 256, CRYPTO_HASH_SHA256, digest, 32), 0);
    // bytes after the hash: the same content shifted left by one, one extra byte at the end
    std::vector<uint8_t> trailing(block.begin() + 1, block.end());
    trailing.insert(trailing.begin() + 1, 0xff);
    trailing.erase(trailing.begin() + 2);
    trailing.push_back(0x00);
    trailing[0] = 0;
    EXPECT_EQ(QuenbyPkcs1Verify(trailing.data(), 256, CRYPTO_HASH_SHA256, digest, 32), -1);
    // Changes the last digest byte from 0x1f to 0x1e and leaves the padding as it was, so the hash
    // comparison has to catch it.
    block[255] ^= 1;
    EXPECT_EQ(QuenbyPkcs1Verify(block.data(), 256, CRYPTO_HASH_SHA256, digest, 32), -1);
}

TEST(QuenbySignatures, PssEncodeVerifiesAndTamperFails) {
    ASSERT_EQ(CryptoRandInit(), 0);
    for (CryptoHashTypeE hash : {CRYPTO_HASH_SHA256, CRYPTO_HASH_SHA384, CRYPTO_HASH_SHA512}) {
        uint8_t digest[64] = {1, 2, 3};
        uint8_t block[256];
        // The salt is random, so the block differs from run to run and can only be checked by
        // verifying it, not against fixed bytes.
        ASSERT_EQ(QuenbyPssEncode(hash, digest, 2048, block, 256), 0);
        int32_t size = CryptoHashGetSize(hash);
        EXPECT_EQ(QuenbyPssVerify(hash, hash, digest, block, 256, 2048, size), 0);
        // The salt is as long as the hash, and the verifier insists on the exact length: one byte
        // more is refused even though the block is intact.
        EXPECT_EQ(QuenbyPssVerify(hash, hash, digest, block, 256, 2048, size + 1), -1);
        // Byte 100 lies in the masked part in front of the hash for all three sizes; even with
        // SHA-512 that part is 256 - 64 - 1 = 191 bytes long.
        block[100] ^= 0x10;
        EXPECT_EQ(QuenbyPssVerify(hash, hash, digest, block, 256, 2048, size), -1);
    }
}

TEST(QuenbySignatures, EcdsaDerRoundTripAndMalformed) {
    uint8_t r[32], s[32];
    memset(r, 0x80, 32); // top bit set: a zero byte goes in front
    memset(s, 0x01, 32);
    uint8_t der[80];
    int32_t length = QuenbyEcdsaSigEncode(r, 32, s, 32, der, sizeof(der));
    // Two bytes of SEQUENCE header, then r as 2 + 33 bytes with its leading zero, and s as 2 + 32
    // bytes without one, 71 in all.
    ASSERT_EQ(length, 2 + 2 + 33 + 2 + 32);
    uint8_t r2[128], s2[128];
    int32_t rLength = 0, sLength = 0;
    ASSERT_EQ(QuenbyEcdsaSigDecode(der, length, r2, &rLength, s2, &sLength), 0);
    // Decoding drops the sign byte again, so r comes back with its original 32 bytes.
    EXPECT_EQ(rLength, 32);
    EXPECT_EQ(memcmp(r, r2, 32), 0);
    EXPECT_EQ(memcmp(s, s2, 32), 0);
    // The SEQUENCE header announces 69 content bytes, so every shorter prefix, the empty one
    // included, contradicts it and must be refused.
    for (int32_t cut = 0; cut < length; ++cut) {
        EXPECT_EQ(QuenbyEcdsaSigDecode(der, cut, r2, &rLength, s2, &sLength), -1) << cut;
    }
}

} // namespace
