/* The CA list, chain verification, host-name matching, the validation cache and the server's
   Certificate message. */
#include "netsdk/tls/quenbycert.h"

#include <stddef.h>

#include "netsdk/crypto/hash.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/tls/quenbyx509.h"

/* ---- names ---- */

static int32_t QuenbyFieldEqual(const char* a, const char* b, int32_t size) {
    for (int32_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) {
            return 0;
        }
        if (a[i] == '\0') {
            return 1;
        }
    }
    return 1;
}

int32_t QuenbyIdentEqual(const QuenbyIdentT* a, const QuenbyIdentT* b, int32_t withUnit) {
    return QuenbyFieldEqual(a->country, b->country, QUENBY_IDENT_FIELD_SIZE) &&
           QuenbyFieldEqual(a->state, b->state, QUENBY_IDENT_FIELD_SIZE) &&
           QuenbyFieldEqual(a->city, b->city, QUENBY_IDENT_FIELD_SIZE) &&
           QuenbyFieldEqual(a->org, b->org, QUENBY_IDENT_FIELD_SIZE) &&
           QuenbyFieldEqual(a->common, b->common, QUENBY_IDENT_COMMON_SIZE) &&
           (!withUnit || QuenbyFieldEqual(a->unit, b->unit, QUENBY_IDENT_UNIT_SIZE));
}

static int32_t QuenbyFoldAscii(int32_t c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

/* A wildcard is allowed once, in the leftmost label, and never for a public suffix: at least two
   labels must follow the label that holds it ("*.com" matches nothing). */
static int32_t QuenbyWildcardAllowed(const char* pattern) {
    const char* star = NULL;
    const char* firstDot = NULL;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '*') {
            if (star != NULL) {
                return 0;
            }
            star = p;
        } else if (*p == '.' && firstDot == NULL) {
            firstDot = p;
        }
    }
    if (star == NULL) {
        return 1;
    }
    if (firstDot == NULL || star > firstDot) {
        return 0;
    }
    /* the rest needs two non-empty labels */
    const char* rest = firstDot + 1;
    int32_t labels = 0;
    int32_t labelLength = 0;
    for (const char* p = rest;; ++p) {
        if (*p == '.' || *p == '\0') {
            if (labelLength == 0) {
                return 0;
            }
            ++labels;
            labelLength = 0;
            if (*p == '\0') {
                break;
            }
        } else {
            ++labelLength;
        }
    }
    return labels >= 2;
}

static int32_t QuenbyMatchPattern(const char* host, const char* pattern) {
    for (;; ++host, ++pattern) {
        if (*pattern == '*') {
            /* one or more characters other than '.', tried at every length */
            for (int32_t n = 1; host[n - 1] != '\0' && host[n - 1] != '.'; ++n) {
                if (QuenbyMatchPattern(host + n, pattern + 1) == 0) {
                    return 0;
                }
            }
            return 1;
        }
        int32_t h = QuenbyFoldAscii((unsigned char)*host);
        int32_t p = QuenbyFoldAscii((unsigned char)*pattern);
        if (h != p) {
            return 1;
        }
        if (h == 0) {
            return 0;
        }
    }
}

int32_t QuenbyMatchHostName(const char* host, const char* pattern) {
    if (host == NULL || pattern == NULL || host[0] == '\0' || pattern[0] == '\0' ||
        !QuenbyWildcardAllowed(pattern)) {
        return 1;
    }
    return QuenbyMatchPattern(host, pattern);
}

#define QUENBY_SAN_SKIP_MAX (32)

int32_t QuenbyMatchSubjectAltName(const char* host, const uint8_t* value, int32_t length) {
    QuenbyDerT names, entry;
    if (value == NULL || QuenbyDerExpect(value, 0, length, QUENBY_ASN_SEQUENCE, &names) != 0) {
        return 0;
    }
    for (int32_t at = names.value; at < names.end; at = entry.end) {
        if (QuenbyDerRead(value, at, names.end, &entry) != 0) {
            return 0;
        }
        if (entry.tag != QUENBY_ASN_DNS_NAME) {
            continue;
        }
        int32_t from = entry.value;
        while (from < entry.end && value[from] >= 1 && value[from] <= QUENBY_SAN_SKIP_MAX) {
            ++from;
        }
        char name[QUENBY_CERT_HOST_MAX + 1];
        int32_t count = 0;
        int32_t embeddedZero = 0;
        for (int32_t i = from; i < entry.end && count < QUENBY_CERT_HOST_MAX; ++i) {
            embeddedZero |= value[i] == 0;
            name[count++] = (char)value[i];
        }
        name[count] = '\0';
        /* a name with a zero byte inside would match only its part before the zero */
        if (!embeddedZero && QuenbyMatchHostName(host, name) == 0) {
            return 1;
        }
    }
    return 0;
}

int32_t QuenbyMatchCertHost(const QuenbyCertT* cert, const uint8_t* certData, int32_t certLength,
                            const char* host) {
    if (cert == NULL || host == NULL) {
        return 0;
    }
    if (cert->subjectAltLength > 0) {
        /* RFC 6125: with a subjectAltName the common name is not consulted */
        if (certData == NULL || cert->subjectAltOffset < 0 || cert->subjectAltOffset > certLength ||
            cert->subjectAltLength > certLength - cert->subjectAltOffset) {
            return 0;
        }
        return QuenbyMatchSubjectAltName(host, certData + cert->subjectAltOffset, cert->subjectAltLength);
    }
    return QuenbyMatchHostName(host, cert->subject.common) == 0;
}

/* ---- signature-algorithm names ---- */

typedef struct QuenbySigNameT {
    int32_t sigAlg;
    const char* name;
} QuenbySigNameT;

static const QuenbySigNameT QuenbySigNames[] = {
    {QUENBY_OID_MD5_RSA, "md5WithRSAEncryption"},       {QUENBY_OID_SHA1_RSA, "sha1WithRSAEncryption"},
    {QUENBY_OID_SHA256_RSA, "sha256WithRSAEncryption"}, {QUENBY_OID_SHA384_RSA, "sha384WithRSAEncryption"},
    {QUENBY_OID_SHA512_RSA, "sha512WithRSAEncryption"}, {QUENBY_OID_ECDSA_SHA256, "ecdsa-with-SHA256"},
    {QUENBY_OID_ECDSA_SHA384, "ecdsa-with-SHA384"},     {QUENBY_OID_ECDSA_SHA512, "ecdsa-with-SHA512"},
};

const char* QuenbyCertSigAlgName(int32_t sigAlg) {
    for (size_t i = 0; i < sizeof(QuenbySigNames) / sizeof(QuenbySigNames[0]); ++i) {
        if (QuenbySigNames[i].sigAlg == sigAlg) {
            return QuenbySigNames[i].name;
        }
    }
    return "";
}

/* ---- validation cache ---- */

int32_t QuenbyCertCacheLookup(QuenbyCertCacheT* cache, int32_t length, const uint8_t* hash, uint32_t tick) {
    if (cache == NULL || hash == NULL) {
        return 0;
    }
    for (int32_t i = 0; i < QUENBY_CERT_CACHE_ENTRIES; ++i) {
        QuenbyCertCacheEntryT* entry = &cache->entries[i];
        if (entry->tick == 0) {
            continue;
        }
        if ((uint32_t)(tick - entry->tick) > QUENBY_CERT_CACHE_LIFETIME_MS) {
            NetLibMemClear(entry, (int32_t)sizeof(*entry));
            continue;
        }
        if (entry->length != length) {
            continue;
        }
        int32_t same = 1;
        for (int32_t k = 0; k < QUENBY_CERT_CACHE_HASH_SIZE && same; ++k) {
            same = entry->hash[k] == hash[k];
        }
        if (same) {
            return 1;
        }
    }
    return 0;
}

void QuenbyCertCacheStore(QuenbyCertCacheT* cache, int32_t length, const uint8_t* hash, uint32_t tick) {
    if (cache == NULL || hash == NULL) {
        return;
    }
    QuenbyCertCacheEntryT* slot = NULL;
    for (int32_t i = 0; i < QUENBY_CERT_CACHE_ENTRIES && slot == NULL; ++i) {
        if (cache->entries[i].tick == 0) {
            slot = &cache->entries[i];
        }
    }
    for (int32_t i = 0; i < QUENBY_CERT_CACHE_ENTRIES && slot == NULL; ++i) {
        /* all taken: the oldest goes */
        QuenbyCertCacheEntryT* oldest = &cache->entries[0];
        for (int32_t k = 1; k < QUENBY_CERT_CACHE_ENTRIES; ++k) {
            if ((uint32_t)(tick - cache->entries[k].tick) > (uint32_t)(tick - oldest->tick)) {
                oldest = &cache->entries[k];
            }
        }
        slot = oldest;
    }
    slot->tick = tick != 0 ? tick : 1; /* 0 marks an empty entry */
    slot->length = length;
    NetLibMemCopy(slot->hash, hash, QUENBY_CERT_CACHE_HASH_SIZE);
}

/* ---- the server's Certificate message ---- */

#define QUENBY_CERTMSG_LENGTH_BYTES (3)
#define QUENBY_CERTMSG_EXT_LENGTH_BYTES (2)

static int32_t QuenbyRead24(const uint8_t* data) {
    return ((int32_t)data[0] << 16) | ((int32_t)data[1] << 8) | (int32_t)data[2];
}

static int32_t QuenbyCertMsgFail(QuenbyCertMsgT* msg, int32_t alert, int32_t state) {
    msg->alert = alert;
    return state;
}

/* The certificates of one message and what path building has learnt about them. */
typedef struct QuenbyChainT {
    int32_t count;
    uint8_t outOfValidity[QUENBY_CHAIN_CERTS_MAX];
    uint8_t onPath[QUENBY_CHAIN_CERTS_MAX];
    /* issued[child][parent]: 0 not checked yet, 1 the parent's key verifies the child, -1 it does not */
    int8_t issued[QUENBY_CHAIN_CERTS_MAX][QUENBY_CHAIN_CERTS_MAX];
    int32_t work;
    /* outcome: 1 a path with every certificate in its dates, 2 only paths with one outside them */
    int32_t trusted;
    int32_t refusal; /* a CA of the list refused to vouch (QUENBY_VERIFY_MAKERS_DOMAIN, _FETCH_HOST) */
    int32_t missingPosition; /* of the farthest certificate no CA vouched for, -1 none */
    QuenbyCertRecordT missing;
    QuenbyCertT certs[QUENBY_CHAIN_CERTS_MAX]; /* [0] is the leaf; last, left uncleared */
} QuenbyChainT;

/* 1 when certificate parent may issue child, which stands at position - 1 of the path. */
static int32_t QuenbyChainIssues(QuenbyChainT* chain, int32_t child, int32_t parent, int32_t position) {
    const QuenbyCertT* prev = &chain->certs[child];
    const QuenbyCertT* cert = &chain->certs[parent];
    if (!QuenbyIdentEqual(&cert->subject, &prev->issuer, prev->isCA) ||
        (cert->keyLength != prev->signatureLength && cert->keyType != QUENBY_KEYTYPE_EC) || !cert->isCA ||
        (cert->pathLimit != 0 && cert->pathLimit < position) || (cert->ekuPresent && !cert->ekuServerAuth)) {
        return 0;
    }
    if (chain->issued[child][parent] == 0) {
        if (chain->work >= QUENBY_CHAIN_WORK_MAX) {
            return 0;
        }
        ++chain->work;
        chain->issued[child][parent] =
            QuenbyVerifyCertSignature(prev, cert->keyType, cert->keyCurve, cert->key, cert->keyLength,
                                      cert->exponent, cert->exponentLength) == 0
                ? 1
                : -1;
    }
    return chain->issued[child][parent] > 0;
}

/* Depth-first from node at position (0 = the leaf): a CA of the list may vouch for it, else each
   certificate of the message that may have issued it is tried in turn. Returns 1 to stop: a path fully
   in its dates was found, or the work budget is spent. */
static int32_t QuenbyChainSearch(QuenbyChainT* chain, int32_t node, int32_t position, int32_t pathOutside) {
    if (chain->work >= QUENBY_CHAIN_WORK_MAX) {
        return 1;
    }
    ++chain->work;
    pathOutside |= chain->outOfValidity[node];
    QuenbyCertRecordT record;
    NetLibMemClear(&record, (int32_t)sizeof(record));
    int32_t result = QuenbyVerifyCertificateAt(&record, &chain->certs[node], 0, position, &chain->work);
    if (result == QUENBY_VERIFY_OK) {
        if (!pathOutside) {
            chain->trusted = 1;
            return 1;
        }
        chain->trusted = 2; /* go on looking for a path in its dates */
    } else if (result != QUENBY_VERIFY_NO_CA) {
        chain->refusal = chain->refusal != 0 ? chain->refusal : result;
    } else if (record.set && position > chain->missingPosition) {
        chain->missing = record;
        chain->missingPosition = position;
    }
    if (position >= QUENBY_CHAIN_DEPTH_MAX) {
        return 0;
    }
    chain->onPath[node] = 1;
    int32_t stop = 0;
    /* certificates in their dates first */
    for (int32_t outside = 0; outside <= 1 && !stop; ++outside) {
        for (int32_t next = 1; next < chain->count && !stop; ++next) {
            if (chain->onPath[next] || chain->outOfValidity[next] != outside ||
                !QuenbyChainIssues(chain, node, next, position + 1)) {
                continue;
            }
            stop = QuenbyChainSearch(chain, next, position + 1, pathOutside);
        }
    }
    chain->onPath[node] = 0;
    return stop;
}

/* A server key the module takes: RSA of at least 2048 bits, EC on a curve it offers. */
static int32_t QuenbyServerKeyAcceptable(const QuenbyCertT* cert) {
    if (cert->keyType == QUENBY_KEYTYPE_EC) {
        return cert->keyCurve == QUENBY_OID_P256 || cert->keyCurve == QUENBY_OID_P384;
    }
    int32_t at = 0;
    while (at < cert->keyLength && cert->key[at] == 0) {
        ++at;
    }
    if (at == cert->keyLength) {
        return 0;
    }
    int32_t bits = (cert->keyLength - at - 1) * 8;
    for (uint32_t top = cert->key[at]; top != 0; top >>= 1) {
        ++bits;
    }
    return bits >= QUENBY_SERVER_RSA_BITS_MIN;
}

static int32_t QuenbyRecvCertificateWith(QuenbyCertMsgT* msg, const uint8_t* data, int32_t length,
                                         QuenbyChainT* chain) {
    int32_t at = 0;
    if (msg->tls13) {
        if (length < 1 || length - 1 < data[0]) {
            return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
        }
        at = 1 + data[0];
    }
    if (length - at < QUENBY_CERTMSG_LENGTH_BYTES) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
    }
    int32_t listLength = QuenbyRead24(data + at);
    at += QUENBY_CERTMSG_LENGTH_BYTES;
    if (listLength <= QUENBY_CERTMSG_LENGTH_BYTES) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_HANDSHAKE_FAILURE, QUENBY_CERTMSG_FAIL_NO_CERT);
    }
    if (length - at != listLength) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
    }
    const uint8_t* list = data + at;

    /* The entries: the leaf must parse; a later certificate that does not (an algorithm outside the
       table, say) is left out of path building, as are those past the first QUENBY_CHAIN_CERTS_MAX. */
    chain->count = 0;
    for (int32_t pos = 0, index = 0; pos < listLength; ++index) {
        if (listLength - pos < QUENBY_CERTMSG_LENGTH_BYTES) {
            return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
        }
        int32_t certLength = QuenbyRead24(list + pos);
        pos += QUENBY_CERTMSG_LENGTH_BYTES;
        const uint8_t* der = list + pos;
        if (listLength - pos < certLength) {
            return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
        }
        pos += certLength;
        if (msg->tls13) {
            if (listLength - pos < QUENBY_CERTMSG_EXT_LENGTH_BYTES) {
                return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE,
                                         QUENBY_CERTMSG_FAIL_BAD_CERT);
            }
            int32_t extLength = ((int32_t)list[pos] << 8) | list[pos + 1];
            pos += QUENBY_CERTMSG_EXT_LENGTH_BYTES;
            if (listLength - pos < extLength) {
                return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE,
                                         QUENBY_CERTMSG_FAIL_BAD_CERT);
            }
            pos += extLength;
        }
        if (chain->count >= QUENBY_CHAIN_CERTS_MAX) {
            continue;
        }
        QuenbyCertT* cert = &chain->certs[chain->count];
        if (QuenbyParseCertificate(cert, der, certLength) != 0) {
            if (index == 0) {
                return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE,
                                         QUENBY_CERTMSG_FAIL_BAD_CERT);
            }
            continue;
        }
        chain->outOfValidity[chain->count] =
            msg->now != 0 && (msg->now < cert->notBeforeTime || msg->now > cert->notAfterTime);
        if (index == 0 && !QuenbyMatchCertHost(cert, der, certLength, msg->hostName)) {
            if (msg->record != NULL && !msg->record->set) {
                msg->record->info.ident = cert->subject;
                msg->record->info.keySize = cert->signatureLength;
                msg->record->set = 1;
            }
            return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_CERTIFICATE_UNKNOWN, QUENBY_CERTMSG_FAIL_HOST);
        }
        ++chain->count;
    }
    const QuenbyCertT* leaf = &chain->certs[0];
    if (!QuenbyServerKeyAcceptable(leaf)) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
    }
    if (leaf->ekuPresent && !leaf->ekuServerAuth) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_UNSUPPORTED_CERTIFICATE,
                                 QUENBY_CERTMSG_FAIL_UNTRUSTED);
    }
    if (msg->serverCert != NULL) {
        *msg->serverCert = *leaf;
    }

    uint8_t listHash[QUENBY_CERT_CACHE_HASH_SIZE];
    const CryptoHashT* sha1 = CryptoHashGet(CRYPTO_HASH_SHA1);
    CryptoHashStateT hashState;
    sha1->Init(&hashState, sha1->hashSize);
    sha1->Update(&hashState, list, listLength);
    sha1->Final(&hashState, listHash, QUENBY_CERT_CACHE_HASH_SIZE);
    int32_t cached = 0;
    if (msg->cache != NULL) {
        if (msg->cacheCrit != NULL) {
            NetLibCritEnter(*msg->cacheCrit);
        }
        cached = QuenbyCertCacheLookup(msg->cache, listLength, listHash, msg->tick);
        if (msg->cacheCrit != NULL) {
            NetLibCritLeave(*msg->cacheCrit);
        }
    }

    if (cached) {
        chain->trusted = chain->outOfValidity[0] ? 2 : 1;
    } else {
        if (msg->record != NULL) {
            msg->record->set = 0;
        }
        (void)QuenbyChainSearch(chain, 0, 0, 0);
    }
    msg->work = chain->work;
    msg->verifyResult = chain->trusted != 0   ? QUENBY_VERIFY_OK
                        : chain->refusal != 0 ? chain->refusal
                                              : QUENBY_VERIFY_NO_CA;

    if (chain->trusted != 0) {
        if (chain->trusted != 1) {
            msg->outOfValidity = 1;
            return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_CERTIFICATE_EXPIRED, QUENBY_CERTMSG_FAIL_EXPIRED);
        }
        if (!cached && msg->cache != NULL) {
            if (msg->cacheCrit != NULL) {
                NetLibCritEnter(*msg->cacheCrit);
            }
            QuenbyCertCacheStore(msg->cache, listLength, listHash, msg->tick);
            if (msg->cacheCrit != NULL) {
                NetLibCritLeave(*msg->cacheCrit);
            }
        }
        return QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE;
    }
    /* a CA of the list refused to vouch: fetching another CA does not change that */
    if (chain->refusal != 0 || chain->missingPosition < 0 || msg->record == NULL) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_UNKNOWN_CA, QUENBY_CERTMSG_FAIL_UNTRUSTED);
    }
    *msg->record = chain->missing;
    /* the caller may fetch the missing CA; when it cannot, this alert and 4107 stand */
    msg->alert = QUENBY_CERT_ALERT_UNKNOWN_CA;
    return QUENBY_CERTMSG_STATE_FETCHING_CA;
}

int32_t QuenbyRecvCertificate(QuenbyCertMsgT* msg, const uint8_t* data, int32_t length) {
    if (msg == NULL) {
        return QUENBY_CERTMSG_FAIL_BAD_CERT;
    }
    msg->alert = QUENBY_CERT_ALERT_NONE;
    msg->verifyResult = QUENBY_VERIFY_NO_CA;
    msg->outOfValidity = 0;
    msg->work = 0;
    if (data == NULL || length < 0) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
    }
    /* on the stack: certificates are parsed into fixed records without allocation */
    QuenbyChainT chain;
    NetLibMemClear(&chain, (int32_t)offsetof(QuenbyChainT, certs));
    chain.missingPosition = -1;
    return QuenbyRecvCertificateWith(msg, data, length, &chain);
}
