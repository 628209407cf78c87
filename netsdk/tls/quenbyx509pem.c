/* PEM armour, Base64 bodies and the client's private key. */
#include "netsdk/http/httputil.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/tls/quenbycert.h"
#include "netsdk/tls/quenbyx509.h"

typedef struct QuenbyPemRowT {
    const char* begin;
    const char* end;
    int32_t keyType;
} QuenbyPemRowT;

/* Tried in this order. */
static const QuenbyPemRowT QuenbyPemTable[] = {
    {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----", QUENBY_KEYTYPE_RSA},
    {"-----BEGIN X509 CERTIFICATE-----", "-----END X509 CERTIFICATE-----", QUENBY_KEYTYPE_RSA},
    {"-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", QUENBY_KEYTYPE_RSA},
    {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", QUENBY_KEYTYPE_RSASSA_PSS},
    {"-----BEGIN EC PRIVATE KEY-----", "-----END EC PRIVATE KEY-----", QUENBY_KEYTYPE_EC},
};

/* Offset of needle in data[from, length), -1 when absent. */
static int32_t QuenbyFind(const char* data, int32_t from, int32_t length, const char* needle) {
    int32_t count = NetLibStrnLen(needle, 64);
    for (int32_t at = from; at + count <= length; ++at) {
        int32_t k = 0;
        while (k < count && data[at + k] == needle[k]) {
            ++k;
        }
        if (k == count) {
            return at;
        }
    }
    return -1;
}

int32_t QuenbyFindPemBlock(const char* data, int32_t length, const char** body, int32_t* bodyLength,
                           int32_t* keyType) {
    if (data == NULL || length <= 0) {
        return -1;
    }
    for (size_t i = 0; i < sizeof(QuenbyPemTable) / sizeof(QuenbyPemTable[0]); ++i) {
        const QuenbyPemRowT* row = &QuenbyPemTable[i];
        int32_t begin = QuenbyFind(data, 0, length, row->begin);
        if (begin < 0) {
            continue;
        }
        int32_t start = begin + NetLibStrnLen(row->begin, 64);
        int32_t end = QuenbyFind(data, start, length, row->end);
        if (end < 0) {
            continue;
        }
        *body = data + start;
        *bodyLength = end - start;
        *keyType = row->keyType;
        return end + NetLibStrnLen(row->end, 64);
    }
    *body = data;
    *bodyLength = length;
    *keyType = QUENBY_KEYTYPE_RSA;
    return length;
}

int32_t QuenbyDecodePem(const char* data, int32_t length, uint8_t* output, int32_t outputSize,
                        int32_t* keyType) {
    const char* body;
    int32_t bodyLength;
    if (QuenbyFindPemBlock(data, length, &body, &bodyLength, keyType) < 0) {
        return -1;
    }
    int32_t size = Base64DecodedSize(bodyLength, body, NULL);
    if (size <= 0) {
        return -1;
    }
    if (size > outputSize) {
        return -2;
    }
    int32_t decoded = Base64DecodeBounded(body, bodyLength, output, outputSize);
    return decoded > 0 ? decoded : -1;
}

/* ---- the client's private key ---- */

#define QUENBY_RSA_KEY_NUMBERS (8)

static int32_t QuenbyReadKeyNumbers(const uint8_t* data, int32_t at, int32_t limit, QuenbyPrivateKeyT* key) {
    CryptoBlobT* numbers[QUENBY_RSA_KEY_NUMBERS] = {
        &key->modulus, &key->publicExponent, &key->privateExponent, &key->p, &key->q, &key->dP, &key->dQ,
        &key->qInv};
    for (int32_t i = 0; i < QUENBY_RSA_KEY_NUMBERS; ++i) {
        QuenbyDerT number;
        if (QuenbyDerExpect(data, at, limit, QUENBY_ASN_INTEGER, &number) != 0 || number.length < 1) {
            return QUENBY_KEYPARSE_MODULUS - i;
        }
        QuenbyDerUnsigned(data, &number, &numbers[i]->data, &numbers[i]->length);
        at = number.end;
    }
    return 0;
}

int32_t QuenbyParsePrivateKey(QuenbyPrivateKeyT* key, const char* data, int32_t length, uint8_t* work,
                              int32_t workSize) {
    if (key == NULL || work == NULL) {
        return QUENBY_KEYPARSE_DECODE;
    }
    NetLibMemClear(key, (int32_t)sizeof(*key));
    int32_t keyType = QUENBY_KEYTYPE_RSA;
    int32_t size = workSize < QUENBY_CERT_DECODED_MAX ? workSize : QUENBY_CERT_DECODED_MAX;
    int32_t count = QuenbyDecodePem(data, length, work, size, &keyType);
    if (count <= 0) {
        return QUENBY_KEYPARSE_DECODE;
    }
    QuenbyDerT seq, version, elem;
    if (QuenbyDerExpect(work, 0, count, QUENBY_ASN_SEQUENCE, &seq) != 0) {
        return QUENBY_KEYPARSE_SEQUENCE;
    }
    if (QuenbyDerExpect(work, seq.value, seq.end, QUENBY_ASN_INTEGER, &version) != 0) {
        return QUENBY_KEYPARSE_VERSION;
    }
    if (keyType == QUENBY_KEYTYPE_EC) {
        if (QuenbyDerExpect(work, version.end, seq.end, QUENBY_ASN_OCTET_STRING, &elem) != 0 ||
            elem.length < 1) {
            return QUENBY_KEYPARSE_EC_KEY;
        }
        key->keyType = QUENBY_KEYTYPE_EC;
        key->ecPrivate.data = work + elem.value;
        key->ecPrivate.length = elem.length;
        return 0;
    }
    key->keyType = QUENBY_KEYTYPE_RSA;
    int32_t at = version.end;
    int32_t limit = seq.end;
    if (at < limit && QuenbyDerRead(work, at, limit, &elem) == 0 && elem.tag == QUENBY_ASN_SEQUENCE) {
        /* PKCS #8 wrapper: algorithm, then the key in an OCTET STRING */
        QuenbyDerT oid, wrapped, inner, innerVersion;
        if (QuenbyDerExpect(work, elem.value, elem.end, QUENBY_ASN_OID, &oid) != 0) {
            return QUENBY_KEYPARSE_WRAPPER;
        }
        if (QuenbyOidLookup(work + oid.value, oid.length) != QUENBY_OID_RSASSA_PSS) {
            return QUENBY_KEYPARSE_WRAPPER_ALG;
        }
        if (QuenbyDerExpect(work, elem.end, limit, QUENBY_ASN_OCTET_STRING, &wrapped) != 0) {
            return QUENBY_KEYPARSE_WRAPPED;
        }
        if (QuenbyDerExpect(work, wrapped.value, wrapped.end, QUENBY_ASN_SEQUENCE, &inner) != 0) {
            return QUENBY_KEYPARSE_INNER_SEQUENCE;
        }
        if (QuenbyDerExpect(work, inner.value, inner.end, QUENBY_ASN_INTEGER, &innerVersion) != 0) {
            return QUENBY_KEYPARSE_INNER_VERSION;
        }
        at = innerVersion.end;
        limit = inner.end;
    }
    return QuenbyReadKeyNumbers(work, at, limit, key);
}
