/* The CA list (built-in records, then CA certificates added at run time) and verification against it. */
#include "netsdk/http/httputil.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/platform/netlibtime.h"
#include "netsdk/tls/quenbycert.h"
#include "netsdk/tls/quenbyx509.h"

/* The embedded PEM text of the built-in CA certificates (generated at build time). */
extern const char QuenbyCACertData[];
extern const int32_t QuenbyCACertDataLength;

#define QUENBY_BUILTIN_MAX (16)
#define QUENBY_MAKERS_PATTERNS_SIZE (512)
#define QUENBY_FETCH_HOST_SIZE (256)
/* A line before a block of the data file that gives the record's flags: "Quenby-CA-Flags: 3". */
#define QUENBY_FLAGS_MARKER "Quenby-CA-Flags:"

#define QUENBY_ONCE_NONE (0)
#define QUENBY_ONCE_RUNNING (1)
#define QUENBY_ONCE_DONE (2)

static QuenbyCACertT QuenbyBuiltinPool[QUENBY_BUILTIN_MAX];
static int32_t QuenbyBuiltinCount;
static int32_t QuenbyBuiltinState;
/* Readers walk the list without a lock: a record is complete before the pointer to it is published
   (release store, acquire load), and records are only freed at shutdown. */
static QuenbyCACertT* QuenbyCAHead;
static QuenbyCACertT* QuenbyCATail;
/* Serialises writers (CA additions and shutdown). */
static int32_t QuenbyCAWriteLock;

/* The makers' deployment settings, read and written whole under QuenbySettingsLock: connections on
   several threads judge chains while the owner may set them. */
typedef struct QuenbyMakersSettingsT {
    char patterns[QUENBY_MAKERS_PATTERNS_SIZE];
    char fetchHost[QUENBY_FETCH_HOST_SIZE];
} QuenbyMakersSettingsT;

typedef struct NETLIB_CAPABILITY("mutex") QuenbySpinT {
    int32_t held;
} QuenbySpinT;

static QuenbySpinT QuenbySettingsLock;
static QuenbyMakersSettingsT QuenbyMakersSettings NETLIB_GUARDED_BY(QuenbySettingsLock);
/* Counts the changes of what a verdict rests on (the CA list and the makers' settings): bumped after
   each change is complete, so a reader that sees a count also sees every change before it. */
static uint64_t QuenbyTrustCount;

static void QuenbyBuiltinsReady(void);

static void QuenbySpinLock(int32_t* lock) {
    while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) {
        NetLibSleep(0);
    }
}

static void QuenbySpinUnlock(int32_t* lock) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

static void QuenbyWriteLock(void) {
    QuenbySpinLock(&QuenbyCAWriteLock);
}

static void QuenbyWriteUnlock(void) {
    QuenbySpinUnlock(&QuenbyCAWriteLock);
}

static void QuenbySettingsEnter(void) NETLIB_ACQUIRE(QuenbySettingsLock) NETLIB_NO_THREAD_SAFETY_ANALYSIS {
    QuenbySpinLock(&QuenbySettingsLock.held);
}

static void QuenbySettingsLeave(void) NETLIB_RELEASE(QuenbySettingsLock) NETLIB_NO_THREAD_SAFETY_ANALYSIS {
    QuenbySpinUnlock(&QuenbySettingsLock.held);
}

static void QuenbyTrustChanged(void) {
    (void)__atomic_add_fetch(&QuenbyTrustCount, 1, __ATOMIC_RELEASE);
}

uint64_t QuenbyTrustGeneration(void) {
    QuenbyBuiltinsReady();
    return __atomic_load_n(&QuenbyTrustCount, __ATOMIC_ACQUIRE);
}

/* Appends a complete record (writer lock held). */
static void QuenbyCAPublish(QuenbyCACertT* record) {
    record->next = NULL;
    if (QuenbyCATail == NULL) {
        __atomic_store_n(&QuenbyCAHead, record, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&QuenbyCATail->next, record, __ATOMIC_RELEASE);
    }
    QuenbyCATail = record;
    QuenbyTrustChanged();
}

/* Fills a record from a parsed certificate and its bytes: 0, or -1 when its name constraints do not fit
   the record. */
static int32_t QuenbyCAFill(QuenbyCACertT* record, const QuenbyCertT* cert, const uint8_t* der,
                            uint32_t flags) {
    NetLibMemClear(record, (int32_t)sizeof(*record));
    record->subject = cert->subject;
    record->flags = flags;
    record->keyType = cert->keyType;
    record->keyCurve = cert->keyCurve;
    record->keyLength = cert->keyLength;
    NetLibMemCopy(record->key, cert->key, cert->keyLength);
    record->exponentLength = cert->exponentLength;
    NetLibMemCopy(record->exponent, cert->exponent, cert->exponentLength);
    record->pathLimit = cert->isCA ? cert->pathLimit : 0;
    record->notBeforeTime = cert->notBeforeTime;
    record->notAfterTime = cert->notAfterTime;
    if (cert->nameConstraintsLength > QUENBY_CA_CONSTRAINTS_MAX) {
        return -1;
    }
    NetLibMemCopy(record->nameConstraints, der + cert->nameConstraintsOffset, cert->nameConstraintsLength);
    record->nameConstraintsLength = cert->nameConstraintsLength;
    return 0;
}

/* The flags named on the last marker line of text[0, length). */
static uint32_t QuenbyReadFlags(const char* text, int32_t length) {
    int32_t markerLength = NetLibStrnLen(QUENBY_FLAGS_MARKER, 32);
    uint32_t flags = 0;
    for (int32_t at = 0; at + markerLength <= length; ++at) {
        if (NetLibStrnicmp(text + at, QUENBY_FLAGS_MARKER, markerLength) != 0) {
            continue;
        }
        flags = 0;
        at += markerLength;
        while (at < length && text[at] == ' ') {
            ++at;
        }
        while (at < length && text[at] >= '0' && text[at] <= '9' && flags < 0xFFFFu) {
            flags = flags * 10u + (uint32_t)(text[at] - '0');
            ++at;
        }
    }
    return flags;
}

/* Adds the PEM blocks of trusted text (with their flags lines) without verifying them: to the pool
   when one is given, else as allocated records. Writer lock held. Returns the number added. */
static int32_t QuenbyCALoadText(const char* text, int32_t left, QuenbyCACertT* pool, int32_t poolSize,
                                int32_t* poolUsed) {
    static uint8_t der[QUENBY_CERT_DECODED_MAX];
    static QuenbyCertT cert;
    int32_t added = 0;
    while (left > 0) {
        const char* body;
        int32_t bodyLength, keyType;
        int32_t used = QuenbyFindPemBlock(text, left, &body, &bodyLength, &keyType);
        if (used <= 0 || body == text) {
            break; /* no further block */
        }
        uint32_t flags = QuenbyReadFlags(text, (int32_t)(body - text));
        int32_t count = QuenbyDecodePem(body, bodyLength, der, (int32_t)sizeof(der), &keyType);
        /* a weak key is trusted from no source */
        if (count > 0 && QuenbyParseCertificate(&cert, der, count) == 0 &&
            QuenbyKeyAcceptable(cert.keyType, cert.keyCurve, cert.key, cert.keyLength) &&
            cert.nameConstraintsLength <= QUENBY_CA_CONSTRAINTS_MAX) {
            QuenbyCACertT* record = NULL;
            if (pool != NULL) {
                record = *poolUsed < poolSize ? &pool[(*poolUsed)++] : NULL;
                if (record != NULL) {
                    (void)QuenbyCAFill(record, &cert, der, flags);
                }
            } else {
                uint32_t groupId;
                void* groupData;
                NetLibMemGroupQuery(&groupId, &groupData);
                record = (QuenbyCACertT*)NetLibMemAlloc((int32_t)sizeof(QuenbyCACertT), NETLIB_MEMTAG_TLS,
                                                        groupId, groupData);
                if (record != NULL) {
                    (void)QuenbyCAFill(record, &cert, der, flags);
                    record->memGroupId = groupId;
                    record->memGroupData = groupData;
                }
            }
            if (record == NULL) {
                break;
            }
            QuenbyCAPublish(record);
            ++added;
        }
        text += used;
        left -= used;
    }
    return added;
}

static void QuenbyLoadBuiltins(void) {
    QuenbyCALoadText(QuenbyCACertData, QuenbyCACertDataLength, QuenbyBuiltinPool, QUENBY_BUILTIN_MAX,
                     &QuenbyBuiltinCount);
}

int32_t QuenbyCACertAddTrusted(const char* text, int32_t length) {
    if (text == NULL || length <= 0) {
        return 0;
    }
    QuenbyBuiltinsReady();
    QuenbyWriteLock();
    int32_t added = QuenbyCALoadText(text, length, NULL, 0, NULL);
    QuenbyWriteUnlock();
    return added;
}

/* The built-in records exist before any reader or writer uses the list. */
static void QuenbyBuiltinsReady(void) {
    if (__atomic_load_n(&QuenbyBuiltinState, __ATOMIC_ACQUIRE) == QUENBY_ONCE_DONE) {
        return;
    }
    int32_t expected = QUENBY_ONCE_NONE;
    if (__atomic_compare_exchange_n(&QuenbyBuiltinState, &expected, QUENBY_ONCE_RUNNING, 0, __ATOMIC_ACQUIRE,
                                    __ATOMIC_ACQUIRE)) {
        QuenbyWriteLock();
        QuenbyLoadBuiltins();
        QuenbyWriteUnlock();
        __atomic_store_n(&QuenbyBuiltinState, QUENBY_ONCE_DONE, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&QuenbyBuiltinState, __ATOMIC_ACQUIRE) != QUENBY_ONCE_DONE) {
        NetLibSleep(0);
    }
}

const QuenbyCACertT* QuenbyCACertFirst(void) {
    QuenbyBuiltinsReady();
    return __atomic_load_n(&QuenbyCAHead, __ATOMIC_ACQUIRE);
}

const QuenbyCACertT* QuenbyCACertNext(const QuenbyCACertT* record) {
    return record == NULL ? NULL : __atomic_load_n(&record->next, __ATOMIC_ACQUIRE);
}

void QuenbyCACertShutdown(void) {
    QuenbyBuiltinsReady();
    QuenbyWriteLock();
    QuenbyCACertT* lastBuiltin = QuenbyBuiltinCount > 0 ? &QuenbyBuiltinPool[QuenbyBuiltinCount - 1] : NULL;
    QuenbyCACertT* added = lastBuiltin != NULL ? lastBuiltin->next : QuenbyCAHead;
    if (lastBuiltin != NULL) {
        __atomic_store_n(&lastBuiltin->next, NULL, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&QuenbyCAHead, NULL, __ATOMIC_RELEASE);
    }
    QuenbyCATail = lastBuiltin;
    QuenbyTrustChanged();
    while (added != NULL) {
        QuenbyCACertT* next = added->next;
        NetLibMemFree(added, NETLIB_MEMTAG_TLS, added->memGroupId, added->memGroupData);
        added = next;
    }
    QuenbyWriteUnlock();
}

void QuenbyCertSetMakersConfig(const char* domainPatterns, const char* fetchHost) {
    QuenbySettingsEnter();
    if (domainPatterns != NULL) {
        NetLibStrnzcpy(QuenbyMakersSettings.patterns, domainPatterns,
                       (int32_t)sizeof(QuenbyMakersSettings.patterns));
    }
    if (fetchHost != NULL) {
        NetLibStrnzcpy(QuenbyMakersSettings.fetchHost, fetchHost,
                       (int32_t)sizeof(QuenbyMakersSettings.fetchHost));
    }
    QuenbyTrustChanged();
    QuenbySettingsLeave();
}

/* 1 when the name matches one of the makers' comma-separated service domain patterns. A "*" of a
   pattern matches any run of characters, and a "*" of the name only as part of such a run, so every host
   a wildcard name can match lies within the pattern too. */
static int32_t QuenbyMakersDomain(const char* patterns, const char* name) {
    const char* p = patterns;
    while (*p != '\0') {
        char pattern[QUENBY_MAKERS_PATTERNS_SIZE];
        int32_t count = 0;
        while (*p == ' ') {
            ++p;
        }
        while (*p != '\0' && *p != ',' && count < (int32_t)sizeof(pattern) - 1) {
            pattern[count++] = *p++;
        }
        pattern[count] = '\0';
        if (*p == ',') {
            ++p;
        }
        if (count > 0 && NetLibStricmpWild(name, pattern) == 0) {
            return 1;
        }
    }
    return 0;
}

int32_t QuenbyCARulesAllow(uint32_t flags, const QuenbyCertT* leaf, const uint8_t* leafData,
                           int32_t leafLength) {
    QuenbyMakersSettingsT settings;
    QuenbySettingsEnter();
    settings = QuenbyMakersSettings;
    QuenbySettingsLeave();
    int32_t makers = (flags & QUENBY_CACERT_FLAG_MAKERS) != 0;
    int32_t inside = makers ? 0 : 1; /* a makers' CA needs a name to judge */
    int32_t fetchHost = 0;
    QuenbyHostNamesT names;
    QuenbyHostNamesBegin(&names, leaf, leafData, leafLength);
    int32_t next;
    while ((next = QuenbyHostNamesNext(&names)) > 0) {
        if (makers) {
            if (!QuenbyMakersDomain(settings.patterns, names.name)) {
                return QUENBY_VERIFY_MAKERS_DOMAIN;
            }
            inside = 1;
        }
        fetchHost |= settings.fetchHost[0] != '\0' && QuenbyHostNamesMatch(&names, settings.fetchHost);
    }
    if (next < 0) {
        /* the names past this point are unknown: any of them may be outside, or the CA-fetch host */
        inside = !makers;
        fetchHost = settings.fetchHost[0] != '\0';
    }
    if (!inside) {
        return QUENBY_VERIFY_MAKERS_DOMAIN;
    }
    return fetchHost && (flags & QUENBY_CACERT_FLAG_FETCH_HOST) == 0 ? QUENBY_VERIFY_FETCH_HOST
                                                                     : QUENBY_VERIFY_OK;
}

/* ---- verification against the list ---- */

/* A record may stand at this position above the leaf (1 = it issued the leaf). */
static int32_t QuenbyCAPathAllows(const QuenbyCACertT* ca, int32_t position) {
    return ca->pathLimit == 0 || ca->pathLimit >= position;
}

const QuenbyCACertT* QuenbyCAIssuerNext(const QuenbyCertT* cert, int32_t install, int32_t issuerPosition,
                                        const QuenbyCACertT* after, int32_t* work) {
    /* only a trust anchor's own self-signature may be made with MD5 or SHA-1, and that is never checked
       here */
    if (QuenbyCertSigWeak(cert)) {
        return NULL;
    }
    const QuenbyCACertT* ca = after != NULL ? QuenbyCACertNext(after) : QuenbyCACertFirst();
    for (; ca != NULL; ca = QuenbyCACertNext(ca)) {
        if (!QuenbyIdentEqual(&ca->subject, &cert->issuer, install || cert->isCA)) {
            continue;
        }
        /* an RSA signature is as long as the key; an ECDSA signature's length says nothing of it */
        if (ca->keyType != QUENBY_KEYTYPE_EC && ca->keyLength != cert->signatureLength) {
            continue;
        }
        if (!QuenbyCAPathAllows(ca, issuerPosition)) {
            continue;
        }
        if (work != NULL) {
            ++*work;
        }
        if (QuenbyVerifyCertSignature(cert, ca->keyType, ca->keyCurve, ca->key, ca->keyLength, ca->exponent,
                                      ca->exponentLength) != 0) {
            continue;
        }
        return ca;
    }
    return NULL;
}

/* QuenbyVerifyCertificateChain, with the record that vouched (null for none, and for a self-signed
   certificate in install mode) in *issuer. */
static int32_t QuenbyVerifyWith(QuenbyCertRecordT* record, const QuenbyCertT* cert, const uint8_t* certData,
                                int32_t certLength, int32_t install, const QuenbyCACertT** issuer) {
    *issuer = NULL;
    if (cert == NULL) {
        return QUENBY_VERIFY_NO_CA;
    }
    if (install && QuenbyIdentEqual(&cert->subject, &cert->issuer, 1)) {
        return QuenbyVerifyCertSignature(cert, cert->keyType, cert->keyCurve, cert->key, cert->keyLength,
                                         cert->exponent, cert->exponentLength) == 0
                   ? QUENBY_VERIFY_OK
                   : QUENBY_VERIFY_SELF_SIGNED_BAD;
    }
    *issuer = QuenbyCAIssuerNext(cert, install, 1, NULL, NULL);
    if (*issuer == NULL) {
        if (record != NULL && !record->set) {
            record->info.ident = cert->issuer;
            record->info.keySize = cert->signatureLength;
            record->set = 1;
        }
        return QUENBY_VERIFY_NO_CA;
    }
    /* a CA being added serves no host: the record's rules bind what it vouches for through the flags it
       keeps */
    return install ? QUENBY_VERIFY_OK : QuenbyCARulesAllow((*issuer)->flags, cert, certData, certLength);
}

int32_t QuenbyVerifyCertificateChain(QuenbyCertRecordT* record, const QuenbyCertT* cert,
                                     const uint8_t* certData, int32_t certLength, int32_t install) {
    const QuenbyCACertT* issuer;
    return QuenbyVerifyWith(record, cert, certData, certLength, install, &issuer);
}

/* ---- adding CA certificates ---- */

typedef struct QuenbySetCAWorkT {
    uint8_t der[QUENBY_CERT_DECODED_MAX];
    QuenbyCertT cert;
    QuenbyCACertT record;
} QuenbySetCAWorkT;

/* 1 when the list holds a record with this subject (unit included) and these key bytes. */
static int32_t QuenbyCAKnown(const QuenbyCertT* cert) {
    for (const QuenbyCACertT* ca = QuenbyCACertFirst(); ca != NULL; ca = QuenbyCACertNext(ca)) {
        if (ca->keyLength != cert->keyLength || !QuenbyIdentEqual(&ca->subject, &cert->subject, 1)) {
            continue;
        }
        int32_t same = 1;
        for (int32_t i = 0; i < cert->keyLength && same; ++i) {
            same = ca->key[i] == cert->key[i];
        }
        if (same) {
            return 1;
        }
    }
    return 0;
}

/* 1 added, 0 already known, QUENBY_SETCA_NO_MEMORY_RECORD. */
static int32_t QuenbyCAAdd(const QuenbyCertT* cert, const QuenbyCACertT* filled, uint32_t groupId,
                           void* groupData) {
    if (QuenbyCAKnown(cert)) {
        return 0;
    }
    QuenbyCACertT* record =
        (QuenbyCACertT*)NetLibMemAlloc((int32_t)sizeof(QuenbyCACertT), NETLIB_MEMTAG_TLS, groupId, groupData);
    if (record == NULL) {
        return QUENBY_SETCA_NO_MEMORY_RECORD;
    }
    *record = *filled;
    record->memGroupId = groupId;
    record->memGroupData = groupData;
    QuenbyCAPublish(record);
    return 1;
}

/* The tighter of two path-length limits (0 = none). */
static int32_t QuenbyPathLimitMin(int32_t a, int32_t b) {
    return a == 0 ? b : b == 0 ? a : a < b ? a : b;
}

/* Whether a parsed certificate may join the list, filling its record: QUENBY_SETCA_WEAK_KEY, -1 when it
   may not, 0 when it may. A fetched one must be a CA for servers, in its dates, that a CA of the list in
   its dates issued (where that CA's own limit lets a CA stand below it and its name constraints allow
   the new CA's names); it keeps what is left of its issuer's limit, dates and name constraints. */
static int32_t QuenbyCAAcceptable(const QuenbyCertT* cert, const uint8_t* der, int32_t derLength,
                                  int32_t fetched, QuenbyCACertT* record) {
    if (!QuenbyKeyAcceptable(cert->keyType, cert->keyCurve, cert->key, cert->keyLength)) {
        return QUENBY_SETCA_WEAK_KEY;
    }
    if (QuenbyCAFill(record, cert, der, 0) != 0) {
        return -1;
    }
    if (!fetched) {
        const QuenbyCACertT* issuer;
        if (QuenbyVerifyWith(NULL, cert, der, derLength, 1, &issuer) != QUENBY_VERIFY_OK) {
            return -1;
        }
        /* what a makers' CA vouches for, it vouches for through the CAs below it too */
        record->flags = issuer != NULL ? issuer->flags & QUENBY_CACERT_FLAG_MAKERS : 0;
        return 0;
    }
    int64_t now = NetLibTime();
    if (!cert->isCA || cert->version != 3 || (cert->ekuPresent && !cert->ekuServerAuth) ||
        (cert->keyUsagePresent && !cert->keyCertSign) || QuenbyIdentEqual(&cert->subject, &cert->issuer, 1) ||
        (now != 0 && (now < cert->notBeforeTime || now > cert->notAfterTime))) {
        return -1;
    }
    for (const QuenbyCACertT* issuer = QuenbyCAIssuerNext(cert, 1, 2, NULL, NULL); issuer != NULL;
         issuer = QuenbyCAIssuerNext(cert, 1, 2, issuer, NULL)) {
        if ((now != 0 && (now < issuer->notBeforeTime || now > issuer->notAfterTime)) ||
            !QuenbyNameConstraintsAllow(issuer->nameConstraints, issuer->nameConstraintsLength, cert, der,
                                        derLength, 0, NULL) ||
            record->nameConstraintsLength + issuer->nameConstraintsLength > QUENBY_CA_CONSTRAINTS_MAX) {
            continue;
        }
        if (issuer->pathLimit != 0) {
            record->pathLimit = QuenbyPathLimitMin(record->pathLimit, issuer->pathLimit - 1);
        }
        record->notBeforeTime =
            issuer->notBeforeTime > record->notBeforeTime ? issuer->notBeforeTime : record->notBeforeTime;
        record->notAfterTime =
            issuer->notAfterTime < record->notAfterTime ? issuer->notAfterTime : record->notAfterTime;
        NetLibMemCopy(record->nameConstraints + record->nameConstraintsLength, issuer->nameConstraints,
                      issuer->nameConstraintsLength);
        record->nameConstraintsLength += issuer->nameConstraintsLength;
        record->flags = issuer->flags & QUENBY_CACERT_FLAG_MAKERS;
        return 0;
    }
    return -1;
}

/* fetched: certificates from the network (see QuenbySetCACertFetched); otherwise a valid self-signature
   is enough (install mode). */
static int32_t QuenbyAddCACerts(const uint8_t* data, int32_t length, int32_t fetched, int32_t* refused) {
    const char* text = (const char*)data;
    const char* body;
    int32_t bodyLength, keyType;
    int32_t used = QuenbyFindPemBlock(text, length, &body, &bodyLength, &keyType);
    if (used < 0) {
        return QUENBY_SETCA_INVALID;
    }
    if (Base64DecodedSize(bodyLength, body, NULL) > QUENBY_CERT_DECODED_MAX) {
        return QUENBY_SETCA_TOO_LARGE;
    }
    uint32_t groupId;
    void* groupData;
    NetLibMemGroupQuery(&groupId, &groupData);
    QuenbySetCAWorkT* work = (QuenbySetCAWorkT*)NetLibMemAlloc((int32_t)sizeof(QuenbySetCAWorkT),
                                                               NETLIB_MEMTAG_TLS, groupId, groupData);
    if (work == NULL) {
        return QUENBY_SETCA_NO_MEMORY;
    }
    QuenbyBuiltinsReady();
    QuenbyWriteLock();
    int32_t added = 0;
    for (int32_t first = 1;; first = 0) {
        int32_t count = QuenbyDecodePem(body, bodyLength, work->der, (int32_t)sizeof(work->der), &keyType);
        int32_t verdict = count > 0 && QuenbyParseCertificate(&work->cert, work->der, count) == 0
                              ? QuenbyCAAcceptable(&work->cert, work->der, count, fetched, &work->record)
                              : QUENBY_SETCA_INVALID;
        if (verdict != 0) {
            if (refused != NULL) {
                ++*refused;
            }
            if (first) {
                added = verdict == QUENBY_SETCA_WEAK_KEY ? verdict : QUENBY_SETCA_INVALID;
            }
            break;
        }
        int32_t rc = QuenbyCAAdd(&work->cert, &work->record, groupId, groupData);
        if (rc < 0) {
            added = first ? rc : added;
            break;
        }
        added += rc;
        /* the following PEM blocks; input without markers holds one certificate */
        text += used;
        length -= used;
        if (length <= 0 || body == (const char*)data) {
            break;
        }
        used = QuenbyFindPemBlock(text, length, &body, &bodyLength, &keyType);
        if (used <= 0 || body == text) {
            break;
        }
    }
    QuenbyWriteUnlock();
    NetLibMemFree(work, NETLIB_MEMTAG_TLS, groupId, groupData);
    return added;
}

int32_t QuenbySetCACert(const uint8_t* data, int32_t length) {
    return QuenbyAddCACerts(data, length, 0, NULL);
}

int32_t QuenbySetCACertFetched(const uint8_t* data, int32_t length, int32_t* refused) {
    return QuenbyAddCACerts(data, length, 1, refused);
}
