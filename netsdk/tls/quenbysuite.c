/* Suites, groups and schemes, transcripts, PRFs, the TLS 1.3 key schedule, record protection and the
   signature encodings of Quenby. */
#include "netsdk/tls/quenbysuite.h"

#include "netsdk/crypto/hmac.h"
#include "netsdk/platform/cryptrand.h"
#include "netsdk/platform/netlib.h"

#include <stddef.h>

/* Looks up suites, groups and signature schemes by wire code, hashes the handshake, derives keys
   and seals or opens records with them. Below TLS 1.3 the path is QuenbyKeysMasterSecret, then
   QuenbyKeysInstall per direction. In TLS 1.3 it is QuenbyKeysEarly, QuenbyKeysHandshake, then
   QuenbyKeysApplication, each using secrets the one before left in QuenbyKeysT. Both paths end in
   one QuenbyDirectionT for reading and one for writing, whose sequence numbers QuenbyRecordSeal
   and QuenbyRecordOpen advance. The signature functions share no state with the keys. */
#define H_NONE CRYPTO_HASH_NONE
#define H_SHA1 CRYPTO_HASH_SHA1
#define H_SHA256 CRYPTO_HASH_SHA256
#define H_SHA384 CRYPTO_HASH_SHA384

/* Key, MAC and IV lengths here drive how QuenbyKeysInstall cuts the key block, so a wrong length
   shifts every later piece. The largest need is 2 * (48 + 32 + 16) = 192 bytes, for AES-256-CBC
   with SHA-384. AEAD rows have MAC length 0, and GCM below TLS 1.3 has a 4-byte IV because the
   other 8 nonce bytes travel in the record. Each row owns one distinct enable bit. */
const QuenbyCipherSuiteT QuenbySuiteTable[QUENBY_SUITE_COUNT] = {
    {0x1301, 0x0304, QUENBY_KEX_NONE, 16, QUENBY_AUTH_ANY, QUENBY_CIPHER_GCM, 0, H_NONE, 12, H_SHA256,
     0x00100000, "TLS_AES_128_GCM_SHA256"},
    {0x1302, 0x0304, QUENBY_KEX_NONE, 32, QUENBY_AUTH_ANY, QUENBY_CIPHER_GCM, 0, H_NONE, 12, H_SHA384,
     0x00200000, "TLS_AES_256_GCM_SHA384"},
    {0x1303, 0x0304, QUENBY_KEX_NONE, 32, QUENBY_AUTH_ANY, QUENBY_CIPHER_CHACHA, 0, H_NONE, 12, H_SHA256,
     0x00400000, "TLS_CHACHA20_POLY1305_SHA256"},
    {0xC02B, 0x0303, QUENBY_KEX_ECDHE, 16, QUENBY_AUTH_ECDSA, QUENBY_CIPHER_GCM, 0, H_NONE, 4, H_SHA256,
     0x00020000, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xC02C, 0x0303, QUENBY_KEX_ECDHE, 32, QUENBY_AUTH_ECDSA, QUENBY_CIPHER_GCM, 0, H_NONE, 4, H_SHA384,
     0x00040000, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xCCA9, 0x0303, QUENBY_KEX_ECDHE, 32, QUENBY_AUTH_ECDSA, QUENBY_CIPHER_CHACHA, 0, H_NONE, 12, H_SHA256,
     0x00080000, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xC02F, 0x0303, QUENBY_KEX_ECDHE, 16, QUENBY_AUTH_RSA, QUENBY_CIPHER_GCM, 0, H_NONE, 4, H_SHA256,
     0x00001000, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xC030, 0x0303, QUENBY_KEX_ECDHE, 32, QUENBY_AUTH_RSA, QUENBY_CIPHER_GCM, 0, H_NONE, 4, H_SHA384,
     0x00002000, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0xCCA8, 0x0303, QUENBY_KEX_ECDHE, 32, QUENBY_AUTH_RSA, QUENBY_CIPHER_CHACHA, 0, H_NONE, 12, H_SHA256,
     0x00004000, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0x009C, 0x0303, QUENBY_KEX_RSA, 16, QUENBY_AUTH_RSA, QUENBY_CIPHER_GCM, 0, H_NONE, 4, H_SHA256,
     0x00000100, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009D, 0x0303, QUENBY_KEX_RSA, 32, QUENBY_AUTH_RSA, QUENBY_CIPHER_GCM, 0, H_NONE, 4, H_SHA384,
     0x00000200, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {0xC023, 0x0303, QUENBY_KEX_ECDHE, 16, QUENBY_AUTH_ECDSA, QUENBY_CIPHER_CBC, 32, H_SHA256, 16, H_SHA256,
     0x00008000, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xC024, 0x0303, QUENBY_KEX_ECDHE, 32, QUENBY_AUTH_ECDSA, QUENBY_CIPHER_CBC, 48, H_SHA384, 16, H_SHA384,
     0x00010000, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
    {0xC027, 0x0303, QUENBY_KEX_ECDHE, 16, QUENBY_AUTH_RSA, QUENBY_CIPHER_CBC, 32, H_SHA256, 16, H_SHA256,
     0x00000400, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0xC028, 0x0303, QUENBY_KEX_ECDHE, 32, QUENBY_AUTH_RSA, QUENBY_CIPHER_CBC, 48, H_SHA384, 16, H_SHA384,
     0x00000800, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
    {0x003C, 0x0303, QUENBY_KEX_RSA, 16, QUENBY_AUTH_RSA, QUENBY_CIPHER_CBC, 32, H_SHA256, 16, H_SHA256,
     0x00000040, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {0x003D, 0x0303, QUENBY_KEX_RSA, 32, QUENBY_AUTH_RSA, QUENBY_CIPHER_CBC, 32, H_SHA256, 16, H_SHA256,
     0x00000080, "TLS_RSA_WITH_AES_256_CBC_SHA256"},
    {0xC009, 0x0301, QUENBY_KEX_ECDHE, 16, QUENBY_AUTH_ECDSA, QUENBY_CIPHER_CBC, 20, H_SHA1, 16, H_SHA256,
     0x00000010, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xC00A, 0x0301, QUENBY_KEX_ECDHE, 32, QUENBY_AUTH_ECDSA, QUENBY_CIPHER_CBC, 20, H_SHA1, 16, H_SHA256,
     0x00000020, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xC013, 0x0301, QUENBY_KEX_ECDHE, 16, QUENBY_AUTH_RSA, QUENBY_CIPHER_CBC, 20, H_SHA1, 16, H_SHA256,
     0x00000004, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xC014, 0x0301, QUENBY_KEX_ECDHE, 32, QUENBY_AUTH_RSA, QUENBY_CIPHER_CBC, 20, H_SHA1, 16, H_SHA256,
     0x00000008, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0x002F, 0x0300, QUENBY_KEX_RSA, 16, QUENBY_AUTH_RSA, QUENBY_CIPHER_CBC, 20, H_SHA1, 16, H_SHA256,
     0x00000001, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {0x0035, 0x0300, QUENBY_KEX_RSA, 32, QUENBY_AUTH_RSA, QUENBY_CIPHER_CBC, 20, H_SHA1, 16, H_SHA256,
     0x00000002, "TLS_RSA_WITH_AES_256_CBC_SHA"},
};

/* QuenbyGroupFind returns positions in this table, so reordering the rows changes the meaning of
   an index. */
const QuenbyGroupT QuenbyGroupTable[QUENBY_GROUP_COUNT] = {
    {0x0017, "SECP256R1"},
    {0x0018, "SECP384R1"},
    {0x001D, "X25519"},
    {0x001E, "X448"},
};

/* TLS gives RSA-PSS two codes per hash, one for keys marked as PSS and one for ordinary RSA keys.
   That is why rows such as 0x0809 and 0x0804 differ in nothing but the code. */
const QuenbySigSchemeT QuenbySigSchemeTable[QUENBY_SIGSCHEME_COUNT] = {
    {0x0403, QUENBY_TLSHASH_SHA256, QUENBY_SIGKEY_EC, QUENBY_PADDING_NONE, 23},
    {0x0809, QUENBY_TLSHASH_SHA256, QUENBY_SIGKEY_RSA, QUENBY_PADDING_PSS, 0},
    {0x0804, QUENBY_TLSHASH_SHA256, QUENBY_SIGKEY_RSA, QUENBY_PADDING_PSS, 0},
    {0x0401, QUENBY_TLSHASH_SHA256, QUENBY_SIGKEY_RSA, QUENBY_PADDING_PKCS1, 0},
    {0x0503, QUENBY_TLSHASH_SHA384, QUENBY_SIGKEY_EC, QUENBY_PADDING_NONE, 24},
    {0x080A, QUENBY_TLSHASH_SHA384, QUENBY_SIGKEY_RSA, QUENBY_PADDING_PSS, 0},
    {0x0805, QUENBY_TLSHASH_SHA384, QUENBY_SIGKEY_RSA, QUENBY_PADDING_PSS, 0},
    {0x0501, QUENBY_TLSHASH_SHA384, QUENBY_SIGKEY_RSA, QUENBY_PADDING_PKCS1, 0},
    {0x0603, QUENBY_TLSHASH_SHA512, QUENBY_SIGKEY_EC, QUENBY_PADDING_NONE, 0},
    {0x080B, QUENBY_TLSHASH_SHA512, QUENBY_SIGKEY_RSA, QUENBY_PADDING_PSS, 0},
    {0x0806, QUENBY_TLSHASH_SHA512, QUENBY_SIGKEY_RSA, QUENBY_PADDING_PSS, 0},
    {0x0601, QUENBY_TLSHASH_SHA512, QUENBY_SIGKEY_RSA, QUENBY_PADDING_PKCS1, 0},
    {0x0203, QUENBY_TLSHASH_SHA1, QUENBY_SIGKEY_EC, QUENBY_PADDING_NONE, 0},
    {0x0201, QUENBY_TLSHASH_SHA1, QUENBY_SIGKEY_RSA, QUENBY_PADDING_PKCS1, 0},
};

/* Indexed by the low byte of the version, so 0x0303 selects entry 3, "TLSv1.2". */
static const char* const QuenbyVersionNames[] = {"SSLv3", "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"};

/* A known suite whose bit is not in offeredBits gives NULL just like an unknown one, so a peer's
   choice outside the offer can be refused with one test. */
const QuenbyCipherSuiteT* QuenbySuiteFind(uint16_t ident, uint32_t offeredBits) {
    for (int32_t i = 0; i < QUENBY_SUITE_COUNT; ++i) {
        if (QuenbySuiteTable[i].ident == ident && (QuenbySuiteTable[i].enableBit & offeredBits) != 0) {
            return &QuenbySuiteTable[i];
        }
    }
    return NULL;
}

const QuenbySigSchemeT* QuenbySigSchemeFind(uint16_t ident) {
    for (int32_t i = 0; i < QUENBY_SIGSCHEME_COUNT; ++i) {
        if (QuenbySigSchemeTable[i].ident == ident) {
            return &QuenbySigSchemeTable[i];
        }
    }
    return NULL;
}

/* Returns the index into QuenbyGroupTable, or -1. Index 0 is a valid result, so callers must test
   for a negative value. */
int32_t QuenbyGroupFind(uint16_t ident) {
    for (int32_t i = 0; i < QUENBY_GROUP_COUNT; ++i) {
        if (QuenbyGroupTable[i].ident == ident) {
            return i;
        }
    }
    return -1;
}

/* Maps the hash numbers of TLS 1.2 signature algorithms by position, 4 being SHA-256. Numbers
   outside 0 to 6 become CRYPTO_HASH_NONE, which other functions here read as the combined MD5 and
   SHA-1 form. */
CryptoHashTypeE QuenbyHashFromTls(int32_t tlsHash) {
    static const CryptoHashTypeE map[] = {CRYPTO_HASH_NONE,   CRYPTO_HASH_MD5,    CRYPTO_HASH_SHA1,
                                          CRYPTO_HASH_SHA224, CRYPTO_HASH_SHA256, CRYPTO_HASH_SHA384,
                                          CRYPTO_HASH_SHA512};
    return tlsHash >= 0 && tlsHash <= 6 ? map[tlsHash] : CRYPTO_HASH_NONE;
}

const char* QuenbyVersionName(uint16_t version) {
    if ((version >> 8) != 3 || (version & 0xff) > 4) {
        return "";
    }
    return QuenbyVersionNames[version & 0xff];
}

/* ---- transcript ---- */

void QuenbyTranscriptInit(QuenbyTranscriptT* transcript) {
    CryptoMd5Init(&transcript->md5, 16);
    CryptoSha1Init(&transcript->sha1, 20);
    CryptoSha2Init(&transcript->sha256, 32);
    CryptoSha2Init(&transcript->sha384, 48);
    CryptoSha2Init(&transcript->sha512, 64);
}

/* Every handshake message must pass through here exactly once and in wire order, or the Finished
   values and derived keys will differ from the peer's. */
void QuenbyTranscriptUpdate(QuenbyTranscriptT* transcript, const uint8_t* data, int32_t length) {
    if (length <= 0) {
        return;
    }
    CryptoMd5Update(&transcript->md5, data, length);
    CryptoSha1Update(&transcript->sha1, data, length);
    CryptoSha2Update(&transcript->sha256, data, length);
    CryptoSha2Update(&transcript->sha384, data, length);
    CryptoSha2Update(&transcript->sha512, data, length);
}

/* Finalizes a copy of the running hash, so the transcript can keep growing and be hashed again at
   later points. Returns the digest length. The output should hold CRYPTO_HASH_MAX_DIGEST_SIZE
   bytes, since an unsupported type clears that many and returns 0. */
int32_t QuenbyTranscriptHash(const QuenbyTranscriptT* transcript, CryptoHashTypeE type, uint8_t* output) {
    switch (type) {
    /* The form used before TLS 1.2: 16 bytes of MD5 followed by 20 bytes of SHA-1, 36 in all. */
    case CRYPTO_HASH_NONE: {
        CryptoMd5T md5 = transcript->md5;
        CryptoSha1T sha1 = transcript->sha1;
        CryptoMd5Final(&md5, output, 16);
        CryptoSha1Final(&sha1, output + 16, 20);
        return QUENBY_LEGACY_HASH_SIZE;
    }
    case CRYPTO_HASH_MD5: {
        CryptoMd5T md5 = transcript->md5;
        CryptoMd5Final(&md5, output, 16);
        return 16;
    }
    case CRYPTO_HASH_SHA1: {
        CryptoSha1T sha1 = transcript->sha1;
        CryptoSha1Final(&sha1, output, 20);
        return 20;
    }
    case CRYPTO_HASH_SHA256:
    case CRYPTO_HASH_SHA384:
    case CRYPTO_HASH_SHA512: {
        CryptoSha2T sha2 = type == CRYPTO_HASH_SHA256   ? transcript->sha256
                           : type == CRYPTO_HASH_SHA384 ? transcript->sha384
                                                        : transcript->sha512;
        int32_t size = sha2.hashSize;
        CryptoSha2Final(&sha2, output, size);
        return size;
    }
    default:
        NetLibMemClear(output, CRYPTO_HASH_MAX_DIGEST_SIZE);
        return 0;
    }
}

/* message_hash: type 254, two zero bytes, the hash length, the hash of the first ClientHello. */
static void QuenbyTranscriptRestart(CryptoSha2T* sha2, int32_t size) {
    uint8_t message[4 + CRYPTO_HASH_MAX_DIGEST_SIZE];
    CryptoSha2T copy = *sha2;
    CryptoSha2Final(&copy, message + 4, size);
    message[0] = 254;
    message[1] = 0;
    message[2] = 0;
    message[3] = (uint8_t)size;
    CryptoSha2Init(sha2, size);
    CryptoSha2Update(sha2, message, 4 + size);
}

/* Used for a TLS 1.3 HelloRetryRequest. It must run after the first ClientHello was hashed and
   before the retry request is added. SHA-256 and SHA-384 are enough, as the TLS 1.3 suites in the
   table use no other hash. */
void QuenbyTranscriptMessageHash(QuenbyTranscriptT* transcript) {
    QuenbyTranscriptRestart(&transcript->sha256, 32);
    QuenbyTranscriptRestart(&transcript->sha384, 48);
}

/* One-shot hash that returns the digest length, or 0 with output untouched for an unknown type.
   Murmur3 is refused because it is not a cryptographic hash. Zero length with NULL data is how
   QuenbyDeriveSecret gets the hash of nothing. */
int32_t QuenbyHashCalc(CryptoHashTypeE type, const uint8_t* data, int32_t length, uint8_t* output) {
    const CryptoHashT* hash = CryptoHashGet(type);
    if (hash == NULL || type == CRYPTO_HASH_MURMUR3) {
        return 0;
    }
    CryptoHashStateT state;
    hash->Init(&state, hash->hashSize);
    hash->Update(&state, data, length);
    hash->Final(&state, output, hash->hashSize);
    return hash->hashSize;
}

/* ---- PRF and HKDF ---- */

/* P_hash(secret, seed) XORed into output (output must start zeroed for a plain P_hash). */
static void QuenbyPHashXor(CryptoHashTypeE hash, uint8_t* output, int32_t outputLength, const uint8_t* secret,
                           int32_t secretLength, const uint8_t* seed, int32_t seedLength) {
    uint8_t a[CRYPTO_HASH_MAX_DIGEST_SIZE];
    uint8_t block[CRYPTO_HASH_MAX_DIGEST_SIZE];
    int32_t size = CryptoHashGetSize(hash);
    CryptoHmacCalc(a, size, seed, seedLength, secret, secretLength, hash);
    for (int32_t done = 0; done < outputLength; done += size) {
        CryptoHmacBufferT list[2] = {{a, size}, {seed, seedLength}};
        CryptoHmacCalcList(block, size, list, 2, secret, secretLength, hash);
        for (int32_t i = 0; i < size && done + i < outputLength; ++i) {
            output[done + i] ^= block[i];
        }
        /* Message and output are the same buffer, so this relies on the HMAC having consumed its
           input before it writes the result. */
        CryptoHmacCalc(a, size, a, size, secret, secretLength, hash);
    }
    NetLibMemClear(a, (int32_t)sizeof(a));
    NetLibMemClear(block, (int32_t)sizeof(block));
}

/* The seed is the label followed by seed1 and seed2; a NULL seed goes with length 0. Returns -1 if
   they exceed QUENBY_PRF_SEED_MAX. The output is cleared before the secret is read, so the two
   must not overlap. */
int32_t QuenbyPrf(uint16_t version, CryptoHashTypeE hash, uint8_t* output, int32_t outputLength,
                  const uint8_t* secret, int32_t secretLength, const char* label, const uint8_t* seed1,
                  int32_t seed1Length, const uint8_t* seed2, int32_t seed2Length) {
    uint8_t seed[QUENBY_PRF_SEED_MAX];
    /* Measuring up to one byte past the limit lets an overlong label fail the sum check below
       instead of being silently cut. */
    int32_t labelLength = NetLibStrnLen(label, QUENBY_PRF_SEED_MAX + 1);
    if (labelLength + seed1Length + seed2Length > QUENBY_PRF_SEED_MAX || seed1Length < 0 || seed2Length < 0) {
        return -1;
    }
    NetLibMemCopy(seed, label, labelLength);
    NetLibMemCopy(seed + labelLength, seed1, seed1Length);
    NetLibMemCopy(seed + labelLength + seed1Length, seed2, seed2Length);
    int32_t seedLength = labelLength + seed1Length + seed2Length;
    NetLibMemClear(output, outputLength);
    /* Before TLS 1.2 the result is P_MD5 over the first half of the secret XOR P_SHA1 over the
       second, and the hash argument is ignored. An odd length shares the middle byte: for 47 bytes
       half is 24 and the second half starts at byte 23. */
    if (version < QUENBY_VERSION_TLS12) {
        int32_t half = (secretLength + 1) / 2;
        QuenbyPHashXor(CRYPTO_HASH_MD5, output, outputLength, secret, half, seed, seedLength);
        QuenbyPHashXor(CRYPTO_HASH_SHA1, output, outputLength, secret + secretLength - half, half, seed,
                       seedLength);
    } else {
        QuenbyPHashXor(hash, output, outputLength, secret, secretLength, seed, seedLength);
    }
    return 0;
}

/* HMAC with the salt as key and the input secret as message. A NULL salt or key stands for a block
   of zeros as long as the hash, as the TLS 1.3 schedule requires where an input is absent. Returns
   the hash size. */
int32_t QuenbyHkdfExtract(CryptoHashTypeE hash, uint8_t* output, const uint8_t* salt, int32_t saltLength,
                          const uint8_t* key, int32_t keyLength) {
    static const uint8_t zeros[CRYPTO_HASH_MAX_DIGEST_SIZE] = {0};
    int32_t size = CryptoHashGetSize(hash);
    if (salt == NULL) {
        salt = zeros;
        saltLength = size;
    }
    if (key == NULL) {
        key = zeros;
        keyLength = size;
    }
    CryptoHmacCalc(output, size, key, keyLength, salt, saltLength, hash);
    return size;
}

/* Builds the HkdfLabel structure and expands the secret with it. For label "key", 16 bytes of
   output and no context, info is 00 10, 09, "tls13 key", 00, which is 13 bytes. Returns -1 without
   writing output if a length does not fit its field. */
int32_t QuenbyHkdfExpandLabel(CryptoHashTypeE hash, uint8_t* output, int32_t outputLength,
                              const uint8_t* secret, int32_t secretLength, const char* label,
                              const uint8_t* context, int32_t contextLength) {
    static const char prefix[] = "tls13 ";
    uint8_t info[4 + 6 + QUENBY_HKDF_LABEL_MAX];
    int32_t labelLength = NetLibStrnLen(label, QUENBY_HKDF_LABEL_MAX + 1);
    int32_t size = CryptoHashGetSize(hash);
    /* The label with its 6-byte prefix and the context each have a one-byte length. The limit of
       255 hash blocks comes from the one-byte block counter. */
    if (size <= 0 || contextLength < 0 || labelLength + contextLength > QUENBY_HKDF_LABEL_MAX ||
        6 + labelLength > 255 || contextLength > 255 || outputLength < 0 || outputLength > 255 * size) {
        return -1;
    }
    int32_t infoLength = 0;
    info[infoLength++] = (uint8_t)(outputLength >> 8);
    info[infoLength++] = (uint8_t)outputLength;
    info[infoLength++] = (uint8_t)(6 + labelLength);
    NetLibMemCopy(info + infoLength, prefix, 6);
    infoLength += 6;
    NetLibMemCopy(info + infoLength, label, labelLength);
    infoLength += labelLength;
    info[infoLength++] = (uint8_t)contextLength;
    NetLibMemCopy(info + infoLength, context, contextLength);
    infoLength += contextLength;

    uint8_t block[CRYPTO_HASH_MAX_DIGEST_SIZE];
    int32_t blockLength = 0;
    for (int32_t done = 0, counter = 1; done < outputLength; done += size, ++counter) {
        uint8_t count = (uint8_t)counter;
        /* Each block covers the previous block, info and the counter. blockLength is 0 in the
           first round, so the uninitialized block is not read then. */
        CryptoHmacBufferT list[3] = {{block, blockLength}, {info, infoLength}, {&count, 1}};
        CryptoHmacCalcList(block, size, list, 3, secret, secretLength, hash);
        blockLength = size;
        int32_t take = outputLength - done < size ? outputLength - done : size;
        NetLibMemCopy(output + done, block, take);
    }
    NetLibMemClear(block, (int32_t)sizeof(block));
    return 0;
}

/* secret must be as long as the hash output. A NULL transcriptHash means the hash of an empty
   transcript, which the "derived" and "res binder" steps use. */
int32_t QuenbyDeriveSecret(CryptoHashTypeE hash, uint8_t* output, const uint8_t* secret, const char* label,
                           const uint8_t* transcriptHash) {
    uint8_t empty[CRYPTO_HASH_MAX_DIGEST_SIZE];
    int32_t size = CryptoHashGetSize(hash);
    if (transcriptHash == NULL) {
        QuenbyHashCalc(hash, NULL, 0, empty);
        transcriptHash = empty;
    }
    return QuenbyHkdfExpandLabel(hash, output, size, secret, size, label, transcriptHash, size);
}

/* ---- TLS 1.0-1.2 keys ---- */

void QuenbyKeysMasterSecret(QuenbyKeysT* keys) {
    (void)QuenbyPrf(keys->version, (CryptoHashTypeE)keys->suite->prfHash, keys->masterSecret,
                    QUENBY_MASTER_SIZE, keys->premaster, keys->premasterLength, "master secret",
                    keys->clientRandom, QUENBY_RANDOM_SIZE, keys->serverRandom, QUENBY_RANDOM_SIZE);
    NetLibMemClear(keys->premaster, (int32_t)sizeof(keys->premaster));
}

/* The randoms go in server first, the opposite of the master secret. Swapping them would give keys
   the peer does not share. */
void QuenbyKeysKeyBlock(QuenbyKeysT* keys) {
    (void)QuenbyPrf(keys->version, (CryptoHashTypeE)keys->suite->prfHash, keys->keyBlock,
                    QUENBY_KEYBLOCK_SIZE, keys->masterSecret, QUENBY_MASTER_SIZE, "key expansion",
                    keys->serverRandom, QUENBY_RANDOM_SIZE, keys->clientRandom, QUENBY_RANDOM_SIZE);
    keys->keyBlockReady = 1;
}

/* Keys of one direction from key and IV material. */
static int32_t QuenbyDirectionSet(QuenbyDirectionT* dir, const QuenbyCipherSuiteT* suite, int32_t direction,
                                  const uint8_t* macKey, const uint8_t* key, const uint8_t* iv) {
    int32_t result;
    NetLibMemClear(dir, (int32_t)sizeof(*dir));
    if (suite->macLength > 0) {
        NetLibMemCopy(dir->macKey, macKey, suite->macLength);
    }
    switch (suite->cipher) {
    /* For CBC the IV goes into the AES context, and dir->iv stays zero. The two AEAD ciphers keep
       it in dir->iv, where QuenbyNonce reads it. */
    case QUENBY_CIPHER_CBC:
        result = CryptoAesInit(&dir->cipher.aes, key, suite->keyLength,
                               direction == QUENBY_DIR_WRITE ? CRYPTO_AES_ENCRYPT : CRYPTO_AES_DECRYPT, iv);
        break;
    case QUENBY_CIPHER_GCM:
        NetLibMemCopy(dir->iv, iv, suite->ivLength);
        result = CryptoGcmInit(&dir->cipher.gcm, key, suite->keyLength);
        break;
    default:
        NetLibMemCopy(dir->iv, iv, suite->ivLength);
        result = CryptoChachaInit(&dir->cipher.chacha, key, suite->keyLength);
        break;
    }
    dir->sequence = 0;
    dir->on = 1;
    return result;
}

/* Cuts the key block into client MAC key, server MAC key, client key, server key, client IV and
   server IV. Writing takes the client's pieces, reading the server's. With AES-128-CBC and SHA-256
   the client's start at 0, 64 and 96, the server's at 32, 80 and 112. */
int32_t QuenbyKeysInstall(QuenbyKeysT* keys, int32_t direction) {
    const QuenbyCipherSuiteT* suite = keys->suite;
    int32_t mac = suite->macLength, key = suite->keyLength, iv = suite->ivLength;
    const uint8_t* block = keys->keyBlock;
    /* The first direction installed derives the block and the second reuses it. As long as
       keyBlockReady stays set, new secrets have no effect on later installs. */
    if (!keys->keyBlockReady) {
        QuenbyKeysKeyBlock(keys);
    }
    if (direction == QUENBY_DIR_WRITE) {
        return QuenbyDirectionSet(&keys->write, suite, direction, block, block + 2 * mac,
                                  block + 2 * mac + 2 * key);
    }
    return QuenbyDirectionSet(&keys->read, suite, direction, block + mac, block + 2 * mac + key,
                              block + 2 * mac + 2 * key + iv);
}

/* Computes the verify data of a Finished message below TLS 1.3. The label tells client from
   server, and transcriptHash must be taken before that Finished message itself is added. */
void QuenbyKeysFinished(const QuenbyKeysT* keys, const char* label, const uint8_t* transcriptHash,
                        int32_t hashLength, uint8_t* output) {
    (void)QuenbyPrf(keys->version, (CryptoHashTypeE)keys->suite->prfHash, output, QUENBY_FINISHED_SIZE,
                    keys->masterSecret, QUENBY_MASTER_SIZE, label, transcriptHash, hashLength, NULL, 0);
}

/* ---- TLS 1.3 key schedule ---- */

void QuenbyKeysEarly(QuenbyKeysT* keys) {
    CryptoHashTypeE hash = (CryptoHashTypeE)keys->suite->prfHash;
    if (keys->pskLength > 0) {
        QuenbyHkdfExtract(hash, keys->earlySecret, NULL, 0, keys->psk, keys->pskLength);
    } else {
        QuenbyHkdfExtract(hash, keys->earlySecret, NULL, 0, NULL, 0);
    }
}

/* Traffic keys of one direction from a traffic secret. */
static int32_t QuenbyDirectionFromSecret(QuenbyDirectionT* dir, const QuenbyCipherSuiteT* suite,
                                         int32_t direction, const uint8_t* secret) {
    CryptoHashTypeE hash = (CryptoHashTypeE)suite->prfHash;
    int32_t size = CryptoHashGetSize(hash);
    uint8_t key[32];
    uint8_t iv[QUENBY_AEAD_IV_SIZE];
    if (QuenbyHkdfExpandLabel(hash, key, suite->keyLength, secret, size, "key", NULL, 0) != 0 ||
        QuenbyHkdfExpandLabel(hash, iv, QUENBY_AEAD_IV_SIZE, secret, size, "iv", NULL, 0) != 0) {
        return -1;
    }
    int32_t result = QuenbyDirectionSet(dir, suite, direction, NULL, key, iv);
    NetLibMemClear(key, (int32_t)sizeof(key));
    return result;
}

/* Mixes the shared secret into the schedule after QuenbyKeysEarly. transcriptHash covers
   ClientHello through ServerHello. Both directions switch at once, so records sealed or opened
   after this call use the handshake traffic keys. */
int32_t QuenbyKeysHandshake(QuenbyKeysT* keys, const uint8_t* shared, int32_t sharedLength,
                            const uint8_t* transcriptHash) {
    CryptoHashTypeE hash = (CryptoHashTypeE)keys->suite->prfHash;
    int32_t size = CryptoHashGetSize(hash);
    uint8_t derived[QUENBY_SECRET_MAX];
    QuenbyDeriveSecret(hash, derived, keys->earlySecret, "derived", NULL);
    QuenbyHkdfExtract(hash, keys->handshakeSecret, derived, size, shared, sharedLength);
    QuenbyDeriveSecret(hash, keys->clientHsTraffic, keys->handshakeSecret, "c hs traffic", transcriptHash);
    QuenbyDeriveSecret(hash, keys->serverHsTraffic, keys->handshakeSecret, "s hs traffic", transcriptHash);
    /* Prepares mainSecret now, while handshakeSecret is at hand. QuenbyKeysApplication and
       QuenbyKeysResumption start from it. */
    QuenbyDeriveSecret(hash, derived, keys->handshakeSecret, "derived", NULL);
    QuenbyHkdfExtract(hash, keys->mainSecret, derived, size, NULL, 0);
    if (QuenbyDirectionFromSecret(&keys->write, keys->suite, QUENBY_DIR_WRITE, keys->clientHsTraffic) != 0 ||
        QuenbyDirectionFromSecret(&keys->read, keys->suite, QUENBY_DIR_READ, keys->serverHsTraffic) != 0) {
        return -1;
    }
    return 0;
}

/* transcriptHash runs through the server's Finished. The client's own Finished still belongs under
   the handshake keys, so it must be sealed before this call replaces the write direction. The hash
   therefore has to be captured before the client's Finished enters the transcript. */
int32_t QuenbyKeysApplication(QuenbyKeysT* keys, const uint8_t* transcriptHash) {
    CryptoHashTypeE hash = (CryptoHashTypeE)keys->suite->prfHash;
    QuenbyDeriveSecret(hash, keys->clientApTraffic, keys->mainSecret, "c ap traffic", transcriptHash);
    QuenbyDeriveSecret(hash, keys->serverApTraffic, keys->mainSecret, "s ap traffic", transcriptHash);
    if (QuenbyDirectionFromSecret(&keys->write, keys->suite, QUENBY_DIR_WRITE, keys->clientApTraffic) != 0 ||
        QuenbyDirectionFromSecret(&keys->read, keys->suite, QUENBY_DIR_READ, keys->serverApTraffic) != 0) {
        return -1;
    }
    return 0;
}

/* Here the transcript runs through the client's Finished, later than for the application secrets.
   The result is what QuenbySessionStoreTicket saves with each ticket. */
void QuenbyKeysResumption(QuenbyKeysT* keys, const uint8_t* transcriptHash) {
    QuenbyDeriveSecret((CryptoHashTypeE)keys->suite->prfHash, keys->resumptionSecret, keys->mainSecret,
                       "res master", transcriptHash);
}

/* HMAC of the transcript hash under a key derived from the traffic secret. Passing the client or
   the server secret selects whose Finished is computed. QuenbyKeysBinder uses the same
   construction with its binder key. Returns the hash size. */
int32_t QuenbyKeysFinished13(CryptoHashTypeE hash, const uint8_t* trafficSecret,
                             const uint8_t* transcriptHash, uint8_t* output) {
    uint8_t finishedKey[QUENBY_SECRET_MAX];
    int32_t size = CryptoHashGetSize(hash);
    QuenbyHkdfExpandLabel(hash, finishedKey, size, trafficSecret, size, "finished", NULL, 0);
    CryptoHmacCalc(output, size, transcriptHash, size, finishedKey, size, hash);
    NetLibMemClear(finishedKey, (int32_t)sizeof(finishedKey));
    return size;
}

/* Combines the resumption secret with the ticket's nonce, so several tickets from one connection
   give different PSKs. hash must be the one of the suite the ticket came from. Returns the PSK
   length or -1. */
int32_t QuenbyKeysTicketPsk(CryptoHashTypeE hash, const uint8_t* resumptionSecret, const uint8_t* nonce,
                            int32_t nonceLength, uint8_t* output) {
    int32_t size = CryptoHashGetSize(hash);
    if (QuenbyHkdfExpandLabel(hash, output, size, resumptionSecret, size, "resumption", nonce, nonceLength) !=
        0) {
        return -1;
    }
    return size;
}

/* Proves possession of the PSK in a ClientHello. partialHash covers the hello up to, but not
   including, the binder list, since the binder cannot cover itself. "res binder" is the label for
   PSKs from tickets. The early secret is recomputed locally, so no QuenbyKeysT is needed. */
int32_t QuenbyKeysBinder(CryptoHashTypeE hash, const uint8_t* psk, int32_t pskLength,
                         const uint8_t* partialHash, uint8_t* output) {
    uint8_t early[QUENBY_SECRET_MAX];
    uint8_t binderKey[QUENBY_SECRET_MAX];
    QuenbyHkdfExtract(hash, early, NULL, 0, psk, pskLength);
    QuenbyDeriveSecret(hash, binderKey, early, "res binder", NULL);
    int32_t size = QuenbyKeysFinished13(hash, binderKey, partialHash, output);
    NetLibMemClear(early, (int32_t)sizeof(early));
    NetLibMemClear(binderKey, (int32_t)sizeof(binderKey));
    return size;
}

/* ---- record protection ---- */

static void QuenbyPut64(uint8_t* output, uint64_t value) {
    for (int32_t i = 7; i >= 0; --i) {
        output[i] = (uint8_t)value;
        value >>= 8;
    }
}

/* AEAD nonce: the 12-byte IV XOR the sequence number (TLS 1.3 and ChaCha20), or the 4-byte fixed IV and the
   8-byte explicit nonce (GCM in TLS 1.2). */
static void QuenbyNonce(const QuenbyDirectionT* dir, int32_t fixedOnly, const uint8_t* explicitNonce,
                        uint8_t* nonce) {
    if (fixedOnly) {
        NetLibMemCopy(nonce, dir->iv, 4);
        NetLibMemCopy(nonce + 4, explicitNonce, 8);
        return;
    }
    uint8_t sequence[8];
    QuenbyPut64(sequence, dir->sequence);
    NetLibMemCopy(nonce, dir->iv, QUENBY_AEAD_IV_SIZE);
    /* The 8-byte sequence lines up with the end of the IV, so bytes 0 to 3 stay unchanged. Using a
       different number for each record keeps nonces from repeating under one key. */
    for (int32_t i = 0; i < 8; ++i) {
        nonce[4 + i] ^= sequence[i];
    }
}

/* The TLS 1.0-1.2 additional data and MAC prefix: sequence, type, version, length. */
static void QuenbyPseudoHeader(uint8_t* output, uint64_t sequence, const uint8_t* header, int32_t length) {
    QuenbyPut64(output, sequence);
    output[8] = header[0];
    output[9] = header[1];
    output[10] = header[2];
    output[11] = (uint8_t)(length >> 8);
    output[12] = (uint8_t)length;
}

/* Bytes between the record header and the plaintext when writing: 8 for the GCM explicit nonce, 16
   for the CBC IV from TLS 1.1 on, otherwise 0. QuenbyPacketBody places the plaintext with it and
   QuenbyRecordSeal fills the gap, so both must see the same keys. */
int32_t QuenbyRecordPrefix(const QuenbyKeysT* keys) {
    if (!keys->write.on || keys->version >= QUENBY_VERSION_TLS13) {
        return 0;
    }
    if (keys->suite->cipher == QUENBY_CIPHER_GCM) {
        return 8;
    }
    if (keys->suite->cipher == QUENBY_CIPHER_CBC && keys->version >= QUENBY_VERSION_TLS11) {
        return CRYPTO_AES_BLOCK_SIZE;
    }
    return 0;
}

/* Encrypts in place and writes the tag separately. The ciphers report the number of bytes
   processed; anything other than length becomes -1. QUENBY_CIPHER_GCM takes the first branch and
   any other value ChaCha20-Poly1305. */
static int32_t QuenbyAeadSeal(QuenbyDirectionT* dir, int32_t cipher, uint8_t* data, int32_t length,
                              const uint8_t* nonce, const uint8_t* aad, int32_t aadLength, uint8_t* tag) {
    if (cipher == QUENBY_CIPHER_GCM) {
        return CryptoGcmEncrypt(&dir->cipher.gcm, data, length, nonce, QUENBY_AEAD_IV_SIZE, aad, aadLength,
                                tag, QUENBY_AEAD_TAG_SIZE) == length
                   ? 0
                   : -1;
    }
    return CryptoChachaEncrypt(&dir->cipher.chacha, data, length, nonce, QUENBY_AEAD_IV_SIZE, aad, aadLength,
                               tag, QUENBY_AEAD_TAG_SIZE) == length
               ? 0
               : -1;
}

/* Counterpart of QuenbyAeadSeal. After -1 the contents of data must not be used, as the tag did
   not match. */
static int32_t QuenbyAeadOpen(QuenbyDirectionT* dir, int32_t cipher, uint8_t* data, int32_t length,
                              const uint8_t* nonce, const uint8_t* aad, int32_t aadLength,
                              const uint8_t* tag) {
    if (cipher == QUENBY_CIPHER_GCM) {
        return CryptoGcmDecrypt(&dir->cipher.gcm, data, length, nonce, QUENBY_AEAD_IV_SIZE, aad, aadLength,
                                tag, QUENBY_AEAD_TAG_SIZE) == length
                   ? 0
                   : -1;
    }
    return CryptoChachaDecrypt(&dir->cipher.chacha, data, length, nonce, QUENBY_AEAD_IV_SIZE, aad, aadLength,
                               tag, QUENBY_AEAD_TAG_SIZE) == length
               ? 0
               : -1;
}

/* Expects the plaintext at body + QuenbyRecordPrefix and encrypts it in place. Returns the body
   length on the wire and writes it to the header, or returns -1 without advancing the sequence.
   With writing not yet protected, the plaintext goes out as it is and the sequence does not count. */
int32_t QuenbyRecordSeal(QuenbyKeysT* keys, uint8_t* header, uint8_t* body, int32_t plainLength,
                         int32_t capacity) {
    QuenbyDirectionT* dir = &keys->write;
    const QuenbyCipherSuiteT* suite = keys->suite;
    uint8_t pseudo[13];
    uint8_t nonce[QUENBY_AEAD_IV_SIZE];
    int32_t prefix = QuenbyRecordPrefix(keys);
    int32_t total;
    if (!dir->on) {
        total = plainLength;
    } else if (keys->version >= QUENBY_VERSION_TLS13) {
        /* One byte for the real content type and 16 for the tag: 100 bytes of plaintext make a
           117-byte body. */
        total = plainLength + 1 + QUENBY_AEAD_TAG_SIZE;
        if (total > capacity) {
            return -1;
        }
        /* The real type moves behind the plaintext and the outer type becomes application data.
           The header must be complete before sealing, including the final length, because it is
           the additional data. */
        body[plainLength] = header[0];
        header[0] = QUENBY_CONTENT_APPLICATION_DATA;
        header[1] = 3;
        header[2] = 3;
        header[3] = (uint8_t)(total >> 8);
        header[4] = (uint8_t)total;
        QuenbyNonce(dir, 0, NULL, nonce);
        if (QuenbyAeadSeal(dir, suite->cipher, body, plainLength + 1, nonce, header,
                           QUENBY_RECORD_HEADER_SIZE, body + plainLength + 1) != 0) {
            return -1;
        }
    } else if (suite->cipher == QUENBY_CIPHER_CBC) {
        int32_t mac = suite->macLength;
        /* Padding runs from 1 to 16 bytes and includes its own length byte. For 100 bytes and a
           32-byte MAC, 132 % 16 is 4, so pad is 12 and each padding byte holds 11. With a 16-byte
           prefix the total is 160. An already aligned record gets a full extra block. */
        int32_t pad = CRYPTO_AES_BLOCK_SIZE - ((plainLength + mac) % CRYPTO_AES_BLOCK_SIZE);
        total = prefix + plainLength + mac + pad;
        if (total > capacity) {
            return -1;
        }
        uint8_t* plain = body + prefix;
        /* The MAC is computed over the plaintext before encryption and leaves out the IV block and
           the padding. */
        QuenbyPseudoHeader(pseudo, dir->sequence, header, plainLength);
        CryptoHmacBufferT list[2] = {{pseudo, 13}, {plain, plainLength}};
        CryptoHmacCalcList(plain + plainLength, mac, list, 2, dir->macKey, mac,
                           (CryptoHashTypeE)suite->macHash);
        NetLibMemSet(plain + plainLength + mac, pad - 1, pad);
        /* From TLS 1.1 on, a fresh random block goes first and is encrypted along with the rest.
           It acts as the record's IV, and the receiver discards it after decryption. */
        if (prefix > 0 && CryptoRandGet(body, prefix) != 0) {
            return -1;
        }
        CryptoAesEncryptCbc(&dir->cipher.aes, body, total);
    } else {
        int32_t explicitNonce = suite->cipher == QUENBY_CIPHER_GCM;
        total = prefix + plainLength + QUENBY_AEAD_TAG_SIZE;
        if (total > capacity) {
            return -1;
        }
        QuenbyPseudoHeader(pseudo, dir->sequence, header, plainLength);
        /* The sequence number doubles as the explicit nonce, which makes it unique for each record
           under this key. It is sent in clear in front of the ciphertext. */
        if (explicitNonce) {
            QuenbyPut64(body, dir->sequence);
        }
        QuenbyNonce(dir, explicitNonce, body, nonce);
        if (QuenbyAeadSeal(dir, suite->cipher, body + prefix, plainLength, nonce, pseudo, 13,
                           body + prefix + plainLength) != 0) {
            return -1;
        }
    }
    if (dir->on) {
        dir->sequence += 1;
    }
    /* Written after sealing: the pseudo header took the plaintext length as an argument, and now
       the header needs the wire length. */
    header[3] = (uint8_t)(total >> 8);
    header[4] = (uint8_t)total;
    return total;
}

/* Decrypts in place. On success the plaintext lies at body + *offset and its length is returned; 0
   is a valid, empty record. On failure the result is the negated alert code, and the contents of
   body must not be used. */
int32_t QuenbyRecordOpen(QuenbyKeysT* keys, const uint8_t* header, uint8_t* body, int32_t length,
                         int32_t* offset, uint8_t* type) {
    QuenbyDirectionT* dir = &keys->read;
    const QuenbyCipherSuiteT* suite = keys->suite;
    uint8_t pseudo[13];
    uint8_t nonce[QUENBY_AEAD_IV_SIZE];
    int32_t plain;
    *offset = 0;
    *type = header[0];
    if (!dir->on) {
        return length;
    }
    if (keys->version >= QUENBY_VERSION_TLS13) {
        /* The smallest valid record is the tag plus one byte for the inner type, 17 bytes. */
        if (length < QUENBY_AEAD_TAG_SIZE + 1) {
            return -QUENBY_ALERT_BAD_RECORD_MAC;
        }
        plain = length - QUENBY_AEAD_TAG_SIZE;
        QuenbyNonce(dir, 0, NULL, nonce);
        if (QuenbyAeadOpen(dir, suite->cipher, body, plain, nonce, header, QUENBY_RECORD_HEADER_SIZE,
                           body + plain) != 0) {
            return -QUENBY_ALERT_BAD_RECORD_MAC;
        }
        /* The record is authentic at this point, so it counts even if its content turns out to be
           unusable. */
        dir->sequence += 1;
        /* TLS 1.3 allows zero padding after the type byte, so the last nonzero byte is the type.
           For "hi", 0x17, 0, 0 the length drops from 5 to 3, the type is 0x17 and 2 is returned. A
           record of zeros alone has no type and is rejected. */
        while (plain > 0 && body[plain - 1] == 0) {
            plain -= 1;
        }
        if (plain == 0) {
            return -QUENBY_ALERT_UNEXPECTED_MESSAGE;
        }
        *type = body[plain - 1];
        return plain - 1;
    }
    if (suite->cipher == QUENBY_CIPHER_CBC) {
        int32_t mac = suite->macLength;
        /* From TLS 1.1 on, the first block is the IV and is not part of the plaintext. The MAC and
           at least the padding length byte must fit behind it, which the next check demands. */
        int32_t skip = keys->version >= QUENBY_VERSION_TLS11 && length > 15 ? CRYPTO_AES_BLOCK_SIZE : 0;
        if (length % CRYPTO_AES_BLOCK_SIZE != 0 || length < skip + mac + 1) {
            return -QUENBY_ALERT_BAD_RECORD_MAC;
        }
        CryptoAesDecryptCbc(&dir->cipher.aes, body, length);
        /* The last byte gives the number of padding bytes before it, and all of them must repeat
           its value. In an 80-byte record with a 32-byte MAC and padding value 11, the plaintext
           is 80 - 16 - 32 - 12 = 20 bytes. */
        int32_t pad = body[length - 1];
        /* This test comes first because the loop below walks back pad + 1 bytes and must stay
           within the record. */
        int32_t bad = skip + mac + pad + 1 > length;
        if (!bad) {
            for (int32_t i = 0; i <= pad; ++i) {
                bad |= body[length - 1 - i] != pad;
            }
        }
        /* Bad padding is treated as if it had length 0 so that a MAC is still computed. Both kinds
           of failure then end in the same alert, and the peer is not told which one occurred. */
        plain = bad ? length - skip - mac - 1 : length - skip - mac - pad - 1;
        if (plain < 0) {
            return -QUENBY_ALERT_BAD_RECORD_MAC;
        }
        uint8_t expected[CRYPTO_HASH_MAX_DIGEST_SIZE];
        QuenbyPseudoHeader(pseudo, dir->sequence, header, plain);
        CryptoHmacBufferT list[2] = {{pseudo, 13}, {body + skip, plain}};
        CryptoHmacCalcList(expected, mac, list, 2, dir->macKey, mac, (CryptoHashTypeE)suite->macHash);
        uint8_t diff = 0;
        /* Collects differences over all bytes instead of stopping at the first, so the time does
           not show how many bytes matched. */
        for (int32_t i = 0; i < mac; ++i) {
            diff |= expected[i] ^ body[skip + plain + i];
        }
        if (bad || diff != 0) {
            return -QUENBY_ALERT_BAD_RECORD_MAC;
        }
        dir->sequence += 1;
        *offset = skip;
        return plain;
    }
    int32_t explicitNonce = suite->cipher == QUENBY_CIPHER_GCM;
    /* GCM records bring their own 8-byte nonce, while ChaCha20-Poly1305 derives the nonce from the
       sequence number and has no prefix. */
    int32_t prefix = explicitNonce ? 8 : 0;
    if (length < prefix + QUENBY_AEAD_TAG_SIZE) {
        return -QUENBY_ALERT_BAD_RECORD_MAC;
    }
    plain = length - prefix - QUENBY_AEAD_TAG_SIZE;
    QuenbyPseudoHeader(pseudo, dir->sequence, header, plain);
    QuenbyNonce(dir, explicitNonce, body, nonce);
    if (QuenbyAeadOpen(dir, suite->cipher, body + prefix, plain, nonce, pseudo, 13, body + prefix + plain) !=
        0) {
        return -QUENBY_ALERT_BAD_RECORD_MAC;
    }
    dir->sequence += 1;
    *offset = prefix;
    return plain;
}

/* ---- signature encodings ---- */

typedef struct QuenbyDigestInfoT {
    CryptoHashTypeE hash;
    uint8_t length;
    uint8_t prefix[19];
} QuenbyDigestInfoT;

/* DER of DigestInfo up to the digest: SEQUENCE { AlgorithmIdentifier { OID, NULL }, OCTET STRING }. */
static const QuenbyDigestInfoT QuenbyDigestInfos[] = {
    {CRYPTO_HASH_MD5,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04,
      0x10}},
    {CRYPTO_HASH_SHA1,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {CRYPTO_HASH_SHA256,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
      0x04, 0x20}},
    {CRYPTO_HASH_SHA384,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
      0x04, 0x30}},
    {CRYPTO_HASH_SHA512,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
      0x04, 0x40}},
};

/* Writes the prefix and the digest and returns their total, 19 + 32 = 51 bytes for SHA-256.
   Returns -1 for a hash without a row, such as SHA-224, or if size is too small. */
int32_t QuenbyDigestInfoEncode(CryptoHashTypeE hash, const uint8_t* digest, uint8_t* output, int32_t size) {
    for (size_t i = 0; i < sizeof(QuenbyDigestInfos) / sizeof(QuenbyDigestInfos[0]); ++i) {
        const QuenbyDigestInfoT* info = &QuenbyDigestInfos[i];
        if (info->hash == hash) {
            int32_t digestLength = CryptoHashGetSize(hash);
            if (info->length + digestLength > size) {
                return -1;
            }
            NetLibMemCopy(output, info->prefix, info->length);
            NetLibMemCopy(output + info->length, digest, digestLength);
            return info->length + digestLength;
        }
    }
    return -1;
}

/* block is the result of the RSA public operation, with its leading zero byte. The expected ending
   is built and compared as a whole rather than parsed out of the block, so no alternative encoding
   is accepted. Returns 0 if it matches. */
int32_t QuenbyPkcs1Verify(const uint8_t* block, int32_t blockLength, CryptoHashTypeE hash,
                          const uint8_t* digest, int32_t digestLength) {
    uint8_t expected[19 + CRYPTO_HASH_MAX_DIGEST_SIZE];
    int32_t expectedLength;
    /* Signatures before TLS 1.2 cover the 36-byte MD5 and SHA-1 pair directly, with no DigestInfo
       around it. */
    if (hash == CRYPTO_HASH_NONE) {
        if (digestLength != QUENBY_LEGACY_HASH_SIZE) {
            return -1;
        }
        NetLibMemCopy(expected, digest, digestLength);
        expectedLength = digestLength;
    } else {
        if (digestLength != CryptoHashGetSize(hash)) {
            return -1;
        }
        expectedLength = QuenbyDigestInfoEncode(hash, digest, expected, (int32_t)sizeof(expected));
        if (expectedLength < 0) {
            return -1;
        }
    }
    /* The 11 extra bytes are 0, 1, at least eight 0xff and a closing 0. Testing the length first
       also makes the two reads valid. */
    if (blockLength < expectedLength + 11 || block[0] != 0 || block[1] != 1) {
        return -1;
    }
    int32_t position = 2;
    while (position < blockLength && block[position] == 0xff) {
        position += 1;
    }
    if (position - 2 < 8 || position >= blockLength || block[position] != 0) {
        return -1;
    }
    position += 1;
    /* The digest part must reach exactly to the end, so no bytes can hide behind it. For a
       256-byte block with SHA-256 there are 202 bytes of 0xff, position is 205 and 51 bytes
       remain. */
    if (blockLength - position != expectedLength) {
        return -1;
    }
    uint8_t diff = 0;
    for (int32_t i = 0; i < expectedLength; ++i) {
        diff |= block[position + i] ^ expected[i];
    }
    return diff == 0 ? 0 : -1;
}

/* XORs MGF1(seed) into output. */
static void QuenbyMgf1Xor(CryptoHashTypeE hash, const uint8_t* seed, int32_t seedLength, uint8_t* output,
                          int32_t length) {
    const CryptoHashT* row = CryptoHashGet(hash);
    uint8_t block[CRYPTO_HASH_MAX_DIGEST_SIZE];
    for (int32_t done = 0, counter = 0; done < length; done += row->hashSize, ++counter) {
        uint8_t count[4] = {(uint8_t)(counter >> 24), (uint8_t)(counter >> 16), (uint8_t)(counter >> 8),
                            (uint8_t)counter};
        CryptoHashStateT state;
        row->Init(&state, row->hashSize);
        row->Update(&state, seed, seedLength);
        row->Update(&state, count, 4);
        row->Final(&state, block, row->hashSize);
        for (int32_t i = 0; i < row->hashSize && done + i < length; ++i) {
            output[done + i] ^= block[i];
        }
    }
}

/* H = Hash(8 zeros || mHash || salt). */
static void QuenbyPssHash(CryptoHashTypeE hash, const uint8_t* digest, const uint8_t* salt,
                          int32_t saltLength, uint8_t* output) {
    static const uint8_t zeros[8] = {0};
    const CryptoHashT* row = CryptoHashGet(hash);
    CryptoHashStateT state;
    row->Init(&state, row->hashSize);
    row->Update(&state, zeros, 8);
    row->Update(&state, digest, row->hashSize);
    row->Update(&state, salt, saltLength);
    row->Final(&state, output, row->hashSize);
}

/* Produces the padded block for the RSA private operation, with a random salt as long as the hash.
   The message is right-aligned, and bytes before it are zero. Returns -1 if the key is too small
   for the hash or no random bytes are available. */
int32_t QuenbyPssEncode(CryptoHashTypeE hash, const uint8_t* digest, int32_t modBits, uint8_t* output,
                        int32_t outputLength) {
    int32_t size = CryptoHashGetSize(hash);
    /* The message has one bit less than the modulus, so its value stays below it. For 2048 bits
       emLength is 256; for 2049 it is also 256, one byte less than the modulus. */
    int32_t emBits = modBits - 1;
    int32_t emLength = (emBits + 7) / 8;
    if (size <= 0 || hash == CRYPTO_HASH_MURMUR3 || emLength > outputLength || emLength < 2 * size + 2) {
        return -1;
    }
    uint8_t salt[CRYPTO_HASH_MAX_DIGEST_SIZE];
    if (CryptoRandGet(salt, size) != 0) {
        return -1;
    }
    NetLibMemClear(output, outputLength);
    uint8_t* em = output + (outputLength - emLength);
    /* Layout for 2048 bits and SHA-256: dbLength is 223, the 0x01 separator sits at 190, the salt
       at 191 to 222, H at 223 to 254 and 0xbc at 255. */
    int32_t dbLength = emLength - size - 1;
    em[dbLength - size - 1] = 0x01;
    NetLibMemCopy(em + dbLength - size, salt, size);
    QuenbyPssHash(hash, digest, salt, size, em + dbLength);
    /* H is the seed of the mask, so it has to be in place first, and the salt was hashed before
       the mask covers it. */
    QuenbyMgf1Xor(hash, em + dbLength, size, em, dbLength);
    /* Clears the bits above emBits, for a 2048-bit key the top one, using mask 0x7f. */
    em[0] &= (uint8_t)(0xff >> (8 * emLength - emBits));
    em[emLength - 1] = 0xbc;
    return 0;
}

/* A negative saltLength accepts any salt up to 128 bytes; otherwise the length must match exactly.
   The mask may use a different hash than the message, as PSS parameters allow. Returns 0 if valid
   and -1 otherwise. */
int32_t QuenbyPssVerify(CryptoHashTypeE hash, CryptoHashTypeE mgfHash, const uint8_t* digest,
                        const uint8_t* block, int32_t blockLength, int32_t modBits, int32_t saltLength) {
    int32_t size = CryptoHashGetSize(hash);
    int32_t mgfSize = CryptoHashGetSize(mgfHash);
    int32_t emBits = modBits - 1;
    int32_t emLength = (emBits + 7) / 8;
    uint8_t db[QUENBY_SIGNATURE_MAX];
    if (size <= 0 || mgfSize <= 0 || hash == CRYPTO_HASH_MURMUR3 || mgfHash == CRYPTO_HASH_MURMUR3 ||
        emLength > blockLength || emLength < size + 2 || emLength > (int32_t)sizeof(db)) {
        return -1;
    }
    /* When the block is longer than the message, as with a 2049-bit modulus, the surplus leading
       bytes must be zero. */
    for (int32_t i = 0; i < blockLength - emLength; ++i) {
        if (block[i] != 0) {
            return -1;
        }
    }
    const uint8_t* em = block + (blockLength - emLength);
    int32_t dbLength = emLength - size - 1;
    if (em[emLength - 1] != 0xbc || (em[0] & (uint8_t) ~(0xff >> (8 * emLength - emBits))) != 0) {
        return -1;
    }
    /* Unmasks a copy, since block is const and H, behind the masked part, is still needed for the
       comparison. */
    NetLibMemCopy(db, em, dbLength);
    QuenbyMgf1Xor(mgfHash, em + dbLength, size, db, dbLength);
    /* The mask also filled the unused top bits. They are cleared before the search for the first
       nonzero byte. */
    db[0] &= (uint8_t)(0xff >> (8 * emLength - emBits));
    int32_t position = 0;
    while (position < dbLength && db[position] == 0) {
        position += 1;
    }
    if (position >= dbLength || db[position] != 0x01) {
        return -1;
    }
    /* Everything behind the separator is salt: in the 2048-bit SHA-256 case, 223 - 190 - 1 = 32
       bytes. */
    int32_t salt = dbLength - position - 1;
    if (salt > 128 || (saltLength >= 0 && salt != saltLength)) {
        return -1;
    }
    uint8_t check[CRYPTO_HASH_MAX_DIGEST_SIZE];
    QuenbyPssHash(hash, digest, db + position + 1, salt, check);
    uint8_t diff = 0;
    for (int32_t i = 0; i < size; ++i) {
        diff |= check[i] ^ em[dbLength + i];
    }
    return diff == 0 ? 0 : -1;
}

/* One DER INTEGER: tag 2, short or one-byte long length; one leading zero stripped; at most 128 bytes. */
static int32_t QuenbyDerInteger(const uint8_t* der, int32_t length, int32_t* position, uint8_t* output,
                                int32_t* outputLength) {
    int32_t p = *position;
    if (p + 2 > length || der[p] != 0x02) {
        return -1;
    }
    int32_t size = der[p + 1];
    p += 2;
    if (size == 0x81) {
        if (p + 1 > length) {
            return -1;
        }
        size = der[p++];
    } else if (size > 0x7f) {
        return -1;
    }
    /* Compared with the remaining bytes rather than by adding to p. An INTEGER without content is
       invalid. */
    if (size == 0 || size > length - p) {
        return -1;
    }
    const uint8_t* value = der + p;
    int32_t valueLength = size;
    if (valueLength > 1 && value[0] == 0) {
        value += 1;
        valueLength -= 1;
    }
    if (valueLength > 128) {
        return -1;
    }
    NetLibMemCopy(output, value, valueLength);
    *outputLength = valueLength;
    *position = p + size;
    return 0;
}

/* Splits a DER signature into r and s, each buffer needing room for 128 bytes. The values come
   without a sign byte and vary in length, so callers that need a fixed width have to pad them on
   the left. */
int32_t QuenbyEcdsaSigDecode(const uint8_t* der, int32_t length, uint8_t* r, int32_t* rLength, uint8_t* s,
                             int32_t* sLength) {
    if (der == NULL || length < 2 || der[0] != 0x30) {
        return -1;
    }
    int32_t position = 2;
    int32_t size = der[1];
    if (size == 0x81) {
        if (length < 3) {
            return -1;
        }
        size = der[2];
        position = 3;
    } else if (size > 0x7f) {
        return -1;
    }
    /* The sequence must fill the input exactly, and the two integers must fill the sequence, so
       trailing bytes are rejected at both levels. */
    if (size != length - position) {
        return -1;
    }
    if (QuenbyDerInteger(der, length, &position, r, rLength) != 0 ||
        QuenbyDerInteger(der, length, &position, s, sLength) != 0 || position != length) {
        return -1;
    }
    return 0;
}

/* Writes one INTEGER without leading zeros, with a zero byte before a set top bit. */
static int32_t QuenbyDerPutInteger(const uint8_t* value, int32_t length, uint8_t* output) {
    while (length > 1 && value[0] == 0) {
        value += 1;
        length -= 1;
    }
    /* DER integers are signed, so a value with its top bit set would read as negative. 32 bytes
       starting with 0x80 are written as 02 21 00 and the value, 35 bytes. */
    int32_t pad = (value[0] & 0x80) != 0;
    int32_t p = 0;
    output[p++] = 0x02;
    if (length + pad > 0x7f) {
        output[p++] = 0x81;
    }
    output[p++] = (uint8_t)(length + pad);
    if (pad) {
        output[p++] = 0;
    }
    NetLibMemCopy(output + p, value, length);
    return p + length;
}

/* Inverse of QuenbyEcdsaSigDecode. Leading zeros in r and s are accepted and dropped. For two
   32-byte values with the top bit set, the content is 70 bytes and the result 72. Returns the
   encoded length, or -1 if an input length is out of range or output is too small. */
int32_t QuenbyEcdsaSigEncode(const uint8_t* r, int32_t rLength, const uint8_t* s, int32_t sLength,
                             uint8_t* output, int32_t outputSize) {
    uint8_t body[2 * (3 + 1 + 128)];
    if (rLength < 1 || sLength < 1 || rLength > 128 || sLength > 128) {
        return -1;
    }
    /* The integers are built in a local buffer first, because the size of the outer header depends
       on their combined length. */
    int32_t length = QuenbyDerPutInteger(r, rLength, body);
    length += QuenbyDerPutInteger(s, sLength, body + length);
    int32_t header = length > 0x7f ? 3 : 2;
    if (header + length > outputSize) {
        return -1;
    }
    output[0] = 0x30;
    if (header == 3) {
        output[1] = 0x81;
        output[2] = (uint8_t)length;
    } else {
        output[1] = (uint8_t)length;
    }
    NetLibMemCopy(output + header, body, length);
    return header + length;
}
