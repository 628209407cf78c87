/* Quenby internals shared by the connection, record layer, handshake and session cache. */
#ifndef NETSDK_TLS_QUENBYPRIV_H
#define NETSDK_TLS_QUENBYPRIV_H

#include <stdint.h>

#include "netsdk/crypto/curves.h"
#include "netsdk/crypto/rsa.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/socket/socket.h"
#include "netsdk/tls/quenby.h"
#include "netsdk/tls/quenbycert.h"
#include "netsdk/tls/quenbysuite.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUENBY_HOST_MAX (255)
#define QUENBY_SEND_BUFFER_SIZE (16384)
/* a Certificate message of 64 certificates fits whole */
#define QUENBY_RECV_BUFFER_SIZE (0x18000)
/* the largest record body taken (a longer one is record_overflow), and the largest handshake message
   other than Certificate */
#define QUENBY_RECORD_BODY_MAX (0x9000)
#define QUENBY_SEND_RESERVE (384)
#define QUENBY_APP_RECORD_MAX (16000)
#define QUENBY_KEYSHARE_MAX (256)
#define QUENBY_SESSION_ID_SIZE (32)
#define QUENBY_COOKIE_MAX (512)
#define QUENBY_ALPN_MAX (4)
#define QUENBY_ALPN_NAME_MAX (255)
#define QUENBY_LOOKUP_TIMEOUT_MS (30000)
#define QUENBY_SESSION_COUNT (32)
#define QUENBY_SESSION_LIFETIME_MS (7200000u)
#define QUENBY_SESSION_MARGIN_MS (250u)
#define QUENBY_TICKET_MAX (1536)
#define QUENBY_TICKET_NONCE_MAX (255)
#define QUENBY_HANDSHAKE_HEADER_SIZE (4)
#define QUENBY_DEFAULT_VERSION_MAX QUENBY_VERSION_TLS13
#define QUENBY_DEFAULT_VERSION_MIN QUENBY_VERSION_TLS12
#define QUENBY_DEFAULT_EXTENSIONS (7u)
#define QUENBY_GROUP_NONE (255)
/* Signature schemes that need an RSASSA-PSS key. */
#define QUENBY_SCHEME_PSS_PSS_FIRST (0x0809)
#define QUENBY_SCHEME_PSS_PSS_LAST (0x080B)

/* ClientHello extension mask bits. */
#define QUENBY_EXT_SERVER_NAME (1u)
#define QUENBY_EXT_SIGNATURE_ALGORITHMS (2u)
#define QUENBY_EXT_ALPN (4u)
#define QUENBY_EXT_SUPPORTED_GROUPS (8u)

/* Handshake message types. */
#define QUENBY_HS_HELLO_REQUEST (0)
#define QUENBY_HS_CLIENT_HELLO (1)
#define QUENBY_HS_SERVER_HELLO (2)
#define QUENBY_HS_NEW_SESSION_TICKET (4)
#define QUENBY_HS_ENCRYPTED_EXTENSIONS (8)
#define QUENBY_HS_CERTIFICATE (11)
#define QUENBY_HS_SERVER_KEY_EXCHANGE (12)
#define QUENBY_HS_CERTIFICATE_REQUEST (13)
#define QUENBY_HS_SERVER_HELLO_DONE (14)
#define QUENBY_HS_CERTIFICATE_VERIFY (15)
#define QUENBY_HS_CLIENT_KEY_EXCHANGE (16)
#define QUENBY_HS_FINISHED (20)
#define QUENBY_HS_MESSAGE_HASH (254)

/* Extension types. */
#define QUENBY_EXTN_SERVER_NAME (0)
#define QUENBY_EXTN_SUPPORTED_GROUPS (10)
#define QUENBY_EXTN_SIGNATURE_ALGORITHMS (13)
#define QUENBY_EXTN_ALPN (16)
#define QUENBY_EXTN_PRE_SHARED_KEY (41)
#define QUENBY_EXTN_SUPPORTED_VERSIONS (43)
#define QUENBY_EXTN_COOKIE (44)
#define QUENBY_EXTN_PSK_MODES (45)
#define QUENBY_EXTN_KEY_SHARE (51)
#define QUENBY_EXTN_RENEGOTIATION_INFO (0xFF01)
#define QUENBY_PSK_DHE_KE (1)
#define QUENBY_EC_NAMED_CURVE (3)
#define QUENBY_CERTTYPE_RSA_SIGN (1)
#define QUENBY_CERTTYPE_ECDSA_SIGN (64)

/* One session cache entry: a TLS 1.2 (or older) session or a TLS 1.3 ticket. */
typedef struct QuenbyTicketT {
    CryptoHashTypeE hash;
    int64_t issued; /* seconds since 1970 */
    uint32_t lifetime;
    uint32_t ageAdd;
    uint8_t resumptionSecret[QUENBY_SECRET_MAX];
    uint8_t nonceLength;
    uint8_t nonce[QUENBY_TICKET_NONCE_MAX];
    uint16_t ticketLength;
    uint8_t ticket[QUENBY_TICKET_MAX];
    uint16_t extensionsLength;
} QuenbyTicketT;

typedef struct QuenbySessionT {
    char host[QUENBY_HOST_MAX + 1];
    int32_t port;
    uint32_t lastUsed;
    uint32_t expiry;
    uint8_t isTicket;
    uint16_t version;
    uint16_t suite;
    uint8_t sessionId[QUENBY_SESSION_ID_SIZE];
    uint8_t masterSecret[QUENBY_MASTER_SIZE];
    QuenbyTicketT ticket;
    /* QuenbyTrustGeneration() the server's certificate was judged under: once the trust settings change,
       the session is not resumed */
    uint64_t trustGeneration;
} QuenbySessionT;

/* The module's global state. */
typedef struct QuenbyStateT {
    NetLibCritT crit; /* "Quenby Global State" */
    QuenbySessionT sessions[QUENBY_SESSION_COUNT];
    QuenbyCertCacheT certCache;
    uint16_t versionMax;
    uint16_t versionMin;
    uint32_t cipherMask;
    uint32_t memGroupId;
    void* memGroupData;
} QuenbyStateT;

extern QuenbyStateT* Quenby_pState;

typedef struct QuenbyRefT QuenbyRefT;
/* One step of a stepped public-key operation: positive while running, 0 done, negative failed. */
typedef int32_t(QuenbyAsyncStepT)(QuenbyRefT* ref);

/* The TLS state of one connection. */
typedef struct QuenbySecureT {
    QuenbyKeysT keys;
    QuenbyTranscriptT transcript;
    uint32_t handshakeTime;
    /* send progress */
    int32_t sendProgress;
    int32_t sendLength;
    /* receive progress */
    int32_t headerReceived;
    int32_t bodyLength; /* of the record being read */
    int32_t bodyReceived;
    int32_t pending;   /* bytes of unfinished handshake data at the start of the receive buffer */
    int32_t appOffset; /* read offset of buffered application data */
    int32_t appEnd;
    uint8_t recordComplete; /* an application-data record waits for QuenbyRecv */
    /* negotiation */
    uint16_t version;
    uint16_t helloVersion;
    const QuenbyCipherSuiteT* suite;
    int32_t group; /* row of the group table, -1 none */
    const QuenbySigSchemeT* clientScheme;
    const QuenbySigSchemeT* serverScheme;
    uint32_t offeredBits;
    uint8_t resumed;
    uint8_t ticketResumed;
    uint8_t keyPairReady;
    uint8_t curveReady;
    uint8_t signatureReady;
    uint8_t helloRetrySeen;
    uint8_t sessionIdSent;
    uint8_t serverCertValid;
    uint8_t shareGroupSet; /* keyShareGroup was named by a HelloRetryRequest */
    uint8_t premasterReady;
    uint8_t sharedReady;
    uint8_t transcriptAdded; /* the current message's handler fed the transcript itself */
    int32_t keyShareGroup;
    uint8_t sessionId[QUENBY_SESSION_ID_SIZE];
    int32_t sessionIdLength;
    /* the trust generation the server was judged under (UINT64_MAX: not judged), and those of the session
       id and the ticket offered */
    uint64_t trustGeneration;
    uint64_t sessionIdGeneration;
    uint64_t ticketGeneration;
    /* asynchronous operation */
    QuenbyAsyncStepT* asyncStep;
    int32_t asyncDone;
    int32_t asyncFail;
    int32_t asyncAlert;
    /* signature work area */
    uint8_t sigHash[CRYPTO_HASH_MAX_DIGEST_SIZE];
    int32_t sigHashLength;
    CryptoHashTypeE sigHashId;
    uint8_t signature[QUENBY_SIGNATURE_MAX];
    int32_t signatureLength;
    /* TLS 1.3 */
    uint8_t finishedSnapshot[CRYPTO_HASH_MAX_DIGEST_SIZE];
    uint8_t helloHash[32];
    uint8_t helloHashSet;
    uint8_t cookie[QUENBY_COOKIE_MAX];
    int32_t cookieLength;
    uint16_t retrySuite;
    /* key exchange */
    uint8_t keyShare[QUENBY_KEYSHARE_MAX];
    uint8_t keyShareLength;
    uint8_t publicKey[QUENBY_KEYSHARE_MAX];
    uint8_t publicKeyLength;
    const CryptoCurveDhT* curve;
    CryptoCurveStateT curveState;
    CryptoCurvePointT curvePoint;
    CryptoCurvePointT peerPoint;
    CryptoRsaT rsa;
    CryptoNistDsaT dsa;
    CryptoNumT dsaSignature[2];
    CryptoNumT dsaKey;
    CryptoNistPointT dsaPoint;
    /* the server certificate, and the client key while signing */
    QuenbyCertT serverCert;
    QuenbyPrivateKeyT privateKey;
    uint8_t keyWork[QUENBY_CERT_DECODED_MAX];
    char alpn[QUENBY_ALPN_NAME_MAX + 1];
    /* record buffers */
    uint8_t sendBuffer[QUENBY_SEND_BUFFER_SIZE];
    uint8_t recvHeader[QUENBY_RECORD_HEADER_SIZE];
    uint8_t recvBuffer[QUENBY_RECV_BUFFER_SIZE];
} QuenbySecureT;

struct QuenbyRefT {
    SocketRefT* socket;
    SocketLookupT* lookup;
    uint32_t memGroupId;
    void* memGroupData;
    NetLibCritT crit; /* "Quenby Secure State" */
    char host[QUENBY_HOST_MAX + 1];
    int32_t port;
    SockaddrT remote;
    SockaddrT local;
    int32_t state;
    uint8_t closed;
    QuenbySecureT* secure;
    uint8_t* pendingCert; /* the server's whole Certificate message while a CA fetch runs */
    int32_t pendingCertLength;
    QuenbyCertRecordT certInfo;
    uint8_t* clientCert;
    int32_t clientCertLength;
    int32_t clientCertKeyType; /* QUENBY_SIGKEY_* */
    int32_t clientCertCurve;   /* TLS group of an EC key */
    int32_t clientCertSigAlg;
    uint8_t clientCertPss; /* the key is an RSASSA-PSS key */
    uint8_t* clientKey;
    int32_t clientKeyLength;
    uint32_t cipherMask;
    int32_t recvBufSize;
    int32_t sendBufSize;
    int32_t maxRecv;
    int32_t maxSend;
    int32_t lastSocketError;
    int32_t fetchId;
    uint16_t versionMax;
    uint16_t versionMin;
    uint8_t resumeEnabled;
    uint8_t certRequested;
    uint8_t certSent;
    int32_t debugLevel;
    int32_t alertLevel;
    int32_t alertDescription;
    uint8_t alertSent; /* 1 sent, 0 received */
    uint8_t alertSet;
    uint32_t extensionMask;
    int32_t defaultGroup; /* 0..3, QUENBY_GROUP_NONE */
    int32_t keepAlive;
    int32_t keepAliveInterval;
    int32_t noDelay;
    uint8_t noDelaySet;
    uint8_t reuseAddress;
    uint8_t alpnCount;
    int32_t alpnLength;
    char alpn[QUENBY_ALPN_MAX][QUENBY_ALPN_NAME_MAX + 1];
};

/* ---- record layer ---- */
int32_t _QuenbySendPacket(QuenbyRefT* ref, int32_t type, const uint8_t* header, int32_t headerLength,
                          const uint8_t* body, int32_t bodyLength);
/* Builds a record whose body the caller has already written at QuenbyPacketBody(ref). */
int32_t QuenbySendPrepared(QuenbyRefT* ref, int32_t type, int32_t bodyLength);
uint8_t* QuenbyPacketBody(QuenbyRefT* ref);
int32_t QuenbyPacketRoom(QuenbyRefT* ref);
int32_t QuenbySendStep(QuenbyRefT* ref);
int32_t QuenbyRecvStep(QuenbyRefT* ref);
int32_t QuenbySendAlert(QuenbyRefT* ref, int32_t level, int32_t description);
/* Enters a failure state: optional fatal alert (description >= 0), session entry removed, closed. */
void QuenbyFail(QuenbyRefT* ref, int32_t alert, int32_t state);
/* The failure state of a connection in its current phase (4109 or 4110). */
int32_t QuenbyFailState(const QuenbyRefT* ref);
const char* QuenbyAlertText(int32_t description);

/* ---- handshake ---- */
/* Send action of the current state: queues at most one message and sets the next state. */
void QuenbyHandshakeSend(QuenbyRefT* ref);
/* One complete handshake message (header included); 0, or -1 when the connection failed. */
int32_t QuenbyHandshakeRecv(QuenbyRefT* ref, const uint8_t* message, int32_t length);
/* Starts a stepped operation: runs its first step at once. */
void QuenbyAsyncStart(QuenbyRefT* ref, QuenbyAsyncStepT* step, int32_t doneState, int32_t alert);
void QuenbySecureReset(QuenbyRefT* ref);
/* The CA fetch for the kept Certificate message ended well: builds and checks the chain again from the
   leaf; the connection goes on in AwaitHandshake or fails. */
void QuenbyRecvCertificateAgain(QuenbyRefT* ref);

/* ---- session cache ---- */
int32_t QuenbySessionLookup(const char* host, int32_t port, QuenbySessionT* output);
void QuenbySessionStore(QuenbyRefT* ref);
void QuenbySessionStoreTicket(QuenbyRefT* ref, const uint8_t* message, int32_t length);
void QuenbySessionRemove(const char* host, int32_t port);
int32_t QuenbySessionTicketLookup(const char* host, int32_t port, QuenbySessionT* output);

/* ---- the CA-fetch client, which may be absent from a program ---- */
int32_t FrettleCertStatus(int32_t selector, void* buffer, int32_t size) __attribute__((weak));
int32_t FrettleCertRequest(const QuenbyCertInfoT* info, const char* host, int32_t port) __attribute__((weak));
int32_t FrettleCertCheck(int32_t id) __attribute__((weak));
int32_t FrettleCertRelease(int32_t id) __attribute__((weak));

#ifdef __cplusplus
}
#endif

#endif
