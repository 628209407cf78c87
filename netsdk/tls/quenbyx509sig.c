/* Signature check of a certificate with a public key: RSA PKCS #1 v1.5 or PSS, ECDSA on P-256 / P-384. */
#include "netsdk/crypto/curves.h"
#include "netsdk/crypto/rsa.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/tls/quenbycert.h"
#include "netsdk/tls/quenbysuite.h"
#include "netsdk/tls/quenbyx509.h"

#define QUENBY_PSS_TRAILER (0xBC)
#define QUENBY_PSS_SALT_MAX (128)
#define QUENBY_PSS_PREFIX_ZEROS (8)

static int32_t QuenbyConstEqual(const uint8_t* a, const uint8_t* b, int32_t length) {
    uint8_t diff = 0;
    for (int32_t i = 0; i < length; ++i) {
        diff |= (uint8_t)(a[i] ^ b[i]);
    }
    return diff == 0;
}

/* PKCS #1 v1.5: the handshake's check, without its legacy hash-less form (a certificate names its hash). */
static int32_t QuenbyCheckPkcs1(const uint8_t* block, int32_t length, CryptoHashTypeE hashId,
                                const uint8_t* hash, int32_t hashLength) {
    if (hashId == CRYPTO_HASH_NONE) {
        return -1;
    }
    return QuenbyPkcs1Verify(block, length, hashId, hash, hashLength);
}

/* EMSA-PSS verification (RFC 8017, 9.1.2) of the recovered block against the TBS hash. */
static int32_t QuenbyCheckPss(const QuenbyCertT* cert, const uint8_t* block, int32_t length,
                              int32_t modulusBits) {
    const CryptoHashT* hash = CryptoHashGet(cert->hashId);
    CryptoHashTypeE mgfId = CRYPTO_HASH_NONE;
    switch (cert->pssMgfHash) {
    case QUENBY_OID_SHA1:
        mgfId = CRYPTO_HASH_SHA1;
        break;
    case QUENBY_OID_SHA256:
        mgfId = CRYPTO_HASH_SHA256;
        break;
    case QUENBY_OID_SHA384:
        mgfId = CRYPTO_HASH_SHA384;
        break;
    case QUENBY_OID_SHA512:
        mgfId = CRYPTO_HASH_SHA512;
        break;
    default:
        break;
    }
    const CryptoHashT* mgf = CryptoHashGet(mgfId);
    if (hash == NULL || mgf == NULL || cert->pssSaltLen < 0 || cert->pssSaltLen > QUENBY_PSS_SALT_MAX) {
        return -1;
    }
    int32_t emBits = modulusBits - 1;
    int32_t emLen = (emBits + 7) / 8;
    if (emLen < length) {
        if (block[0] != 0) {
            return -1;
        }
        ++block;
    }
    int32_t hLen = hash->hashSize;
    int32_t sLen = cert->pssSaltLen;
    if (cert->tbsHashLength != hLen || emLen < hLen + sLen + 2 || block[emLen - 1] != QUENBY_PSS_TRAILER) {
        return -1;
    }
    int32_t dbLen = emLen - hLen - 1;
    const uint8_t* h = block + dbLen;
    uint8_t topMask = (uint8_t)(0xFF >> (8 * emLen - emBits));
    if ((block[0] & (uint8_t)~topMask) != 0) {
        return -1;
    }
    uint8_t db[QUENBY_CERT_SIGNATURE_MAX];
    CryptoHashStateT state;
    uint8_t digest[CRYPTO_HASH_MAX_DIGEST_SIZE];
    for (int32_t done = 0, counter = 0; done < dbLen; ++counter) {
        uint8_t count[4] = {(uint8_t)(counter >> 24), (uint8_t)(counter >> 16), (uint8_t)(counter >> 8),
                            (uint8_t)counter};
        mgf->Init(&state, mgf->hashSize);
        mgf->Update(&state, h, hLen);
        mgf->Update(&state, count, 4);
        mgf->Final(&state, digest, mgf->hashSize);
        for (int32_t i = 0; i < mgf->hashSize && done < dbLen; ++i, ++done) {
            db[done] = (uint8_t)(block[done] ^ digest[i]);
        }
    }
    db[0] &= topMask;
    int32_t zeros = dbLen - sLen - 1;
    for (int32_t i = 0; i < zeros; ++i) {
        if (db[i] != 0) {
            return -1;
        }
    }
    if (db[zeros] != 0x01) {
        return -1;
    }
    static const uint8_t prefix[QUENBY_PSS_PREFIX_ZEROS] = {0};
    hash->Init(&state, hLen);
    hash->Update(&state, prefix, QUENBY_PSS_PREFIX_ZEROS);
    hash->Update(&state, cert->tbsHash, hLen);
    hash->Update(&state, db + dbLen - sLen, sLen);
    hash->Final(&state, digest, hLen);
    return QuenbyConstEqual(digest, h, hLen) ? 0 : -1;
}

static int32_t QuenbyVerifyRsa(const QuenbyCertT* cert, const uint8_t* modulus, int32_t modulusLength,
                               const uint8_t* exponent, int32_t exponentLength) {
    if (cert->signatureLength != modulusLength || modulusLength < 1) {
        return -1;
    }
    CryptoRsaT rsaState;
    CryptoRsaT* rsa = &rsaState;
    NetLibMemClear(rsa, (int32_t)sizeof(*rsa));
    int32_t result = -1;
    if (CryptoRsaInitPublic(rsa, modulus, modulusLength, exponent, exponentLength) == 0 &&
        CryptoRsaSetupRaw(rsa, cert->signature, cert->signatureLength) == 0) {
        int32_t rc;
        do {
            rc = CryptoRsaStep(rsa, 0);
        } while (rc > 0);
        if (rc == 0) {
            int32_t bits = modulusLength * 8;
            for (uint8_t top = modulus[0]; (top & 0x80) == 0 && bits > 0; top = (uint8_t)(top << 1)) {
                --bits;
            }
            if (cert->sigAlg == QUENBY_OID_RSASSA_PSS) {
                result = QuenbyCheckPss(cert, rsa->block, modulusLength, bits);
            } else {
                result = QuenbyCheckPkcs1(rsa->block, modulusLength, cert->hashId, cert->tbsHash,
                                          cert->tbsHashLength);
            }
        }
    }
    CryptoRsaRelease(rsa);
    return result;
}

#define QUENBY_ECDSA_INTEGER_MAX (128)

/* r and s from the DER SEQUENCE of two INTEGERs. */
static int32_t QuenbyReadEcdsaSignature(const QuenbyCertT* cert, CryptoNumT* sig) {
    QuenbyDerT seq, number;
    const uint8_t* data = cert->signature;
    if (QuenbyDerExpect(data, 0, cert->signatureLength, QUENBY_ASN_SEQUENCE, &seq) != 0) {
        return -1;
    }
    int32_t at = seq.value;
    for (int32_t i = 0; i < 2; ++i) {
        const uint8_t* bytes;
        int32_t count;
        if (QuenbyDerExpect(data, at, seq.end, QUENBY_ASN_INTEGER, &number) != 0 || number.length < 1) {
            return -1;
        }
        QuenbyDerUnsigned(data, &number, &bytes, &count);
        if (count > QUENBY_ECDSA_INTEGER_MAX || CryptoNumImport(&sig[i], bytes, count) < 0) {
            return -1;
        }
        at = number.end;
    }
    return 0;
}

static int32_t QuenbyVerifyEcdsa(const QuenbyCertT* cert, int32_t keyCurve, const uint8_t* point,
                                 int32_t pointLength) {
    int32_t curve = keyCurve == QUENBY_OID_P256   ? CRYPTO_CURVE_P256
                    : keyCurve == QUENBY_OID_P384 ? CRYPTO_CURVE_P384
                                                  : 0;
    const CryptoCurveDsaT* dsa = CryptoCurveDsaGet(curve);
    if (dsa == NULL) {
        return -1;
    }
    CryptoNumT sig[2];
    CryptoNistPointT key;
    if (QuenbyReadEcdsaSignature(cert, sig) != 0 || dsa->pointImport(&key, point, pointLength) != 0) {
        return -1;
    }
    CryptoNistDsaT dsaState;
    CryptoNistDsaT* state = &dsaState;
    NetLibMemClear(state, (int32_t)sizeof(*state));
    int32_t rc = -1;
    if (dsa->init(state, curve) == 0) {
        uint32_t usec = 0;
        do {
            rc = dsa->verify(state, &key, cert->tbsHash, cert->tbsHashLength, sig, &usec);
        } while (rc > 0);
    }
    CryptoNistReleaseDsa(state);
    return rc == 0 ? 0 : -1;
}

int32_t QuenbyVerifyCertSignature(const QuenbyCertT* cert, int32_t keyType, int32_t keyCurve,
                                  const uint8_t* key, int32_t keyLength, const uint8_t* exponent,
                                  int32_t exponentLength) {
    if (cert == NULL || key == NULL || keyLength <= 0) {
        return -1;
    }
    int32_t ecdsaSig = cert->sigAlg == QUENBY_OID_ECDSA_SHA256 || cert->sigAlg == QUENBY_OID_ECDSA_SHA384;
    if (keyType == QUENBY_KEYTYPE_EC) {
        return ecdsaSig ? QuenbyVerifyEcdsa(cert, keyCurve, key, keyLength) : -1;
    }
    if (keyType == QUENBY_KEYTYPE_RSA || keyType == QUENBY_KEYTYPE_RSASSA_PSS) {
        return ecdsaSig ? -1 : QuenbyVerifyRsa(cert, key, keyLength, exponent, exponentLength);
    }
    return -1;
}
