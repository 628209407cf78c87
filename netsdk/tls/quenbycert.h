/* Quenby certificates: DER and X.509 reading, PEM, the client key, the server's Certificate message,
   the CA list and chain verification. Certificates are parsed into fixed records without allocation. */
#ifndef NETSDK_TLS_QUENBYCERT_H
#define NETSDK_TLS_QUENBYCERT_H

#include <stdint.h>

#include "netsdk/crypto/hash.h"
#include "netsdk/crypto/rsa.h"
#include "netsdk/platform/netlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- object identifiers, by the value the module knows them as (0 = not known) ---- */
#define QUENBY_OID_NONE (0)
#define QUENBY_OID_COUNTRY (1)
#define QUENBY_OID_STATE (2)
#define QUENBY_OID_CITY (3)
#define QUENBY_OID_ORGANIZATION (4)
#define QUENBY_OID_UNIT (5)
#define QUENBY_OID_COMMON_NAME (6)
#define QUENBY_OID_SUBJECT_ALT_NAME (7)
#define QUENBY_OID_BASIC_CONSTRAINTS (8)
#define QUENBY_OID_MD5 (9)
#define QUENBY_OID_SHA1 (10)
#define QUENBY_OID_SHA256 (11)
#define QUENBY_OID_SHA384 (12)
#define QUENBY_OID_SHA512 (13)
#define QUENBY_OID_RSA (14)
#define QUENBY_OID_EC_KEY (15)
#define QUENBY_OID_MD5_RSA (16)
#define QUENBY_OID_SHA1_RSA (17)
#define QUENBY_OID_SHA256_RSA (18)
#define QUENBY_OID_SHA384_RSA (19)
#define QUENBY_OID_SHA512_RSA (20)
#define QUENBY_OID_RSASSA_PSS (21)
#define QUENBY_OID_ECDSA_SHA256 (22)
#define QUENBY_OID_ECDSA_SHA384 (23)
#define QUENBY_OID_ECDSA_SHA512 (24)
#define QUENBY_OID_P256 (25)
#define QUENBY_OID_P384 (26)
#define QUENBY_OID_P521 (27)
#define QUENBY_OID_MGF1 (28)

/* Key types, as the PEM finder and the certificate record name them. */
#define QUENBY_KEYTYPE_RSA QUENBY_OID_RSA
#define QUENBY_KEYTYPE_RSASSA_PSS QUENBY_OID_RSASSA_PSS
#define QUENBY_KEYTYPE_EC QUENBY_OID_EC_KEY

/* ---- sizes ---- */
#define QUENBY_IDENT_FIELD_SIZE (32)
#define QUENBY_IDENT_UNIT_SIZE (256)
#define QUENBY_IDENT_COMMON_SIZE (64)
#define QUENBY_CERT_DATE_SIZE (32)
#define QUENBY_CERT_SERIAL_MAX (32)
#define QUENBY_CERT_SIGNATURE_MAX (512)
#define QUENBY_CERT_KEY_MAX (512)
#define QUENBY_CERT_EXPONENT_MAX (16)
#define QUENBY_CERT_HASH_MAX (64)
/* Largest certificate (decoded) that CA addition and the client key take. */
#define QUENBY_CERT_DECODED_MAX (4096)
#define QUENBY_CERT_HOST_MAX (255)
#define QUENBY_CERT_CACHE_ENTRIES (32)
#define QUENBY_CERT_CACHE_LIFETIME_MS (7200000u)
#define QUENBY_CERT_CACHE_HASH_SIZE (32)
/* A certificate with more extensions than this is not one a server sends: refused as malformed. */
#define QUENBY_CERT_EXTENSIONS_MAX (64)
/* Chain building: certificates of one message that are looked at, the longest path above the leaf,
   and the work (signature checks and path steps) one message may cost, whatever the message holds. */
#define QUENBY_CHAIN_CERTS_MAX (64)
#define QUENBY_CHAIN_DEPTH_MAX (64)
#define QUENBY_CHAIN_WORK_MAX (192)
/* Smallest key taken anywhere on a path, trust anchors included: RSA modulus bits. */
#define QUENBY_SERVER_RSA_BITS_MIN (2048)
/* Name-constraint comparisons (a name against a subtree) one message, or one check, may cost. */
#define QUENBY_NAME_CHECKS_MAX (65536)
/* Name constraints a CA record keeps (its own and, for a fetched CA, those of the CAs above it). */
#define QUENBY_CA_CONSTRAINTS_MAX (1024)

/* CA record flags. A CA added below a makers' CA keeps QUENBY_CACERT_FLAG_MAKERS. */
#define QUENBY_CACERT_FLAG_MAKERS (1u)
#define QUENBY_CACERT_FLAG_FETCH_HOST (2u)

/* A distinguished name as the module keeps it; fields are zero-terminated and cut to fit. */
typedef struct QuenbyIdentT {
    char country[QUENBY_IDENT_FIELD_SIZE];
    char state[QUENBY_IDENT_FIELD_SIZE];
    char city[QUENBY_IDENT_FIELD_SIZE];
    char org[QUENBY_IDENT_FIELD_SIZE];
    char unit[QUENBY_IDENT_UNIT_SIZE]; /* several units joined with ", " */
    char common[QUENBY_IDENT_COMMON_SIZE];
} QuenbyIdentT;

/* Certificate information reported by status 'cert': the missing or mismatched name and a key size. */
typedef struct QuenbyCertInfoT {
    QuenbyIdentT ident;
    int32_t keySize; /* bytes */
} QuenbyCertInfoT;

/* A parsed certificate. */
typedef struct QuenbyCertT {
    QuenbyIdentT issuer;
    QuenbyIdentT subject;
    char notBefore[QUENBY_CERT_DATE_SIZE];
    char notAfter[QUENBY_CERT_DATE_SIZE];
    int64_t notBeforeTime; /* seconds since 1970 */
    int64_t notAfterTime;
    /* Value of the subjectAltName extension inside the certificate bytes (length 0 = none). */
    int32_t subjectAltOffset;
    int32_t subjectAltLength;
    uint8_t serial[QUENBY_CERT_SERIAL_MAX];
    int32_t serialLength;
    int32_t sigAlg;     /* QUENBY_OID_* */
    int32_t sigHash;    /* QUENBY_OID_MD5 .. QUENBY_OID_SHA512 */
    int32_t pssSaltLen; /* RSASSA-PSS only */
    int32_t pssMgfHash; /* RSASSA-PSS only, QUENBY_OID_* of the MGF1 hash */
    uint8_t signature[QUENBY_CERT_SIGNATURE_MAX];
    int32_t signatureLength;
    int32_t keyType;                  /* QUENBY_KEYTYPE_* */
    int32_t keyCurve;                 /* QUENBY_OID_P256 .. QUENBY_OID_P521, EC keys only */
    uint8_t key[QUENBY_CERT_KEY_MAX]; /* RSA modulus or EC point */
    int32_t keyLength;
    uint8_t exponent[QUENBY_CERT_EXPONENT_MAX];
    int32_t exponentLength;
    int32_t version; /* 1 (no version field), 2 or 3 */
    uint8_t isCA;
    int32_t pathLimit; /* path-length limit plus one, 0 = no limit */
    /* keyUsage: present, and then whether it allows keyCertSign */
    uint8_t keyUsagePresent;
    uint8_t keyCertSign;
    /* The subject Name element and the nameConstraints value inside the certificate bytes (length 0 =
       none), like subjectAltName. */
    int32_t subjectOffset;
    int32_t subjectLength;
    int32_t nameConstraintsOffset;
    int32_t nameConstraintsLength;
    /* extendedKeyUsage: present, and then whether it allows serverAuth (or any purpose) */
    uint8_t ekuPresent;
    uint8_t ekuServerAuth;
    CryptoHashTypeE hashId; /* hash of the signature */
    uint8_t tbsHash[QUENBY_CERT_HASH_MAX];
    int32_t tbsHashLength;
} QuenbyCertT;

/* One record of the CA list. */
typedef struct QuenbyCACertT {
    QuenbyIdentT subject;
    uint32_t flags; /* QUENBY_CACERT_FLAG_* */
    int32_t keyType;
    int32_t keyCurve;
    int32_t keyLength;
    uint8_t key[QUENBY_CERT_KEY_MAX];
    uint8_t exponent[QUENBY_CERT_EXPONENT_MAX];
    int32_t exponentLength;
    /* path-length limit plus one (0 = none): positions above the leaf that it may stand at */
    int32_t pathLimit;
    /* validity, checked whenever the record vouches */
    int64_t notBeforeTime;
    int64_t notAfterTime;
    /* nameConstraints values (DER SEQUENCEs back to back) that bind every certificate it vouches for */
    int32_t nameConstraintsLength;
    uint8_t nameConstraints[QUENBY_CA_CONSTRAINTS_MAX];
    uint32_t memGroupId; /* 0 for built-in records */
    void* memGroupData;
    struct QuenbyCACertT* next;
} QuenbyCACertT;

/* The certificate validation cache (kept in the module's global state, used under its section). */
typedef struct QuenbyCertCacheEntryT {
    uint32_t tick; /* 0 = empty */
    int32_t length;
    /* the times at which every certificate of the trusted path, its anchor included, is in its dates */
    int64_t validFrom;
    int64_t validUntil;
    uint8_t hash[QUENBY_CERT_CACHE_HASH_SIZE];
} QuenbyCertCacheEntryT;

typedef struct QuenbyCertCacheT {
    QuenbyCertCacheEntryT entries[QUENBY_CERT_CACHE_ENTRIES];
} QuenbyCertCacheT;

/* Certificate information a connection records while verifying (status 'cert'). */
typedef struct QuenbyCertRecordT {
    QuenbyCertInfoT info;
    uint8_t set;
} QuenbyCertRecordT;

/* ---- results ---- */

/* QuenbyParseCertificate: the step that failed. */
#define QUENBY_CERTPARSE_OUTER (-1)
#define QUENBY_CERTPARSE_TBS (-2)
#define QUENBY_CERTPARSE_VERSION (-3)
#define QUENBY_CERTPARSE_SERIAL (-4)
#define QUENBY_CERTPARSE_TBS_ALG (-5)
#define QUENBY_CERTPARSE_TBS_ALG_OID (-6)
#define QUENBY_CERTPARSE_TBS_ALG_UNKNOWN (-7)
#define QUENBY_CERTPARSE_ISSUER (-8)
#define QUENBY_CERTPARSE_VALIDITY (-9)
#define QUENBY_CERTPARSE_NOT_BEFORE (-10)
#define QUENBY_CERTPARSE_NOT_AFTER (-11)
#define QUENBY_CERTPARSE_SUBJECT (-12)
#define QUENBY_CERTPARSE_SPKI (-13)
#define QUENBY_CERTPARSE_SPKI_ALG (-14)
#define QUENBY_CERTPARSE_KEY_OID (-15)
#define QUENBY_CERTPARSE_KEY_BITS (-16)
#define QUENBY_CERTPARSE_EXTENSIONS (-17)
#define QUENBY_CERTPARSE_SIG_ALG (-18)
#define QUENBY_CERTPARSE_SIG_ALG_OID (-19)
#define QUENBY_CERTPARSE_SIG_ECDSA (-20)
#define QUENBY_CERTPARSE_SIG (-21)
#define QUENBY_CERTPARSE_RSA_KEY (-22)
#define QUENBY_CERTPARSE_RSA_MODULUS (-23)
#define QUENBY_CERTPARSE_RSA_EXPONENT (-24)
#define QUENBY_CERTPARSE_KEY_TYPE (-25)
#define QUENBY_CERTPARSE_HASH (-26)
/* A critical extension the module does not recognise. */
#define QUENBY_CERTPARSE_CRITICAL (-27)

/* QuenbyParsePrivateKey: the step that failed. */
#define QUENBY_KEYPARSE_DECODE (-2)
#define QUENBY_KEYPARSE_SEQUENCE (-3)
#define QUENBY_KEYPARSE_VERSION (-4)
#define QUENBY_KEYPARSE_EC_KEY (-5)
#define QUENBY_KEYPARSE_WRAPPER (-5)
#define QUENBY_KEYPARSE_WRAPPER_ALG (-6)
#define QUENBY_KEYPARSE_WRAPPED (-7)
#define QUENBY_KEYPARSE_INNER_SEQUENCE (-8)
#define QUENBY_KEYPARSE_INNER_VERSION (-9)
#define QUENBY_KEYPARSE_MODULUS (-10)
/* The eight numbers fail with -10 .. -17 in order. */

/* QuenbyVerifyCertificateChain */
#define QUENBY_VERIFY_OK (0)
#define QUENBY_VERIFY_SELF_SIGNED_BAD (-50)
#define QUENBY_VERIFY_NO_CA (-51)
#define QUENBY_VERIFY_MAKERS_DOMAIN (-100)
#define QUENBY_VERIFY_FETCH_HOST (-102)

/* QuenbySetCACert */
#define QUENBY_SETCA_INVALID (-1)
#define QUENBY_SETCA_TOO_LARGE (-111)
#define QUENBY_SETCA_NO_MEMORY (-112)
#define QUENBY_SETCA_NO_MEMORY_RECORD (-113)
/* An RSA key below 2048 bits or an EC key on a curve other than P-256 and P-384. */
#define QUENBY_SETCA_WEAK_KEY (-114)

/* Connection states and failure states the Certificate message leads to. */
#define QUENBY_CERTMSG_STATE_FETCHING_CA (4)
#define QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE (21)
#define QUENBY_CERTMSG_FAIL_NO_CERT (4104)
#define QUENBY_CERTMSG_FAIL_BAD_CERT (4105)
#define QUENBY_CERTMSG_FAIL_HOST (4106)
#define QUENBY_CERTMSG_FAIL_UNTRUSTED (4107)
#define QUENBY_CERTMSG_FAIL_EXPIRED (4108)

/* Alert descriptions the Certificate message sends. */
#define QUENBY_CERT_ALERT_NONE (-1)
#define QUENBY_CERT_ALERT_HANDSHAKE_FAILURE (40)
#define QUENBY_CERT_ALERT_BAD_CERTIFICATE (42)
#define QUENBY_CERT_ALERT_UNSUPPORTED_CERTIFICATE (43)
#define QUENBY_CERT_ALERT_CERTIFICATE_EXPIRED (45)
#define QUENBY_CERT_ALERT_CERTIFICATE_UNKNOWN (46)
#define QUENBY_CERT_ALERT_UNKNOWN_CA (48)

/* What the Certificate message handler reads and fills; the connection owns every pointer. */
typedef struct QuenbyCertMsgT {
    /* in */
    const char* hostName;
    int32_t tls13;             /* request context and per-entry extensions present */
    int64_t now;               /* NetLibTime(); 0 = unknown, skips the validity test */
    uint32_t tick;             /* NetLibTick() */
    QuenbyCertCacheT* cache;   /* may be null */
    NetLibCritT* cacheCrit;    /* guards cache; may be null */
    QuenbyCertRecordT* record; /* certificate information of the connection */
    /* out */
    uint64_t trustGeneration; /* QuenbyTrustGeneration() the chain was judged under */
    QuenbyCertT* serverCert;  /* the leaf, kept for the key exchange, CertificateVerify and 'salg' */
    int32_t alert;            /* fatal alert to send, QUENBY_CERT_ALERT_NONE for none */
    int32_t verifyResult;     /* last QuenbyVerifyCertificateChain result */
    /* The trusted path holds a certificate outside its validity period. */
    uint8_t outOfValidity;
    /* Signature checks and path steps the message cost (at most about QUENBY_CHAIN_WORK_MAX). */
    int32_t work;
} QuenbyCertMsgT;

/* Handler of the server's Certificate message (body without the handshake header). The leaf must match
   the host and carry a key the module takes; a path is then built from it through the certificates of
   the message, in any order and trying every candidate issuer, to a CA of the list. Returns the next
   state: QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE (trusted), QUENBY_CERTMSG_STATE_FETCHING_CA (not trusted,
   a CA fetch for record->info may start: the caller asks the CA-fetch client, keeps the whole message
   and runs this handler on it again once the fetch has ended; when it cannot, it fails with 4107 and
   unknown_ca), or a failure state 4104 to 4108 with msg->alert set. */
int32_t QuenbyRecvCertificate(QuenbyCertMsgT* msg, const uint8_t* data, int32_t length);

/* ---- DER certificates ---- */

/* Parse a DER certificate into cert: 0, or the negative step code of the element that failed. */
int32_t QuenbyParseCertificate(QuenbyCertT* cert, const uint8_t* data, int32_t length);

/* Verify a certificate (parsed from certData) against the CA list (record may be null: nothing
   recorded). install: the certificate is a CA being added to the list (self-signature allowed, no
   record's rules judge it); otherwise it is a server's own certificate, judged by the rules of the record
   that vouches for it. QUENBY_VERIFY_* results. */
int32_t QuenbyVerifyCertificateChain(QuenbyCertRecordT* record, const QuenbyCertT* cert,
                                     const uint8_t* certData, int32_t certLength, int32_t install);

/* The CA records after `after` (null: from the first) that vouch for cert when the issuer stands at
   issuerPosition (1 = it issued the leaf): the name, the path length and the signature fit. A signature
   made with MD5 or SHA-1 finds no record. The record's own rules are the caller's to apply to the server's
   certificate (QuenbyCARulesAllow). work (may be null) counts signature checks. */
const QuenbyCACertT* QuenbyCAIssuerNext(const QuenbyCertT* cert, int32_t install, int32_t issuerPosition,
                                        const QuenbyCACertT* after, int32_t* work);

/* What a CA record's own rules make of a server's certificate (the leaf, parsed from leafData) that it
   vouches for, directly or through CAs below it, judged on the names host matching may use for the leaf
   (QuenbyHostNamesNext); a CA certificate's own names are never judged. A makers' CA vouches only when
   the leaf has a name and every one lies within the makers' domain patterns
   (QUENBY_VERIFY_MAKERS_DOMAIN), and a CA without QUENBY_CACERT_FLAG_FETCH_HOST never when host matching
   takes one of them for the CA-fetch service's host (QUENBY_VERIFY_FETCH_HOST). An unreadable name list
   passes neither. QUENBY_VERIFY_OK otherwise. */
int32_t QuenbyCARulesAllow(uint32_t flags, const QuenbyCertT* leaf, const uint8_t* leafData,
                           int32_t leafLength);

/* 1 when a key may stand anywhere on a path: RSA of at least 2048 bits, EC on P-256 or P-384. */
int32_t QuenbyKeyAcceptable(int32_t keyType, int32_t keyCurve, const uint8_t* key, int32_t keyLength);
/* 1 when cert's signature is made with MD5 or SHA-1. */
int32_t QuenbyCertSigWeak(const QuenbyCertT* cert);
/* 1 when the names of cert (parsed from certData) satisfy the nameConstraints values (DER SEQUENCEs back
   to back): its subject, its subjectAltName entries, and the names host matching may use
   (QuenbyHostNamesNext; the common name only for the leaf), a wildcard name standing for every host it
   can match. For the leaf, host (may be null) is the host it is checked for: when that is an IP literal,
   its address must pass the iPAddress constraints too. Names of a kind the module cannot compare fail a
   constraint of that kind, and past QUENBY_NAME_CHECKS_MAX comparisons nothing passes. */
int32_t QuenbyNameConstraintsAllow(const uint8_t* constraints, int32_t constraintsLength,
                                   const QuenbyCertT* cert, const uint8_t* certData, int32_t certLength,
                                   int32_t leaf, const char* host);

/* Check cert's signature with a public key: 0 valid, -1 not. */
int32_t QuenbyVerifyCertSignature(const QuenbyCertT* cert, int32_t keyType, int32_t keyCurve,
                                  const uint8_t* key, int32_t keyLength, const uint8_t* exponent,
                                  int32_t exponentLength);

/* The name of a certificate's signature algorithm for status 'salg' ("" when it has none). */
const char* QuenbyCertSigAlgName(int32_t sigAlg);

/* ---- names ---- */

/* The names host matching may use for a certificate, one at a time: each subjectAltName dNSName after
   its leading bytes 1 to 32 and cut to QUENBY_CERT_HOST_MAX, or, without subjectAltName, the subject
   common name. Host matching, every name-constraint check and the CA records' own rules (makers'
   domains, CA-fetch host) read names from here only. */
#define QUENBY_HOSTNAME_DNS (1)
#define QUENBY_HOSTNAME_COMMON (2)

typedef struct QuenbyHostNamesT {
    const QuenbyCertT* cert;
    const uint8_t* san;
    int32_t at; /* next entry; negative: the common name comes next (-2), the end (-3), unreadable (-1) */
    int32_t end;
    /* the current name: length bytes (a zero byte inside makes it match nothing), zero-terminated */
    int32_t kind; /* QUENBY_HOSTNAME_* */
    int32_t length;
    char name[QUENBY_CERT_HOST_MAX + 1];
} QuenbyHostNamesT;

void QuenbyHostNamesBegin(QuenbyHostNamesT* names, const QuenbyCertT* cert, const uint8_t* certData,
                          int32_t certLength);
/* 1 with the next name in names, 0 when there are no more, -1 when the subjectAltName is unreadable. */
int32_t QuenbyHostNamesNext(QuenbyHostNamesT* names);
/* 1 when host matching takes the current name of names for host. */
int32_t QuenbyHostNamesMatch(const QuenbyHostNamesT* names, const char* host);

/* The address an IP-literal host names, in every form the connection's lookup reads as one (dotted IPv4
   and its short, octal and hexadecimal forms, IPv6): its 4 or 16 bytes into address, and the count is
   returned; 0 for a host name. */
#define QUENBY_HOST_ADDRESS_MAX (16)
int32_t QuenbyHostAddress(const char* host, uint8_t* address);

/* 0 when the host name matches the certificate name pattern, nonzero otherwise. */
int32_t QuenbyMatchHostName(const char* host, const char* pattern);
/* 1 when a dNSName of the subjectAltName value (data, length) matches the host, else 0. */
int32_t QuenbyMatchSubjectAltName(const char* host, const uint8_t* value, int32_t length);
/* 1 when the leaf (parsed from certData) matches the host: its subjectAltName dNSNames when it has
   that extension, else its subject common name. */
int32_t QuenbyMatchCertHost(const QuenbyCertT* cert, const uint8_t* certData, int32_t certLength,
                            const char* host);
/* 1 when the names are equal (unit compared only when withUnit). */
int32_t QuenbyIdentEqual(const QuenbyIdentT* a, const QuenbyIdentT* b, int32_t withUnit);

/* ---- PEM and Base64 ---- */

/* Finds the first PEM block: body and bodyLength get the text between the markers (the whole input
   without markers), keyType the block's key type. Returns the offset just past the end marker (the
   input length without markers), or -1 for no data. */
int32_t QuenbyFindPemBlock(const char* data, int32_t length, const char** body, int32_t* bodyLength,
                           int32_t* keyType);
/* First PEM block (or the whole input) decoded from Base64 into output: the decoded length, -1 for
   undecodable or empty input, -2 when it exceeds outputSize. */
int32_t QuenbyDecodePem(const char* data, int32_t length, uint8_t* output, int32_t outputSize,
                        int32_t* keyType);

/* ---- the client's private key ---- */

typedef struct QuenbyPrivateKeyT {
    int32_t keyType; /* QUENBY_KEYTYPE_EC or QUENBY_KEYTYPE_RSA */
    /* EC: the private scalar. */
    CryptoBlobT ecPrivate;
    /* RSA: the key's numbers (pointing into the caller's work buffer). */
    CryptoBlobT modulus, publicExponent, privateExponent, p, q, dP, dQ, qInv;
} QuenbyPrivateKeyT;

/* Parse the 'skey' bytes (PEM or bare Base64) into key; the numbers point into work (at least
   QUENBY_CERT_DECODED_MAX bytes). 0, or the negative step code. */
int32_t QuenbyParsePrivateKey(QuenbyPrivateKeyT* key, const char* data, int32_t length, uint8_t* work,
                              int32_t workSize);

/* ---- the CA list ---- */

/* Adds CA certificates (PEM blocks, or one bare Base64 certificate): the number added, or
   QUENBY_SETCA_* (QUENBY_SETCA_WEAK_KEY for a first certificate whose key is too weak to be trusted). One
   that a makers' CA vouches for keeps the makers' rule. */
int32_t QuenbySetCACert(const uint8_t* data, int32_t length);
/* The same for CA certificates fetched from the network (the CA-fetch client): each must be a CA
   certificate usable for servers, in its dates, and chain to a CA already in the list, whose name
   constraints, dates and makers' rule it keeps; a self-signed certificate never becomes a trust anchor
   this way. refused (may be null) counts the certificates turned away. */
int32_t QuenbySetCACertFetched(const uint8_t* data, int32_t length, int32_t* refused);
/* First record of the list (built-in records first); read with QuenbyCACertNext. */
const QuenbyCACertT* QuenbyCACertFirst(void);
const QuenbyCACertT* QuenbyCACertNext(const QuenbyCACertT* record);
/* Frees the records added at run time; the built-in records stay. Called by QuenbyShutdown. */
void QuenbyCACertShutdown(void);

/* Deployment settings for the makers' CAs: their service domain patterns ("*" wildcards, comma
   separated) and the CA-fetch service's host name. Null leaves a setting as it is. May be called while
   connections verify on other threads. */
void QuenbyCertSetMakersConfig(const char* domainPatterns, const char* fetchHost);

/* A count that changes after every change of the trust settings (a CA record added or removed, the
   makers' settings set). A verdict holds only under the count it was made with: read it before judging. */
uint64_t QuenbyTrustGeneration(void);

/* ---- validation cache ---- */

/* 1 when the chain (length, and the SHA-256 of the whole list, the host and the trust generation) is
   cached, younger than two hours and now (0 = unknown) falls in its stored validity; expired entries are
   emptied. */
int32_t QuenbyCertCacheLookup(QuenbyCertCacheT* cache, int32_t length, const uint8_t* hash, uint32_t tick,
                              int64_t now);
/* Stores the chain in the first free entry, else over the oldest, with the times its path is valid. */
void QuenbyCertCacheStore(QuenbyCertCacheT* cache, int32_t length, const uint8_t* hash, uint32_t tick,
                          int64_t validFrom, int64_t validUntil);

#ifdef __cplusplus
}
#endif

#endif
