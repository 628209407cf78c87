/* Quenby's fixed vocabulary (suites, groups, signature schemes) and its cryptographic glue: transcripts,
   the TLS 1.0-1.2 PRF, the TLS 1.3 key schedule, record protection and signature encodings. */
#ifndef NETSDK_TLS_QUENBYSUITE_H
#define NETSDK_TLS_QUENBYSUITE_H

#include <stdint.h>

#include "netsdk/crypto/aes.h"
#include "netsdk/crypto/chacha20poly1305.h"
#include "netsdk/crypto/gcm.h"
#include "netsdk/crypto/hash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol versions. */
#define QUENBY_VERSION_SSL30 (0x0300)
#define QUENBY_VERSION_TLS10 (0x0301)
#define QUENBY_VERSION_TLS11 (0x0302)
#define QUENBY_VERSION_TLS12 (0x0303)
#define QUENBY_VERSION_TLS13 (0x0304)

/* Key exchange of a suite. */
#define QUENBY_KEX_NONE (0)
#define QUENBY_KEX_RSA (1)
#define QUENBY_KEX_ECDHE (2)
/* Authentication of a suite. */
#define QUENBY_AUTH_ANY (0)
#define QUENBY_AUTH_RSA (1)
#define QUENBY_AUTH_ECDSA (3)
/* Record cipher of a suite. */
#define QUENBY_CIPHER_CBC (1)
#define QUENBY_CIPHER_GCM (2)
#define QUENBY_CIPHER_CHACHA (3)

/* Key types of signature schemes. */
#define QUENBY_SIGKEY_RSA (1)
#define QUENBY_SIGKEY_EC (3)
/* Signature paddings. */
#define QUENBY_PADDING_NONE (0)
#define QUENBY_PADDING_PKCS1 (1)
#define QUENBY_PADDING_PSS (2)

/* TLS hash codes (signature_algorithms). */
#define QUENBY_TLSHASH_SHA1 (2)
#define QUENBY_TLSHASH_SHA256 (4)
#define QUENBY_TLSHASH_SHA384 (5)
#define QUENBY_TLSHASH_SHA512 (6)

/* Enable bits of the TLS 1.3 suites and the default mask (everything below TLS 1.3). */
#define QUENBY_CIPHER_MASK_TLS13 (0x00700000u)
#define QUENBY_CIPHER_MASK_DEFAULT (0x000FFFFFu)

#define QUENBY_SUITE_COUNT (23)
#define QUENBY_GROUP_COUNT (4)
#define QUENBY_SIGSCHEME_COUNT (14)

#define QUENBY_RANDOM_SIZE (32)
#define QUENBY_MASTER_SIZE (48)
#define QUENBY_KEYBLOCK_SIZE (256)
#define QUENBY_SECRET_MAX (64)
#define QUENBY_PREMASTER_MAX (56)
#define QUENBY_AEAD_IV_SIZE (12)
#define QUENBY_AEAD_TAG_SIZE (16)
#define QUENBY_FINISHED_SIZE (12)
#define QUENBY_LEGACY_HASH_SIZE (36) /* MD5 followed by SHA-1 */
#define QUENBY_PRF_SEED_MAX (128)
#define QUENBY_HKDF_LABEL_MAX (1024)
#define QUENBY_SIGNATURE_MAX (512)

/* Content types. */
#define QUENBY_CONTENT_CHANGE_CIPHER_SPEC (20)
#define QUENBY_CONTENT_ALERT (21)
#define QUENBY_CONTENT_HANDSHAKE (22)
#define QUENBY_CONTENT_APPLICATION_DATA (23)
#define QUENBY_RECORD_HEADER_SIZE (5)

/* Alert descriptions used by the module. */
#define QUENBY_ALERT_CLOSE_NOTIFY (0)
#define QUENBY_ALERT_UNEXPECTED_MESSAGE (10)
#define QUENBY_ALERT_BAD_RECORD_MAC (20)
#define QUENBY_ALERT_RECORD_OVERFLOW (22)
#define QUENBY_ALERT_HANDSHAKE_FAILURE (40)
#define QUENBY_ALERT_BAD_CERTIFICATE (42)
#define QUENBY_ALERT_CERTIFICATE_EXPIRED (45)
#define QUENBY_ALERT_CERTIFICATE_UNKNOWN (46)
#define QUENBY_ALERT_ILLEGAL_PARAMETER (47)
#define QUENBY_ALERT_UNKNOWN_CA (48)
#define QUENBY_ALERT_DECODE_ERROR (50)
#define QUENBY_ALERT_DECRYPT_ERROR (51)
#define QUENBY_ALERT_PROTOCOL_VERSION (70)
#define QUENBY_ALERT_INTERNAL_ERROR (80)
#define QUENBY_ALERT_NO_RENEGOTIATION (100)
#define QUENBY_ALERT_LEVEL_WARNING (1)
#define QUENBY_ALERT_LEVEL_FATAL (2)

typedef struct QuenbyCipherSuiteT {
    uint16_t ident;
    uint16_t minVersion;
    uint8_t keyExchange; /* QUENBY_KEX_* */
    uint8_t keyLength;
    uint8_t auth;      /* QUENBY_AUTH_* */
    uint8_t cipher;    /* QUENBY_CIPHER_* */
    uint8_t macLength; /* 0 for AEAD */
    uint8_t macHash;   /* CryptoHashTypeE */
    uint8_t ivLength;  /* the fixed part for AEAD */
    uint8_t prfHash;   /* CryptoHashTypeE */
    uint32_t enableBit;
    char name[64];
} QuenbyCipherSuiteT;

typedef struct QuenbyGroupT {
    uint16_t ident;
    char name[32];
} QuenbyGroupT;

typedef struct QuenbySigSchemeT {
    uint16_t ident;
    uint8_t hash;    /* TLS hash code */
    uint8_t keyType; /* QUENBY_SIGKEY_* */
    uint8_t padding; /* QUENBY_PADDING_* */
    uint8_t curve;   /* 0 any, else the TLS group (23 P-256, 24 P-384) */
} QuenbySigSchemeT;

extern const QuenbyCipherSuiteT QuenbySuiteTable[QUENBY_SUITE_COUNT];
extern const QuenbyGroupT QuenbyGroupTable[QUENBY_GROUP_COUNT];
extern const QuenbySigSchemeT QuenbySigSchemeTable[QUENBY_SIGSCHEME_COUNT];

/* The row with this identifier whose bit is in offeredBits; null otherwise. */
const QuenbyCipherSuiteT* QuenbySuiteFind(uint16_t ident, uint32_t offeredBits);
const QuenbySigSchemeT* QuenbySigSchemeFind(uint16_t ident);
/* Row index 0..3 of a group identifier, -1 when unknown. */
int32_t QuenbyGroupFind(uint16_t ident);
/* Hash identifier of a TLS hash code (0 for unknown codes). */
CryptoHashTypeE QuenbyHashFromTls(int32_t tlsHash);
/* "SSLv3" .. "TLSv1.3" by the version's low byte; "" for others. */
const char* QuenbyVersionName(uint16_t version);

/* ---- transcript: every handshake message fed to five digests side by side ---- */
typedef struct QuenbyTranscriptT {
    CryptoMd5T md5;
    CryptoSha1T sha1;
    CryptoSha2T sha256;
    CryptoSha2T sha384;
    CryptoSha2T sha512;
} QuenbyTranscriptT;

void QuenbyTranscriptInit(QuenbyTranscriptT* transcript);
void QuenbyTranscriptUpdate(QuenbyTranscriptT* transcript, const uint8_t* data, int32_t length);
/* Digest of the messages so far without disturbing the running contexts. CRYPTO_HASH_NONE gives the
   36-byte MD5 and SHA-1 pair of TLS 1.0 and 1.1. Unknown types give zeros and 0. */
int32_t QuenbyTranscriptHash(const QuenbyTranscriptT* transcript, CryptoHashTypeE type, uint8_t* output);
/* Restarts the SHA-256 and SHA-384 contexts with the message_hash of what they held (HelloRetryRequest). */
void QuenbyTranscriptMessageHash(QuenbyTranscriptT* transcript);

/* One-shot digest by hash identifier; returns the length, 0 for unknown types. */
int32_t QuenbyHashCalc(CryptoHashTypeE type, const uint8_t* data, int32_t length, uint8_t* output);

/* ---- pseudo-random functions ---- */
/* TLS 1.0/1.1 (version below 0x0303: MD5 xor SHA-1) or TLS 1.2 P_hash. 0, or -1 when the seed is too long. */
int32_t QuenbyPrf(uint16_t version, CryptoHashTypeE hash, uint8_t* output, int32_t outputLength,
                  const uint8_t* secret, int32_t secretLength, const char* label, const uint8_t* seed1,
                  int32_t seed1Length, const uint8_t* seed2, int32_t seed2Length);
/* HKDF-Extract; a null salt is a zero salt of hash length, a null key is zeros of hash length. Returns the
   hash length. */
int32_t QuenbyHkdfExtract(CryptoHashTypeE hash, uint8_t* output, const uint8_t* salt, int32_t saltLength,
                          const uint8_t* key, int32_t keyLength);
/* HKDF-Expand-Label with the "tls13 " prefix; -1 (output untouched) when label and context exceed 1,024
   bytes or the output is longer than 255 blocks. */
int32_t QuenbyHkdfExpandLabel(CryptoHashTypeE hash, uint8_t* output, int32_t outputLength,
                              const uint8_t* secret, int32_t secretLength, const char* label,
                              const uint8_t* context, int32_t contextLength);
/* Derive-Secret over a transcript hash (null: the hash of the empty string). */
int32_t QuenbyDeriveSecret(CryptoHashTypeE hash, uint8_t* output, const uint8_t* secret, const char* label,
                           const uint8_t* transcriptHash);

/* ---- key material and record protection ---- */
typedef struct QuenbyDirectionT {
    union {
        CryptoAesT aes;
        CryptoGcmT gcm;
        CryptoChachaT chacha;
    } cipher;
    uint8_t macKey[QUENBY_SECRET_MAX];
    uint8_t iv[QUENBY_AEAD_IV_SIZE];
    uint64_t sequence;
    uint8_t on; /* protection switched on */
} QuenbyDirectionT;

typedef struct QuenbyKeysT {
    const QuenbyCipherSuiteT* suite;
    uint16_t version;
    uint8_t clientRandom[QUENBY_RANDOM_SIZE];
    uint8_t serverRandom[QUENBY_RANDOM_SIZE];
    uint8_t premaster[QUENBY_PREMASTER_MAX];
    int32_t premasterLength;
    uint8_t masterSecret[QUENBY_MASTER_SIZE];
    uint8_t keyBlock[QUENBY_KEYBLOCK_SIZE];
    uint8_t keyBlockReady;
    uint8_t psk[QUENBY_SECRET_MAX];
    int32_t pskLength;
    uint8_t earlySecret[QUENBY_SECRET_MAX];
    uint8_t handshakeSecret[QUENBY_SECRET_MAX];
    uint8_t mainSecret[QUENBY_SECRET_MAX];
    uint8_t clientHsTraffic[QUENBY_SECRET_MAX];
    uint8_t serverHsTraffic[QUENBY_SECRET_MAX];
    uint8_t clientApTraffic[QUENBY_SECRET_MAX];
    uint8_t serverApTraffic[QUENBY_SECRET_MAX];
    uint8_t resumptionSecret[QUENBY_SECRET_MAX];
    QuenbyDirectionT write;
    QuenbyDirectionT read;
} QuenbyKeysT;

/* Direction selectors for installing keys. */
#define QUENBY_DIR_WRITE (0)
#define QUENBY_DIR_READ (1)

/* TLS 1.0-1.2: master secret from the premaster, key block, keys of one direction. */
void QuenbyKeysMasterSecret(QuenbyKeysT* keys);
void QuenbyKeysKeyBlock(QuenbyKeysT* keys);
int32_t QuenbyKeysInstall(QuenbyKeysT* keys, int32_t direction);
/* TLS 1.0-1.2 verify data (12 bytes) over a transcript hash. */
void QuenbyKeysFinished(const QuenbyKeysT* keys, const char* label, const uint8_t* transcriptHash,
                        int32_t hashLength, uint8_t* output);

/* TLS 1.3: early secret (from keys->psk when pskLength > 0), handshake secrets over the transcript up to
   ServerHello (keys of both directions installed), application secrets, resumption secret. */
void QuenbyKeysEarly(QuenbyKeysT* keys);
int32_t QuenbyKeysHandshake(QuenbyKeysT* keys, const uint8_t* shared, int32_t sharedLength,
                            const uint8_t* transcriptHash);
int32_t QuenbyKeysApplication(QuenbyKeysT* keys, const uint8_t* transcriptHash);
void QuenbyKeysResumption(QuenbyKeysT* keys, const uint8_t* transcriptHash);
/* Finished verify data of TLS 1.3 from a traffic secret; returns the hash length. */
int32_t QuenbyKeysFinished13(CryptoHashTypeE hash, const uint8_t* trafficSecret,
                             const uint8_t* transcriptHash, uint8_t* output);
/* PSK of a ticket and the binder over the hash of the partial ClientHello. */
int32_t QuenbyKeysTicketPsk(CryptoHashTypeE hash, const uint8_t* resumptionSecret, const uint8_t* nonce,
                            int32_t nonceLength, uint8_t* output);
int32_t QuenbyKeysBinder(CryptoHashTypeE hash, const uint8_t* psk, int32_t pskLength,
                         const uint8_t* partialHash, uint8_t* output);

/* Bytes a sealed record needs in front of the plaintext (explicit nonce or IV). */
int32_t QuenbyRecordPrefix(const QuenbyKeysT* keys);
/* Most bytes sealing adds after the plaintext (type byte, MAC, padding, tag). */
#define QUENBY_RECORD_EXPANSION_MAX (1 + 64 + 16 + 16)
/* Seals in place: the plaintext sits at body + QuenbyRecordPrefix(); the header (5 bytes, length not yet
   set) supplies type and version. Returns the protected body length, -1 when it would not fit. */
int32_t QuenbyRecordSeal(QuenbyKeysT* keys, uint8_t* header, uint8_t* body, int32_t plainLength,
                         int32_t capacity);
/* Opens a record in place. Returns the plaintext length and sets *offset (plaintext start in body) and
   *type (the real content type); on failure a negative alert description (-20 bad_record_mac, -10
   unexpected_message). */
int32_t QuenbyRecordOpen(QuenbyKeysT* keys, const uint8_t* header, uint8_t* body, int32_t length,
                         int32_t* offset, uint8_t* type);

/* ---- signature encodings ---- */
/* DigestInfo of a hash identifier (MD5, SHA-1, SHA-256, SHA-384, SHA-512); bytes written, -1 otherwise. */
int32_t QuenbyDigestInfoEncode(CryptoHashTypeE hash, const uint8_t* digest, uint8_t* output, int32_t size);
/* PKCS #1 v1.5 type-1 block check: 0 when the block holds the DigestInfo of digest (hash given) or the
   36 raw bytes (CRYPTO_HASH_NONE) exactly up to its end; -1 otherwise. */
int32_t QuenbyPkcs1Verify(const uint8_t* block, int32_t blockLength, CryptoHashTypeE hash,
                          const uint8_t* digest, int32_t digestLength);
/* EMSA-PSS with MGF1 over the same hash; modBits the modulus bit length. Encode: 0 or -1. */
int32_t QuenbyPssEncode(CryptoHashTypeE hash, const uint8_t* digest, int32_t modBits, uint8_t* output,
                        int32_t outputLength);
/* Verify: 0 when the block matches; saltLength -1 accepts any salt up to 128 bytes. */
int32_t QuenbyPssVerify(CryptoHashTypeE hash, CryptoHashTypeE mgfHash, const uint8_t* digest,
                        const uint8_t* block, int32_t blockLength, int32_t modBits, int32_t saltLength);
/* ECDSA signature DER SEQUENCE { INTEGER r, INTEGER s }: decode into big-endian numbers (lengths set);
   0 or -1. Encode writes the DER and returns its length, -1 when it does not fit. */
int32_t QuenbyEcdsaSigDecode(const uint8_t* der, int32_t length, uint8_t* r, int32_t* rLength, uint8_t* s,
                             int32_t* sLength);
int32_t QuenbyEcdsaSigEncode(const uint8_t* r, int32_t rLength, const uint8_t* s, int32_t sLength,
                             uint8_t* output, int32_t outputSize);

#ifdef __cplusplus
}
#endif

#endif
