/* Tallis: polled HTTP/1.1 client. One buffer per client holds the request header, upload chunks and the
   received data; it is compacted in place and only grown on request ('ires'). */
#include "netsdk/http/tallis.h"

#include <limits.h>

#include "netsdk/http/httputil.h"
#include "netsdk/http/tallispriv.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/platform/netlibtime.h"
#include "netsdk/tls/quenby.h"

/* TallisCreate raises a smaller requested size to this value. */
#define TALLIS_MIN_BUFFER (4096)
/* Size of the kept header copies and of a redirect's URL. The copies are cut to fit, so code that
   needs a whole header must compare its real length with this first. */
#define TALLIS_TEXT (1024)
#define TALLIS_HOST (256)
/* Past this many bytes the status line is handed to the header parser even without its CRLF. It
   must stay below TALLIS_TEXT, since recvHeader collects the line and a NUL behind it. */
#define TALLIS_STATUS_LINE_MAX (64)
/* Room kept free behind an upload chunk for its framing. */
#define TALLIS_CHUNK_FRAMING (15)
/* Bound on a whole request (redirects and all), however steadily its bytes trickle in. */
#define TALLIS_REQUEST_LIMIT_DEFAULT (600000)
/* Room for a proxy CONNECT request. */
#define TALLIS_CONNECT_AREA (256)

/* Indexed directly by the request kind, so the order of the names must match the values of the
   TALLIS_KIND constants. */
static const char* const kTallisMethods[] = {"HEAD",   "GET",     "POST",  "PUT",
                                             "DELETE", "OPTIONS", "PATCH", "CONNECT"};

/* State of one client. In the shared buffer the bytes from readOffset up to fillLength are still
   to be sent or read, and 0 <= readOffset <= fillLength <= bufferSize must hold. With readOffset
   100 and fillLength 350, 250 bytes are pending. */
struct TallisRefT {
    QuenbyRefT* conn;
    /* Memory group found at creation. Later allocations and frees use it, so they match whatever
       group is current at the time of the call. */
    uint32_t memGroup;
    void* memGroupData;
    NetLibCritT crit;

    int32_t kind;
    /* Peer the socket connects to: the proxy when one is set, otherwise the host of the URL.
       TallisTargetHost gives the host the request is meant for. */
    char host[TALLIS_HOST];
    int32_t port;
    int32_t secure;

    /* States are compared with < and > as well as for equality, so their numeric order is part of
       the logic: connect, send header, send body, receive header, receive body, done. */
    int32_t state;
    /* This and resultCode are taken from the connection at the first failure and kept until the
       next reset. */
    int32_t socketError;
    int32_t resultCode;
    /* Holds -1 until a header has been parsed; 'hres' uses the sign to choose between a transport
       result and an HTTP result. */
    int32_t statusCode;
    uint32_t lastModified;
    int32_t headerLength;
    /* Holds -1 while a chunked upload is open. It becomes 0 when the closing chunk is queued, and
       that lets the update step move on to the response. */
    int64_t postLength;
    /* Holds -1 while the length is unknown. For a body that ends with the connection, or a chunked
       one, the real count is filled in at the end. */
    int64_t contentLength;
    /* Counts payload given to the caller, whereas rawBodyReceived counts bytes off the wire, chunk
       framing included. The two differ for chunked bodies and must not be swapped in length
       checks. */
    int64_t bodyHandedOut;
    /* Progress of TallisRecvAll between calls, which is why its caller has to pass the same buffer
       until it finishes. */
    int32_t recvAllTotal;
    /* Result of the latest receive. A negative value means the connection has ended, which the
       header and chunk parsers need to tell "wait" from "cut off". */
    int32_t lastRecv;

    char* buffer;
    int32_t bufferSize;
    int32_t readOffset;
    int32_t fillLength;
    int64_t rawBodyReceived;
    /* Buffer size needed for a header that did not fit, or 0. While it is set TallisRecv reports
       an overflow; growing the buffer with 'ires' clears it. */
    int32_t headerOverflow;
    /* Payload bytes left in the current chunk. Zero means that a size line or a trailer line comes
       next in the buffer. */
    int32_t chunkRemaining;
    /* Full length of the last formatted header, kept because requestHeader may hold a shortened
       copy. */
    int32_t requestHeaderLength;
    int32_t statusLineRead;

    int32_t redirectCount;
    int32_t redirectMax;
    int32_t timeout;
    /* Tick at which the request times out for lack of progress. It is pushed forward whenever
       bytes arrive or the connection opens, while requestDeadline stays put for the whole request. */
    uint32_t deadline;
    int32_t requestLimit; /* milliseconds; 0 = none */
    uint32_t requestDeadline;
    /* Zero asks for "Connection: Close" on the next request. Sending adds one, and a change of
       host, port or scheme brings back keepAliveDefault. */
    int32_t keepAlive;
    int32_t keepAliveDefault;

    /* Owned header lines that take the place of the default Accept line. The text ends in CRLF,
       which TallisSetAppend ensures. */
    char* appendText;
    /* Allocated size of appendText, not the length of its text, so that a shorter text can reuse
       the block. */
    int32_t appendSize;
    /* Collects the status line byte by byte first, and later holds a copy of the whole header for
       'htxt' and 'info'. */
    char recvHeader[TALLIS_TEXT];
    /* Copy of the sent header, from which a request is repeated when a kept connection turns out
       to be dead. */
    char requestHeader[TALLIS_TEXT];
    char proxy[TALLIS_HOST];

    /* the target behind the proxy; empty host when no proxy is used */
    char tunnelHost[TALLIS_HOST];
    int32_t tunnelPort;
    int32_t tunnelSecure;
    /* the prepared request while a CONNECT occupies the buffer (allocated, owned) */
    char* savedRequest;
    int32_t savedLength;

    uint8_t timedOut;
    uint8_t chunked;
    uint8_t headRequest;
    /* the response has no body whatever its header says: HEAD, 1xx, 204, 304 */
    uint8_t noBody;
    /* The connection is closed once the response is done. It is set from keepAlive, by the
       server's "Connection: close", or by a body that ends with the connection. */
    uint8_t closeAfter;
    /* Set when there is no connection to shut down. It starts as 1, so the first request has to
       connect. */
    uint8_t closed;
    uint8_t connOpen;
    uint8_t debugLevel;
    uint8_t headerCheck;
    uint8_t http10;
    /* Asks the next receive call to move the unread bytes to the front and read more before it
       parses. */
    uint8_t compact;
    uint8_t infoAvailable;
    uint8_t newConnection;
    uint8_t pipelining;
    /* The caller's permission, given with 'pnxt', to go on to the next pipelined response. It is
       used up by that step. */
    uint8_t pipeNext;
    /* Requests queued behind the first one whose responses have not been started yet. */
    uint8_t pipePending;
    uint8_t pipeLost;
    uint8_t reusePut;
    uint8_t retried;
    /* the request went out on a connection kept from an earlier one */
    uint8_t reusedConn;
    /* 0 while chunks are read, 1 after the zero-size chunk while trailer lines are skipped, 2 once
       the empty line has ended the body. */
    uint8_t chunkTrailer;
    /* GETs are formatted in the buffer but not sent. While it is set, another pipelined GET is
       appended instead of starting afresh. */
    uint8_t pipeQueued;
    /* A CONNECT fills the buffer, but it is not yet decided whether it is needed.
       TallisSendRequest either turns this into connectSent or puts the saved request back. */
    uint8_t connectPrepared;
    uint8_t connectSent;
};

/* Shared by all clients of the process; when it is not empty it takes precedence over a client's
   own proxy. */
static char gTallisGlobalProxy[TALLIS_HOST];

/* Uploads are treated differently in three places: they state a Content-Length even when empty,
   they take a new connection unless 'rput' is set, and they are not repeated or redirected. */
static int32_t TallisIsUpload(int32_t kind) {
    return kind == TALLIS_KIND_POST || kind == TALLIS_KIND_PUT || kind == TALLIS_KIND_PATCH;
}

/* Can be called repeatedly: the closed flag lets one disconnect through per connection. The
   request state is left alone, so callers set it themselves. */
static void TallisClose(TallisRefT* ref) {
    if (!ref->closed) {
        (void)QuenbyDisconnect(ref->conn);
        ref->closed = 1;
    }
    ref->connOpen = 0;
}

/* Ends any CONNECT in progress by clearing both flags together with the saved copy; a flag left
   behind would make the next response pass for the proxy's answer. */
static void TallisDropSaved(TallisRefT* ref) {
    NetLibMemFree(ref->savedRequest, 'talc', ref->memGroup, ref->memGroupData);
    ref->savedRequest = NULL;
    ref->savedLength = 0;
    ref->connectPrepared = 0;
    ref->connectSent = 0;
}

/* The prepared request goes back into the buffer in place of the CONNECT. */
static void TallisRestoreSaved(TallisRefT* ref) {
    /* With nothing saved the buffer stays as it is and just the flags are cleared. */
    if (ref->savedRequest != NULL) {
        NetLibMemCopy(ref->buffer, ref->savedRequest, ref->savedLength);
        ref->fillLength = ref->savedLength;
        ref->readOffset = 0;
    }
    TallisDropSaved(ref);
}

/* Host, port and scheme the request is for: the target behind the proxy when there is one. */
static const char* TallisTargetHost(const TallisRefT* ref, int32_t* port, int32_t* secure) {
    if (ref->tunnelHost[0] != '\0') {
        *port = ref->tunnelPort;
        *secure = ref->tunnelSecure;
        return ref->tunnelHost;
    }
    *port = ref->port;
    *secure = ref->secure;
    return ref->host;
}

/* The error values are read before the connection is closed, and just on the first failure, so a
   repeated call cannot replace the original cause. */
static void TallisFail(TallisRefT* ref) {
    if (ref->state != TALLIS_STATE_FAILED) {
        ref->socketError = QuenbyStatus(ref->conn, 'fail', NULL, 0);
        ref->resultCode = QuenbyStatus(ref->conn, 'hres', NULL, 0);
    }
    ref->state = TALLIS_STATE_FAILED;
    TallisClose(ref);
}

/* Clears what belongs to one response. The state, the connection flags, the redirect count and the
   caller's settings are left as they are, so a kept connection survives into the next request. */
static void TallisResetRequest(TallisRefT* ref) {
    ref->recvHeader[0] = '\0';
    ref->requestHeader[0] = '\0';
    /* -1 rather than 0 marks "not known yet" here and for contentLength, because 0 is a valid body
       length. */
    ref->statusCode = -1;
    ref->lastModified = 0;
    ref->headerLength = 0;
    ref->contentLength = -1;
    ref->bodyHandedOut = 0;
    ref->recvAllTotal = 0;
    ref->lastRecv = 0;
    ref->rawBodyReceived = 0;
    ref->headerOverflow = 0;
    ref->chunkRemaining = 0;
    ref->statusLineRead = 0;
    ref->socketError = 0;
    ref->resultCode = 0;
    ref->timedOut = 0;
    ref->chunked = 0;
    ref->chunkTrailer = 0;
    ref->headRequest = 0;
    ref->noBody = 0;
    ref->http10 = 0;
    ref->compact = 0;
    ref->infoAvailable = 0;
    ref->pipeNext = 0;
    ref->pipeLost = 0;
    ref->retried = 0;
    ref->readOffset = 0;
    ref->fillLength = 0;
    ref->pipePending = 0;
}

/* Returns null when any part cannot be created, after releasing the parts already made. No
   connection is opened until the first request. */
TallisRefT* TallisCreate(int32_t bufferSize) {
    uint32_t group = 0;
    void* groupData = NULL;
    NetLibMemGroupQuery(&group, &groupData);
    if (bufferSize < TALLIS_MIN_BUFFER) {
        bufferSize = TALLIS_MIN_BUFFER;
    }
    QuenbyRefT* conn = QuenbyCreate();
    if (conn == NULL) {
        return NULL;
    }
    TallisRefT* ref = (TallisRefT*)NetLibMemAlloc((int32_t)sizeof(*ref), 'talc', group, groupData);
    if (ref == NULL) {
        QuenbyDestroy(conn);
        return NULL;
    }
    NetLibMemClear(ref, (int32_t)sizeof(*ref));
    ref->conn = conn;
    ref->memGroup = group;
    ref->memGroupData = groupData;
    ref->buffer = (char*)NetLibMemAlloc(bufferSize, 'talc', group, groupData);
    /* The critical section is tried only when the buffer exists, so this single branch cleans up
       after either failure without having to undo an initialised section. */
    if (ref->buffer == NULL || NetLibCritInit(&ref->crit, "Tallis") != 0) {
        NetLibMemFree(ref->buffer, 'talc', group, groupData);
        QuenbyDestroy(conn);
        NetLibMemFree(ref, 'talc', group, groupData);
        return NULL;
    }
    ref->bufferSize = bufferSize;
    ref->timeout = 30000;
    ref->requestLimit = TALLIS_REQUEST_LIMIT_DEFAULT;
    ref->redirectMax = 3;
    ref->debugLevel = 1;
    ref->headerCheck = 1;
    /* Without this, TallisClose would disconnect a connection that was never opened and the first
       request would try to reuse it. */
    ref->closed = 1;
    TallisResetRequest(ref);
    return ref;
}

/* Does not enter the critical section it destroys, so no other thread may still be using the
   client. */
void TallisDestroy(TallisRefT* ref) {
    if (ref == NULL) {
        return;
    }
    QuenbyDestroy(ref->conn);
    TallisDropSaved(ref);
    NetLibMemFree(ref->buffer, 'talc', ref->memGroup, ref->memGroupData);
    NetLibMemFree(ref->appendText, 'talc', ref->memGroup, ref->memGroupData);
    NetLibCritKill(&ref->crit);
    NetLibMemFree(ref, 'talc', ref->memGroup, ref->memGroupData);
}

/* Appends formatted text at *at within limit; returns 0, or -1 when it does not fit (the needed size is
   still accounted in *need). */
static int32_t TallisAppendf(char* area, int32_t limit, int32_t* at, int32_t* need, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
/* The text must leave room for its NUL: with limit 10 and *at 4, five characters fit and six do
   not. After a failure *at equals limit, so later calls write nothing but go on adding to *need,
   which ends up as the full size. */
static int32_t TallisAppendf(char* area, int32_t limit, int32_t* at, int32_t* need, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t room = limit - *at;
    int32_t written = NetLibVsnprintf(room > 0 ? area + *at : NULL, room > 0 ? room : 0, format, args);
    va_end(args);
    if (written < 0) {
        return -1;
    }
    *need += written;
    if (written >= room) {
        *at = limit;
        return -1;
    }
    *at += written;
    return 0;
}

/* Writes the header behind whatever is already in the buffer, so pipelined requests line up one
   after another. If it does not fit, fillLength is unchanged and the half-written bytes do not
   count. */
static int32_t TallisFormatHeader(TallisRefT* ref, const char* path, int64_t length) {
    char* area = ref->buffer + ref->fillLength;
    int32_t limit = ref->bufferSize - ref->fillLength;
    int32_t at = 0;
    int32_t need = 0;
    int32_t fail = 0;
    int32_t port = 0;
    int32_t secure = 0;
    const char* host = TallisTargetHost(ref, &port, &secure);
    int32_t defaultPort = port == 80 || (secure && port == 443);
    if (ref->tunnelHost[0] != '\0' && !secure) {
        /* a forwarding proxy is given the absolute form of the target */
        char authority[TALLIS_HOST + 8];
        (void)NetLibSnprintf(authority, (int32_t)sizeof(authority), defaultPort ? "%s" : "%s:%d", host,
                             (int)port);
        /* Results are collected with |= instead of returning early, so all parts are measured and
           the reported size is complete. */
        fail |= TallisAppendf(area, limit, &at, &need, "%s http://%s%s%s HTTP/1.1\r\n",
                              kTallisMethods[ref->kind], authority, path[0] == '/' ? "" : "/", path);
    } else {
        fail |= TallisAppendf(area, limit, &at, &need, "%s %s%s HTTP/1.1\r\n", kTallisMethods[ref->kind],
                              path[0] == '/' ? "" : "/", path);
    }
    if (defaultPort) {
        fail |= TallisAppendf(area, limit, &at, &need, "Host: %s\r\n", host);
    } else {
        fail |= TallisAppendf(area, limit, &at, &need, "Host: %s:%d\r\n", host, (int)port);
    }
    /* A length of -1 announces a chunked body. An upload of length 0 still sends "Content-Length:
       0", whereas a GET of length 0 sends no length line. */
    if (length == -1) {
        fail |= TallisAppendf(area, limit, &at, &need, "Transfer-Encoding: chunked\r\n");
    } else if (length > 0 || TallisIsUpload(ref->kind)) {
        fail |= TallisAppendf(area, limit, &at, &need, "Content-Length: %lld\r\n",
                              (long long)(length > 0 ? length : 0));
    }
    if (ref->keepAlive == 0) {
        fail |= TallisAppendf(area, limit, &at, &need, "Connection: Close\r\n");
    }
    /* A User-Agent line in the caller's appended text replaces the built-in one; sending both
       would give the header twice. */
    if (ref->appendText == NULL || NetLibStristr(ref->appendText, "User-Agent:") == NULL) {
        fail |=
            TallisAppendf(area, limit, &at, &need, "User-Agent: Tallis %d.%d/FT %d.%d.%d.%d.%d (Windows)\r\n",
                          1, 3, 15, 1, 5, 0, 1);
    }
    if (ref->appendText != NULL) {
        /* Passed as an argument to "%s", so percent signs in the caller's text are not taken for
           format directives. */
        fail |= TallisAppendf(area, limit, &at, &need, "%s", ref->appendText);
    } else {
        fail |= TallisAppendf(area, limit, &at, &need, "Accept: */*\r\n");
    }
    fail |= TallisAppendf(area, limit, &at, &need, "\r\n");
    if (fail != 0) {
        /* Whole buffer size needed, the NUL included: 3000 bytes already queued and a header of
           1500 give 4501, the value a caller can hand to 'ires'. */
        ref->headerOverflow = ref->fillLength + need + 1;
        return TALLIS_ERR_HEADER_OVERFLOW;
    }
    NetLibStrsubzcpy(ref->requestHeader, (int32_t)sizeof(ref->requestHeader), area, at);
    /* A non-empty buffer means an earlier request is queued in front, so one more response will
       follow the first. */
    if (ref->fillLength > 0 && ref->pipelining) {
        ref->pipePending += 1;
    }
    /* The NUL behind the header is not counted, so a body or the next request overwrites it. */
    ref->fillLength += at;
    ref->requestHeaderLength = at;
    return 0;
}

/* 1 when the URL holds a blank, a control byte or DEL: copied into the request line, such a byte could end
   the line early and add a header or a whole request of the sender's choosing. */
static int32_t TallisUrlHasUnsafeByte(const char* url) {
    /* Read as unsigned bytes, so that UTF-8 bytes such as 0xC3 are not negative and do not fall
       under the blank comparison. */
    for (const unsigned char* at = (const unsigned char*)url; *at != '\0'; ++at) {
        if (*at <= ' ' || *at == 0x7f) {
            return 1;
        }
    }
    return 0;
}

/* Scheme, host and port of an http or https URL; the path, or null when the URL is not one. */
static const char* TallisParseTarget(const char* url, char* host, int32_t* port, int32_t* secure) {
    char scheme[16];
    const char* path = HttpUrlParse(url, scheme, (int32_t)sizeof(scheme), host, TALLIS_HOST, port, secure);
    if (path == NULL || host[0] == '\0' ||
        (NetLibStricmp(scheme, "http") != 0 && NetLibStricmp(scheme, "https") != 0)) {
        return NULL;
    }
    *secure = NetLibStricmp(scheme, "https") == 0;
    /* A port outside 1 to 65535 falls back to the scheme's default: 70000 on an https URL becomes
       443. */
    if (*port <= 0 || *port > 65535) {
        *port = *secure ? 443 : 80;
    }
    return path;
}

/* Builds the request in the buffer and decides whether a kept connection can carry it, but sends
   nothing. Returns a negative error or a count of body bytes: those copied when data is given,
   otherwise the announced length capped to 32 bits. */
static int32_t TallisFormatRequest(TallisRefT* ref, int32_t kind, const char* url, const char* data,
                                   int64_t length) {
    /* Only a GET that joins an unsent queue may keep the buffer's content. Anything else starts
       with an empty buffer, or it would be sent behind leftovers of the previous exchange. */
    int32_t keepQueued = ref->pipelining && kind == TALLIS_KIND_GET && ref->pipeQueued;
    /* The response to an unfinished request could still arrive on the old connection and be taken
       for the new one's, so this forces a new connection below. */
    int32_t previousUnfinished = ref->state >= TALLIS_STATE_CONNECT && ref->state < TALLIS_STATE_DONE;
    ref->kind = kind;
    TallisDropSaved(ref);
    if (!keepQueued) {
        if (ref->state != TALLIS_STATE_IDLE) {
            TallisResetRequest(ref);
        }
        ref->fillLength = 0;
        ref->readOffset = 0;
    }
    if (url == NULL || TallisUrlHasUnsafeByte(url)) {
        return TALLIS_ERR_URL;
    }
    /* the connection goes to the proxy when there is one, else to the URL's host */
    const char* proxy = gTallisGlobalProxy[0] != '\0' ? gTallisGlobalProxy : ref->proxy;
    char proxyUrl[TALLIS_HOST + 8];
    const char* connectTo = url;
    if (proxy[0] != '\0') {
        /* a bare "host:port" would read as a scheme */
        (void)NetLibSnprintf(proxyUrl, (int32_t)sizeof(proxyUrl),
                             NetLibStristr(proxy, "://") != NULL ? "%s" : "http://%s", proxy);
        connectTo = proxyUrl;
    }
    char host[TALLIS_HOST];
    int32_t port = 0;
    int32_t secure = 0;
    const char* path = TallisParseTarget(connectTo, host, &port, &secure);
    if (path == NULL) {
        return TALLIS_ERR_URL;
    }
    char targetHost[TALLIS_HOST];
    int32_t targetPort = 0;
    int32_t targetSecure = 0;
    if (proxy[0] != '\0') {
        path = TallisParseTarget(url, targetHost, &targetPort, &targetSecure);
        if (path == NULL) {
            return TALLIS_ERR_URL;
        }
    }
    /* These fields describe the peer of the socket. When any of them changes, the open connection
       leads elsewhere and cannot be reused. */
    if (secure != ref->secure || NetLibStricmp(host, ref->host) != 0 || port != ref->port) {
        ref->keepAlive = ref->keepAliveDefault;
        NetLibStrnzcpy(ref->host, host, (int32_t)sizeof(ref->host));
        ref->port = port;
        ref->secure = secure;
        ref->newConnection = 1;
    }
    /* An upload avoids a kept connection by default: if that connection had died, the update step
       could not repeat the request, as its body is not stored. 'rput' lifts this. */
    if (QuenbyStatus(ref->conn, 'stat', NULL, 0) < 0 || ref->closed || previousUnfinished ||
        (TallisIsUpload(kind) && !ref->reusePut)) {
        ref->newConnection = 1;
    }
    if (proxy[0] != '\0') {
        /* The proxy may be the same, but a tunnel already open leads to the old target, so a new
           target needs a new connection. */
        if (targetSecure != ref->tunnelSecure || NetLibStricmp(targetHost, ref->tunnelHost) != 0 ||
            targetPort != ref->tunnelPort) {
            ref->newConnection = 1;
        }
        NetLibStrnzcpy(ref->tunnelHost, targetHost, (int32_t)sizeof(ref->tunnelHost));
        ref->tunnelPort = targetPort;
        ref->tunnelSecure = targetSecure;
    } else {
        if (ref->tunnelHost[0] != '\0') {
            ref->newConnection = 1; /* a kept connection to a proxy is not the host's */
        }
        /* An empty host is the mark for "no proxy" that TallisTargetHost and the header formatting
           test. */
        ref->tunnelHost[0] = '\0';
        ref->tunnelPort = 0;
        ref->tunnelSecure = 0;
    }
    /* Offset at which this request begins; above 0 it stands behind queued ones, and the buffer
       must not be given over to a CONNECT. */
    int32_t start = ref->fillLength;
    int32_t result = TallisFormatHeader(ref, path, length);
    if (result < 0) {
        return result;
    }
    ref->postLength = length;
    result = length > 0 ? (length > INT32_MAX ? INT32_MAX : (int32_t)length) : 0;
    if (data != NULL && length > 0) {
        int32_t room = ref->bufferSize - ref->fillLength;
        /* Copies what fits behind the header; the caller passes the rest to TallisSend. With a
           4096-byte buffer, a 200-byte header and a 10000-byte body, 3896 bytes are taken and
           returned, and 6104 remain. */
        int32_t take = length < room ? (int32_t)length : room;
        NetLibMemCopy(ref->buffer + ref->fillLength, data, take);
        ref->fillLength += take;
        result = take;
    }
    ref->headRequest = kind == TALLIS_KIND_HEAD;
    if (ref->tunnelHost[0] != '\0' && ref->tunnelSecure && start == 0) {
        /* the request waits while a CONNECT asks the proxy for a tunnel to the target */
        char connect[TALLIS_CONNECT_AREA];
        int32_t connectLength =
            NetLibSnprintf(connect, (int32_t)sizeof(connect), "%s %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n",
                           kTallisMethods[TALLIS_KIND_CONNECT], ref->tunnelHost, (int)ref->tunnelPort,
                           ref->tunnelHost, (int)ref->tunnelPort);
        /* The host appears twice in the CONNECT. With port 443 the fixed text takes 37 characters,
           so a host of up to 109 characters fits into the 256-byte area with its NUL. */
        if (connectLength < 0 || connectLength >= (int32_t)sizeof(connect)) {
            ref->fillLength = 0;
            return TALLIS_ERR_HEADER_OVERFLOW;
        }
        ref->savedRequest = (char*)NetLibMemAlloc(ref->fillLength, 'talc', ref->memGroup, ref->memGroupData);
        if (ref->savedRequest == NULL) {
            ref->fillLength = 0;
            return TALLIS_ERR_MEMORY;
        }
        /* The whole request, including the body bytes taken so far, moves aside before the CONNECT
           overwrites the buffer. */
        NetLibMemCopy(ref->savedRequest, ref->buffer, ref->fillLength);
        ref->savedLength = ref->fillLength;
        NetLibMemCopy(ref->buffer, connect, connectLength);
        ref->fillLength = connectLength;
        ref->readOffset = 0;
        ref->connectPrepared = 1;
    }
    return result;
}

static void TallisUpdateLocked(TallisRefT* ref);

/* Sends the prepared buffer over the kept connection or a new one, then runs one update step so
   the request starts without waiting for the next poll. Redirects come through here too. */
static void TallisSendRequest(TallisRefT* ref) {
    if (!ref->newConnection && !ref->closed) {
        /* a kept connection that has data or an error pending cannot carry a new request */
        char probe = 0;
        /* Zero is the one good answer: nothing waiting and no error. A byte would be a leftover of
           an earlier response, and a negative result means the peer has closed. */
        if (QuenbyRecv(ref->conn, &probe, 1) != 0) {
            ref->newConnection = 1;
        }
    }
    if (ref->connectPrepared) {
        if (ref->newConnection || ref->closed) {
            ref->connectSent = 1; /* the CONNECT goes first; TLS starts when the proxy agrees */
            ref->connectPrepared = 0;
        } else {
            TallisRestoreSaved(ref); /* the tunnel is kept: the request goes straight through it */
        }
    }
    ref->deadline = NetLibTick() + (uint32_t)ref->timeout;
    ref->statusLineRead = 0;
    /* Must be taken before newConnection is cleared below. It permits the single repeat when a
       kept connection dies before it answers. */
    ref->reusedConn = !(ref->newConnection || ref->closed);
    if (ref->newConnection || ref->closed) {
        TallisClose(ref);
        /* Connects to the peer, which is the proxy when one is used; the target's name comes into
           play in TallisOpenTunnel. */
        if (QuenbyConnect(ref->conn, ref->secure, ref->host, 0, ref->port) < 0) {
            TallisFail(ref);
            return;
        }
        ref->closed = 0;
        ref->newConnection = 0;
        ref->state = TALLIS_STATE_CONNECT;
    } else {
        ref->state = TALLIS_STATE_SEND_HEADER;
    }
    /* Read before the increment, so that closeAfter agrees with the "Connection: Close" line
       already written into this request. */
    if (ref->keepAlive == 0) {
        ref->closeAfter = 1;
    } else {
        ref->closeAfter = 0;
    }
    ref->keepAlive += 1;
    TallisUpdateLocked(ref);
}

/* With pipelining, a GET with a URL is only queued, and a later call with a null URL sends the
   whole queue. Without pipelining the request is sent at once. The result is negative when the
   request could not be built. */
int32_t TallisGet(TallisRefT* ref, const char* url, int32_t headOnly) {
    NetLibCritEnter(ref->crit);
    ref->redirectCount = 0;
    if (url != NULL) {
        int32_t result =
            TallisFormatRequest(ref, headOnly ? TALLIS_KIND_HEAD : TALLIS_KIND_GET, url, NULL, 0);
        if (result < 0) {
            NetLibCritLeave(ref->crit);
            return result;
        }
    }
    /* through a proxy every GET goes alone: the CONNECT takes the buffer that a queue would fill */
    int32_t proxied = ref->tunnelHost[0] != '\0';
    /* Three cases: queue the request, send now, or do nothing. The last one is the null-URL call
       that ends a pipelined batch through a proxy, where the GETs have already gone out one by
       one. */
    if (ref->pipelining && url != NULL && !proxied) {
        ref->pipeQueued = 1;
    } else if (!(ref->pipelining && url == NULL && proxied && !ref->pipeQueued)) {
        ref->pipeQueued = 0;
        /* Set here and not in TallisSendRequest, so that a chain of redirects shares one time
           limit. */
        ref->requestDeadline = NetLibTick() + (uint32_t)ref->requestLimit;
        TallisSendRequest(ref);
    }
    NetLibCritLeave(ref->crit);
    return 0;
}

/* Returns how many body bytes were accepted, or a negative error. The caller hands the remaining
   bytes to TallisSend and, for a chunked upload, finishes with a length of 0. */
int32_t TallisPost(TallisRefT* ref, const char* url, const char* data, int64_t length, int32_t put) {
    /* Given data without a positive length is measured as text, even when the length is -1. A
       chunked upload therefore needs null data and a length of -1; other negative lengths count as
       an empty body. */
    if (data != NULL && length <= 0) {
        length = NetLibStrnLen(data, INT32_MAX);
    } else if (data == NULL && length < -1) {
        length = 0;
    }
    NetLibCritEnter(ref->crit);
    ref->redirectCount = 0;
    ref->pipeQueued = 0;
    int32_t result = TallisFormatRequest(ref, put ? TALLIS_KIND_PUT : TALLIS_KIND_POST, url, data, length);
    if (result >= 0) {
        ref->requestDeadline = NetLibTick() + (uint32_t)ref->requestLimit;
        TallisSendRequest(ref);
    }
    NetLibCritLeave(ref->crit);
    return result;
}

/* Sends what is pending in the buffer; 1 when all of it has gone. */
static int32_t TallisSendPending(TallisRefT* ref) {
    /* The connection may take part of the bytes; readOffset remembers the place for the next call.
       A result of 0 covers both "try later" and failure, so callers that care look at the state. */
    while (ref->readOffset < ref->fillLength) {
        int32_t sent =
            QuenbySend(ref->conn, ref->buffer + ref->readOffset, ref->fillLength - ref->readOffset);
        if (sent < 0) {
            TallisFail(ref);
            return 0;
        }
        if (sent == 0) {
            return 0;
        }
        ref->readOffset += sent;
    }
    ref->readOffset = 0;
    ref->fillLength = 0;
    return 1;
}

/* Returns the bytes accepted, 0 when the caller should try again later, or a negative value on
   failure or once the body phase is over. One call may take less than it was offered. */
int32_t TallisSend(TallisRefT* ref, const char* data, int32_t length) {
    NetLibCritEnter(ref->crit);
    int32_t result = 0;
    if (ref->state < TALLIS_STATE_SEND_BODY || ref->connectSent) {
        result = 0; /* nothing goes out before the header, nor to the proxy before its tunnel is open */
    } else if (ref->state > TALLIS_STATE_SEND_BODY) {
        result = -1;
    } else if (ref->postLength != -1) {
        /* With a known length the data goes straight to the connection, unbuffered. The buffer is
           already empty, because the body state is entered after the header and first body bytes
           have gone. */
        if (data != NULL && length > 0) {
            int32_t chunk = length < ref->bufferSize ? length : ref->bufferSize;
            result = QuenbySend(ref->conn, data, chunk);
        }
    } else if (ref->fillLength > ref->readOffset && !TallisSendPending(ref)) {
        result = 0; /* the previous chunk is still going out */
    } else {
        ref->readOffset = 0;
        ref->fillLength = 0;
        /* A 4096-byte buffer takes at most 4081 payload bytes: "ff1" and CRLF make 5, the payload
           4081 and the closing CRLF 2, together 4088. Even eight size digits and both CRLFs need
           just 12 of the 15 bytes. */
        int32_t room = ref->bufferSize - TALLIS_CHUNK_FRAMING;
        int32_t take = length < room ? length : room;
        if (length > 0 && data != NULL && take > 0) {
            int32_t at = NetLibSnprintf(ref->buffer, ref->bufferSize, "%x\r\n", (unsigned)take);
            NetLibMemCopy(ref->buffer + at, data, take);
            at += take;
            ref->buffer[at++] = '\r';
            ref->buffer[at++] = '\n';
            ref->fillLength = at;
            /* The chunk counts as accepted once it is in the buffer. What the connection does not
               take now goes out with later updates, and until then further chunks are refused with
               0. */
            result = take;
        } else if (length == 0) {
            /* The zero-size chunk with an empty trailer ends the body. Clearing postLength then
               allows the update step to accept the response. */
            ref->fillLength = NetLibSnprintf(ref->buffer, ref->bufferSize, "0\r\n\r\n");
            ref->postLength = 0;
        }
        (void)TallisSendPending(ref);
    }
    NetLibCritLeave(ref->crit);
    return result;
}

/* Parses an unsigned decimal that must fit a signed 64-bit value; -1 when absent or too large. */
static int64_t TallisParseLength(const char* text) {
    /* A sign, a missing digit or anything but blanks between the number and the line end gives -1,
       so "+5" and "12, 12" are both refused. */
    while (*text == ' ' || *text == '\t') {
        text++;
    }
    if (*text < '0' || *text > '9') {
        return -1;
    }
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        int32_t digit = *text - '0';
        /* Tested before multiplying, since signed overflow is undefined. For 922337203685477580 a
           next digit of 7 reaches exactly INT64_MAX and passes, while 8 is refused. */
        if (value > (INT64_MAX - digit) / 10) {
            return -1;
        }
        value = value * 10 + digit;
    }
    while (*text == ' ' || *text == '\t') {
        text++;
    }
    return (*text == '\r' || *text == '\n' || *text == '\0') ? value : -1;
}

static int32_t TallisSchemeIs(const char* url, const char* scheme) {
    int32_t length = NetLibStrnLen(scheme, 16);
    return NetLibStrnicmp(url, scheme, length) == 0 && url[length] == ':';
}

static int32_t TallisFormatRequest(TallisRefT* ref, int32_t kind, const char* url, const char* data,
                                   int64_t length);

/* The proxy agreed to the CONNECT: TLS to the target starts on the same connection, then the saved request
   goes through it. */
static void TallisOpenTunnel(TallisRefT* ref) {
    /* The target's name must be set before 'secu' starts TLS on the open connection. If either
       call is refused, the saved request is dropped and the exchange fails. */
    if (QuenbyControl(ref->conn, 'host', 0, 0, ref->tunnelHost) != 0 ||
        QuenbyControl(ref->conn, 'secu', 0, 0, NULL) != 0) {
        TallisDropSaved(ref);
        TallisFail(ref);
        return;
    }
    TallisRestoreSaved(ref);
    /* Forgets the proxy's answer, so that its status and lengths are not reported as the target's. */
    ref->statusCode = -1;
    ref->headerLength = 0;
    ref->contentLength = -1;
    ref->rawBodyReceived = 0;
    ref->recvHeader[0] = '\0';
    ref->chunked = 0;
    ref->noBody = 0;
    ref->http10 = 0;
    ref->infoAvailable = 0;
    ref->statusLineRead = 0;
    ref->keepAlive += 1;
    ref->newConnection = 0;
    ref->deadline = NetLibTick() + (uint32_t)ref->timeout;
    /* Back to the connect state: the update step waits until the connection reports itself ready
       again before it sends the restored request. */
    ref->state = TALLIS_STATE_CONNECT;
}

/* Runs whenever more bytes may have completed the header and returns without a change of state
   while the end is missing. Otherwise it settles how the body is framed and then handles interim
   answers, tunnel answers and redirects. */
static void TallisProcessHeader(TallisRefT* ref) {
    /* find the end of the header within the buffered bytes only */
    int32_t end = -1;
    /* The bound i + 3 keeps the four-byte comparison inside the received bytes; what lies behind
       fillLength is stale. */
    for (int32_t i = 0; i + 3 < ref->fillLength; i++) {
        if (ref->buffer[i] == '\r' && ref->buffer[i + 1] == '\n' && ref->buffer[i + 2] == '\r' &&
            ref->buffer[i + 3] == '\n') {
            end = i;
            break;
        }
    }
    if (end < 0) {
        /* Without an end there are three outcomes: a closed connection fails, a full buffer
           reports the size needed (4097 for 4096), and otherwise the next receive goes on. */
        if (ref->lastRecv < 0) {
            TallisFail(ref);
        } else if (ref->fillLength >= ref->bufferSize) {
            ref->headerOverflow = ref->fillLength + 1;
        }
        return;
    }
    ref->headerOverflow = 0;
    /* For an end at offset 100 the header takes 104 bytes and the NUL goes to offset 102, which
       leaves the last header line with its own CRLF. */
    ref->headerLength = end + 4;
    /* a text copy ending after the first CRLF of the pair, NUL-terminated for the value lookups */
    /* the whole header is read in place: a NUL replaces the CR of the closing pair (a byte nobody reads
       again), so the lookups never pass the header's end */
    ref->buffer[end + 2] = '\0';
    const char* header = ref->buffer;
    /* 'hver' can turn this check off, but the status code must still lie between 100 and 999. */
    if (ref->headerCheck && NetLibStrnicmp(header, "HTTP", 4) != 0) {
        TallisFail(ref);
        return;
    }
    ref->http10 = NetLibStrnicmp(header, "HTTP/1.0", 8) == 0;
    ref->statusCode = HttpParseStatusCode(header);
    if (ref->statusCode < 100 || ref->statusCode > 999) {
        TallisFail(ref);
        return;
    }
    ref->contentLength = -1;
    ref->chunked = 0;
    char value[64];
    if (HttpHeaderGetValue(NULL, header, "transfer-encoding", value, (int32_t)sizeof(value), NULL) == 0 &&
        NetLibStricmp(value, "chunked") == 0) {
        ref->chunked = 1;
    }
    /* Two framings, or two lengths that disagree, would let this client and a proxy on the way split
       the stream into different responses: such a response fails. */
    for (const char* lengthText = HttpHeaderFind(header, "content-length"); lengthText != NULL;
         lengthText = HttpHeaderFind(lengthText, "content-length")) {
        int64_t length = TallisParseLength(lengthText);
        /* A repeated length is accepted if it agrees: 12 and 12 pass, 12 and 13 fail. Any
           Transfer-Encoding beside a Content-Length fails as well. */
        if (length < 0 || (ref->contentLength >= 0 && length != ref->contentLength) ||
            HttpHeaderFind(header, "transfer-encoding") != NULL) {
            TallisFail(ref); /* nor may a length we cannot read frame the body */
            return;
        }
        ref->contentLength = length;
    }
    char date[64];
    ref->lastModified = 0;
    if (HttpHeaderGetValue(NULL, header, "last-modified", date, (int32_t)sizeof(date), NULL) == 0) {
        int64_t seconds = NetLibTimeStrParse(date);
        /* A date that cannot be read, or one that does not fit 32 bits, becomes 0. */
        ref->lastModified = seconds > 0 && seconds <= UINT32_MAX ? (uint32_t)seconds : 0;
    }
    if (!ref->closeAfter &&
        HttpHeaderGetValue(NULL, header, "connection", value, (int32_t)sizeof(value), NULL) == 0 &&
        NetLibStricmp(value, "close") == 0) {
        ref->closeAfter = 1;
        /* A server that is about to close will not answer the queued requests. The caller finds
           out through 'plst' and has to send them again. */
        if (ref->pipePending > 0) {
            ref->pipePending = 0;
            ref->pipeLost = 1;
        }
    }
    /* Set by an interim 1xx answer and cleared by the final header, so 'info' has to be polled
       between the two. */
    ref->infoAvailable = ref->statusCode < 200;
    NetLibStrsubzcpy(ref->recvHeader, (int32_t)sizeof(ref->recvHeader), header, end + 2);
    /* Whatever followed the header in the same receive is body already, so counting and reading
       both start behind the header. */
    ref->rawBodyReceived = ref->fillLength - ref->headerLength;
    ref->readOffset = ref->headerLength;
    /* An HTTP/1.0 answer that announces 0 but is followed by bytes is read until the connection
       closes, so its body is not lost. */
    if (ref->http10 && ref->contentLength == 0 && ref->rawBodyReceived > 0) {
        ref->contentLength = -1;
    }
    int32_t proxyAnswer = 0;
    /* Interim answers do not settle the CONNECT; the first status of 200 or above does. */
    if (ref->connectSent && ref->statusCode >= 200) {
        ref->connectSent = 0;
        if (ref->statusCode < 300 && ref->rawBodyReceived == 0) {
            TallisOpenTunnel(ref);
            return;
        }
        /* the proxy refused the tunnel (or sent bytes where TLS must start): its answer is the caller's */
        TallisDropSaved(ref);
        /* The proxy's refusal may carry an error page even when the original request was a HEAD,
           so its body must remain readable. */
        ref->headRequest = 0;
        ref->closeAfter = 1;
        proxyAnswer = 1;
    }
    /* RFC 9112: these end at their header; a length or chunking they announce frames nothing, and the
       bytes behind the header belong to the next response */
    ref->noBody =
        ref->headRequest || ref->statusCode < 200 || ref->statusCode == 204 || ref->statusCode == 304;
    if (ref->noBody) {
        ref->chunked = 0;
    }
    /* A chunked body is not complete at this point whatever its byte count; its end is found when
       the caller reads the framing. */
    if (ref->noBody ||
        (ref->contentLength >= 0 && ref->rawBodyReceived >= ref->contentLength && !ref->chunked)) {
        ref->state = TALLIS_STATE_DONE;
    } else {
        ref->state = TALLIS_STATE_RECV_BODY;
    }
    if (ref->statusCode < 200) {
        /* an interim answer: drop it and read the next header */
        NetLibMemCopy(ref->buffer, ref->buffer + ref->headerLength, ref->fillLength - ref->headerLength);
        /* A plain "HTTP/1.1 100 Continue" with its empty line takes 25 bytes. Bytes of the final
           header behind them move to the front and are parsed on the next update, even if nothing
           new arrives. */
        ref->fillLength -= ref->headerLength;
        ref->readOffset = 0;
        ref->headerLength = 0;
        ref->rawBodyReceived = 0;
        ref->state = TALLIS_STATE_RECV_HEADER;
        return;
    }
    int32_t code = ref->statusCode;
    /* 300 leaves the choice to the caller and 304 is an answer to a conditional request, so
       neither is followed. A redirectMax of 0 hands all 3xx answers to the caller. */
    if (!proxyAnswer && code >= 300 && code < 400 && code != 300 && code != 304 && ref->redirectMax > 0 &&
        (ref->kind == TALLIS_KIND_HEAD || ref->kind == TALLIS_KIND_GET)) {
        /* only body-less requests are followed: an upload's redirect goes to its caller, whose body would
           otherwise be lost */
        char location[TALLIS_TEXT];
        /* The URL goes into a local copy because the next request is formatted over the buffer
           that header points into. A redirect without a usable Location fails. */
        if (TallisLocationUrl(ref, header, location, (int32_t)sizeof(location)) != 0) {
            TallisFail(ref);
            return;
        }
        int32_t toHttp = TallisSchemeIs(location, "http");
        int32_t toHttps = TallisSchemeIs(location, "https");
        int32_t targetPort = 0;
        int32_t targetSecure = 0;
        (void)TallisTargetHost(ref, &targetPort, &targetSecure);
        if (targetSecure && toHttp) {
            return; /* never leave a secure connection for an unsecure one: the caller sees the 3xx */
        }
        /* Other schemes cannot be requested here, so the caller gets the 3xx as it came. */
        if (!toHttp && !toHttps) {
            return;
        }
        ref->redirectCount += 1;
        /* With the default maximum of 3, three redirects are followed and the fourth fails the
           request. */
        if (ref->redirectCount > ref->redirectMax) {
            TallisFail(ref);
            return;
        }
        if (ref->closeAfter) {
            TallisClose(ref);
        }
        /* the rest of this response would confuse the next one on the same connection */
        if (ref->state != TALLIS_STATE_DONE ||
            ref->rawBodyReceived > (ref->noBody || ref->contentLength < 0 ? 0 : ref->contentLength)) {
            ref->newConnection = 1;
        }
        ref->pipePending = 0;
        int32_t redirects = ref->redirectCount;
        int32_t newConnection = ref->newConnection;
        ref->state = TALLIS_STATE_DONE;
        /* Only GET and HEAD get this far, so the request is rebuilt without a body and keeps its
           kind. */
        if (TallisFormatRequest(ref, ref->kind, location, NULL, 0) < 0) {
            TallisFail(ref);
            return;
        }
        ref->newConnection |= newConnection;
        ref->redirectCount = redirects;
        TallisSendRequest(ref);
    }
}

/* Reads until the buffer is full, nothing more is waiting, or the body is complete. When the
   buffer is full, reading resumes after the caller has taken bytes or the buffer has been
   compacted. */
static void TallisRecvData(TallisRefT* ref) {
    if (ref->readOffset == ref->fillLength) {
        ref->readOffset = 0;
        ref->fillLength = 0;
    }
    while (ref->fillLength < ref->bufferSize) {
        int32_t got = QuenbyRecv(ref->conn, ref->buffer + ref->fillLength, ref->bufferSize - ref->fillLength);
        ref->lastRecv = got;
        if (got > 0) {
            ref->deadline = NetLibTick() + (uint32_t)ref->timeout;
            ref->fillLength += got;
            ref->rawBodyReceived += got;
            /* Bytes beyond the announced length stay in the buffer; in a pipeline they are the
               start of the next response. */
            if (!ref->chunked && ref->contentLength >= 0 && ref->rawBodyReceived >= ref->contentLength) {
                ref->state = TALLIS_STATE_DONE;
                return;
            }
            continue;
        }
        if (got == 0) {
            return;
        }
        if (ref->chunked) {
            /* the chunk framing, read by the caller, tells whether the body was complete */
            ref->closeAfter = 1;
            TallisClose(ref);
            ref->state = TALLIS_STATE_DONE;
        } else if (ref->contentLength < 0 || ref->rawBodyReceived >= ref->contentLength) {
            /* The close marks the end of a body of unknown length, so the received count becomes
               its length and the completion checks work as for an announced one. */
            ref->contentLength = ref->rawBodyReceived;
            ref->closeAfter = 1;
            TallisClose(ref);
            ref->state = TALLIS_STATE_DONE;
        } else {
            /* The connection ended short of the announced length, for example 60 bytes of 100, so
               the partial body is not reported as complete. */
            TallisFail(ref);
        }
        return;
    }
}

/* One step of the state machine, run inside the critical section. The states are tested in order
   with separate ifs, so a single call can pass through several of them as long as the connection
   keeps up. */
static void TallisUpdateLocked(TallisRefT* ref) {
    uint32_t now = NetLibTick();
    /* The signed difference survives the wrap of the tick counter: with a deadline of 0x10 and now
       at 0xFFFFFFF0 it is -32, not yet due, and at 0x20 it is 16, due. */
    if (ref->state >= TALLIS_STATE_CONNECT && ref->state <= TALLIS_STATE_RECV_BODY &&
        ((int32_t)(now - ref->deadline) >= 0 ||
         (ref->requestLimit > 0 && (int32_t)(now - ref->requestDeadline) >= 0))) {
        ref->timedOut = 1;
        TallisFail(ref);
    }
    if (ref->state == TALLIS_STATE_CONNECT) {
        /* Positive means connected, 0 still under way and negative failed. */
        int32_t stat = QuenbyStatus(ref->conn, 'stat', NULL, 0);
        if (stat > 0) {
            ref->deadline = NetLibTick() + (uint32_t)ref->timeout;
            ref->state = TALLIS_STATE_SEND_HEADER;
            ref->connOpen = 1;
        } else if (stat < 0) {
            TallisFail(ref);
        }
    }
    if (ref->state == TALLIS_STATE_SEND_HEADER) {
        if (TallisSendPending(ref)) {
            ref->statusLineRead = 0;
            ref->state = TALLIS_STATE_SEND_BODY;
        }
    }
    if (ref->state == TALLIS_STATE_SEND_BODY) {
        /* Queued upload bytes go first. On a return the state is either unchanged, for another
           try, or failed. */
        if (ref->fillLength > ref->readOffset && !TallisSendPending(ref)) {
            return;
        }
        while (ref->state == TALLIS_STATE_SEND_BODY && ref->statusLineRead < TALLIS_STATUS_LINE_MAX) {
            char byte = 0;
            /* One byte at a time, so that nothing past the status line is taken out of the
               connection while an upload may still be running. */
            int32_t got = QuenbyRecv(ref->conn, &byte, 1);
            if (got == 0) {
                break;
            }
            if (got < 0) {
                /* only a kept connection may have died of age; only a whole saved header can go again */
                if (ref->retried || TallisIsUpload(ref->kind) || !ref->reusedConn ||
                    ref->tunnelHost[0] != '\0' || ref->pipePending > 0 ||
                    ref->requestHeaderLength >= (int32_t)sizeof(ref->requestHeader)) {
                    TallisFail(ref);
                    ref->fillLength = 0;
                    ref->readOffset = 0;
                    return;
                }
                /* the kept connection died before answering: send the request again on a new one */
                ref->retried = 1;
                ref->reusedConn = 0;
                TallisClose(ref);
                /* The request is rebuilt from the copied header alone, which is why uploads,
                   pipelined requests and headers cut short in that copy were ruled out above. */
                ref->fillLength = ref->requestHeaderLength;
                NetLibMemCopy(ref->buffer, ref->requestHeader, ref->fillLength);
                ref->readOffset = 0;
                ref->keepAlive = 1;
                if (QuenbyConnect(ref->conn, ref->secure, ref->host, 0, ref->port) < 0) {
                    TallisFail(ref);
                    return;
                }
                ref->closed = 0;
                ref->state = TALLIS_STATE_CONNECT;
                return;
            }
            ref->deadline = NetLibTick() + (uint32_t)ref->timeout;
            ref->recvHeader[ref->statusLineRead++] = byte;
            ref->recvHeader[ref->statusLineRead] = '\0';
            if (ref->statusLineRead >= 2 && ref->recvHeader[ref->statusLineRead - 2] == '\r' &&
                byte == '\n') {
                int32_t code = HttpParseStatusCode(ref->recvHeader);
                if (ref->connectSent) {
                    break; /* the proxy's answer to the CONNECT */
                }
                if (ref->postLength == -1 && code != 100 && (code < 200 || code > 299)) {
                    ref->postLength = 0;
                }
                if (ref->postLength == -1) {
                    ref->statusLineRead = 0; /* the upload goes on */
                    continue;
                }
                break;
            }
        }
        if (ref->state == TALLIS_STATE_SEND_BODY && (ref->postLength != -1 || ref->connectSent) &&
            (ref->statusLineRead >= TALLIS_STATUS_LINE_MAX ||
             (ref->statusLineRead >= 2 && ref->recvHeader[ref->statusLineRead - 1] == '\n'))) {
            /* The status line was read into recvHeader; it goes back to the start of the buffer,
               so the parser sees the header as one piece. */
            NetLibMemCopy(ref->buffer, ref->recvHeader, ref->statusLineRead);
            ref->fillLength = ref->statusLineRead;
            ref->readOffset = 0;
            ref->state = TALLIS_STATE_RECV_HEADER;
        }
    }
    if (ref->state == TALLIS_STATE_RECV_HEADER) {
        int32_t got = 0;
        if (ref->fillLength < ref->bufferSize) {
            got = QuenbyRecv(ref->conn, ref->buffer + ref->fillLength, ref->bufferSize - ref->fillLength);
            ref->lastRecv = got;
            if (got > 0) {
                ref->deadline = NetLibTick() + (uint32_t)ref->timeout;
                ref->fillLength += got;
            }
        }
        /* Four bytes or fewer cannot hold a header, so a close at this point fails at once. With
           more, the parser looks at lastRecv and decides. */
        if (got < 0 && ref->fillLength <= 4) {
            TallisFail(ref);
        } else if (ref->fillLength > 4) {
            /* Also called when nothing new arrived, since an interim answer or a resized buffer
               may have left a complete header waiting. */
            TallisProcessHeader(ref);
        }
    }
    if (ref->state == TALLIS_STATE_RECV_BODY) {
        TallisRecvData(ref);
    }
    if (ref->state == TALLIS_STATE_FAILED) {
        TallisClose(ref);
    }
    if (ref->state == TALLIS_STATE_DONE) {
        if (ref->pipelining && ref->pipePending > 0) {
            /* The next response begins once the current body has been handed out in full and the
               caller has sent 'pnxt'; otherwise its status and header would be replaced before the
               caller had read them. */
            if ((ref->noBody || (ref->contentLength >= 0 && ref->bodyHandedOut >= ref->contentLength)) &&
                ref->pipeNext) {
                /* the next response starts right behind this body */
                int32_t start = ref->readOffset;
                NetLibMemCopy(ref->buffer, ref->buffer + start, ref->fillLength - start);
                ref->fillLength -= start;
                ref->readOffset = 0;
                ref->pipePending -= 1;
                ref->bodyHandedOut = 0;
                ref->rawBodyReceived = 0;
                ref->contentLength = -1;
                ref->headerLength = 0;
                ref->statusCode = -1;
                ref->noBody = 0;
                ref->pipeNext = 0;
                ref->recvAllTotal = 0;
                ref->state = TALLIS_STATE_RECV_HEADER;
                /* The next header may already have arrived behind the previous body, in which case
                   it is parsed right away. */
                if (ref->fillLength > 4) {
                    TallisProcessHeader(ref);
                }
            }
        } else {
            if (ref->closeAfter) {
                TallisClose(ref);
            }
            /* Notices that the peer closed an idle kept connection, so that the next request opens
               a new one. */
            if (ref->connOpen && QuenbyStatus(ref->conn, 'stat', NULL, 0) <= 0) {
                TallisClose(ref);
            }
        }
    }
}

/* Has to be called regularly: connecting, timeouts and receiving go forward here. The connection
   is updated first, so the step works with its current status. */
void TallisUpdate(TallisRefT* ref) {
    QuenbyUpdate(ref->conn);
    NetLibCritEnter(ref->crit);
    TallisUpdateLocked(ref);
    NetLibCritLeave(ref->crit);
}

static void TallisCompact(TallisRefT* ref) {
    /* With readOffset 3000 and fillLength 4096, 1096 bytes move to the front and 3000 become free
       for receiving. */
    if (ref->readOffset > 0) {
        NetLibMemCopy(ref->buffer, ref->buffer + ref->readOffset, ref->fillLength - ref->readOffset);
        ref->fillLength -= ref->readOffset;
        ref->headerLength = ref->headerLength > ref->readOffset ? ref->headerLength - ref->readOffset : 0;
        ref->readOffset = 0;
    }
    ref->compact = 0;
}

/* Finds CRLF in [from, fillLength); the offset of the CR or -1. */
static int32_t TallisFindLine(const TallisRefT* ref, int32_t from) {
    /* A CR as the last received byte does not count yet; the line is found when its LF arrives. */
    for (int32_t i = from; i + 1 < ref->fillLength; i++) {
        if (ref->buffer[i] == '\r' && ref->buffer[i + 1] == '\n') {
            return i;
        }
    }
    return -1;
}

/* A chunk-size line: hex digits, then optional blanks and an extension after ';'. -1 when malformed or
   larger than a chunk we can count. */
static int32_t TallisParseChunkSize(const char* line, int32_t length) {
    /* "1A;x=1" gives 26: the digits stop at ';' and the extension is ignored. "1Az" and an empty
       line give -1. */
    int64_t size = 0;
    int32_t i = 0;
    int32_t digits = 0;
    for (; i < length; i++) {
        char c = line[i];
        int32_t digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
        if (digit < 0) {
            break;
        }
        size = size * 16 + digit;
        digits++;
        /* Checked after each digit, so a long run of digits cannot overflow the 64-bit value.
           "7fffffff" passes and "80000000" is refused. */
        if (size > INT32_MAX) {
            return -1;
        }
    }
    while (i < length && (line[i] == ' ' || line[i] == '\t')) {
        i++;
    }
    if (digits == 0 || (i < length && line[i] != ';')) {
        return -1;
    }
    return (int32_t)size;
}

/* Hands out buffered body bytes with the chunk framing removed. Returns a positive count, 0 when
   the caller should poll again, or a negative code, with TALLIS_RECV_COMPLETE for the regular end.
   A null buffer consumes the bytes without copying them. */
static int32_t TallisRecvInternal(TallisRefT* ref, char* buffer, int32_t minimum, int32_t maximum) {
    if (ref->state == TALLIS_STATE_FAILED) {
        return ref->timedOut ? TALLIS_RECV_TIMEOUT : TALLIS_RECV_FAILED;
    }
    if (ref->headerOverflow > 0) {
        return TALLIS_RECV_HEADER_OVERFLOW;
    }
    if (ref->state != TALLIS_STATE_RECV_BODY && ref->state != TALLIS_STATE_DONE) {
        return TALLIS_RECV_NO_HEADER;
    }
    if (ref->headRequest) {
        return TALLIS_RECV_HEAD;
    }
    if (ref->noBody) {
        return TALLIS_RECV_COMPLETE;
    }
    /* A call with nothing to fetch just asks whether the body is used up: -1 if so, otherwise 0. */
    if (maximum == 0 && minimum <= 0) {
        return ref->state == TALLIS_STATE_DONE &&
                       (ref->chunked ? ref->chunkTrailer == 2 : ref->readOffset >= ref->fillLength)
                   ? -1
                   : 0;
    }
    /* Brings both into 1 <= minimum <= maximum <= bufferSize. A maximum below the minimum is
       raised to it, so the caller's buffer must hold the larger of the two. */
    minimum = minimum < 1 ? 1 : minimum;
    minimum = minimum < ref->bufferSize ? minimum : ref->bufferSize;
    maximum = maximum > minimum ? maximum : minimum;
    maximum = maximum < ref->bufferSize ? maximum : ref->bufferSize;
    /* The space from readOffset to the buffer's end could not hold the minimum, or an earlier call
       was short of room. Unread bytes move down and the freed space is filled before parsing. */
    if (ref->bufferSize - ref->readOffset < minimum || ref->compact) {
        TallisCompact(ref);
        if (ref->state == TALLIS_STATE_RECV_BODY) {
            TallisRecvData(ref);
        }
        if (ref->state == TALLIS_STATE_FAILED) {
            return ref->timedOut ? TALLIS_RECV_TIMEOUT : TALLIS_RECV_FAILED;
        }
    }
    int32_t count = 0;
    int32_t skipAfter = 0;
    if (ref->chunked) {
        if (ref->chunkTrailer == 2) {
            return TALLIS_RECV_COMPLETE;
        }
        /* Consumes size and trailer lines until a chunk with data is open, the body ends, or a
           line is still incomplete. */
        while (ref->chunkRemaining == 0) {
            int32_t line = TallisFindLine(ref, ref->readOffset);
            if (line < 0) {
                if (ref->readOffset > 0 || ref->fillLength >= ref->bufferSize) {
                    ref->compact = 1;
                }
                if (ref->fillLength - ref->readOffset >= ref->bufferSize) {
                    TallisFail(ref); /* a chunk line or trailer longer than the whole buffer */
                    return TALLIS_RECV_FAILED;
                }
                break;
            }
            if (ref->chunkTrailer == 1) {
                /* trailer lines are skipped up to the empty line that ends the body */
                int32_t empty = line == ref->readOffset;
                ref->readOffset = line + 2;
                if (empty) {
                    ref->chunkTrailer = 2;
                    /* The length is known only now. Storing it makes 'body' and the completion
                       checks treat the chunked body like one with an announced length. */
                    ref->contentLength = ref->bodyHandedOut;
                    ref->state = TALLIS_STATE_DONE;
                    return TALLIS_RECV_COMPLETE;
                }
                continue;
            }
            int32_t size = TallisParseChunkSize(ref->buffer + ref->readOffset, line - ref->readOffset);
            if (size < 0) {
                TallisFail(ref);
                return TALLIS_RECV_FAILED;
            }
            ref->readOffset = line + 2;
            if (size == 0) {
                ref->chunkTrailer = 1;
                continue;
            }
            ref->chunkRemaining = size;
        }
        if (ref->chunkRemaining > 0) {
            int32_t buffered = ref->fillLength - ref->readOffset;
            /* The count is the smallest of what the caller wants, what is buffered and what the
               chunk still holds. */
            count = maximum < buffered ? maximum : buffered;
            count = count < ref->chunkRemaining ? count : ref->chunkRemaining;
            if (count == ref->chunkRemaining) {
                /* The CRLF behind a chunk is checked before its last bytes are handed out, so a
                   wrong chunk size is noticed before the chunk counts as finished. With 5 bytes
                   left and 6 buffered, 4 are given and the fifth waits for the CRLF. */
                if (ref->fillLength - (ref->readOffset + count) >= 2) {
                    if (ref->buffer[ref->readOffset + count] != '\r' ||
                        ref->buffer[ref->readOffset + count + 1] != '\n') {
                        TallisFail(ref);
                        return TALLIS_RECV_FAILED;
                    }
                    skipAfter = 2;
                } else {
                    /* hold the last byte back until the chunk's CRLF is here */
                    ref->compact = 1;
                    count -= 1;
                }
            }
        }
        if (ref->state == TALLIS_STATE_DONE && count == 0 && ref->chunkTrailer != 2 && ref->lastRecv < 0) {
            TallisFail(ref); /* the connection ended inside the chunked body */
            return TALLIS_RECV_FAILED;
        }
    } else {
        int32_t buffered = ref->fillLength - ref->readOffset;
        count = maximum < buffered ? maximum : buffered;
        /* Stops at the end of this body: with a length of 100, 60 handed out and 90 buffered, 40
           are given and the other 50 belong to the next response. */
        if (ref->contentLength >= 0 && ref->bodyHandedOut + count > ref->contentLength) {
            count = (int32_t)(ref->contentLength - ref->bodyHandedOut);
        }
    }
    if (count <= 0) {
        if (ref->state == TALLIS_STATE_DONE && (!ref->chunked || ref->chunkTrailer == 2) &&
            (ref->contentLength < 0 || ref->bodyHandedOut >= ref->contentLength)) {
            return TALLIS_RECV_COMPLETE;
        }
        if (ref->chunked && ref->state == TALLIS_STATE_DONE) {
            /* the rest of the chunked body is not in: wait for the peer's bytes */
            ref->state = ref->closed ? TALLIS_STATE_FAILED : TALLIS_STATE_RECV_BODY;
        }
        return 0;
    }
    /* Once the response is fully in, no more bytes will come, so a rest smaller than the minimum
       is still handed out. */
    int32_t allIn = ref->state == TALLIS_STATE_DONE;
    if (count >= minimum || allIn) {
        if (buffer != NULL) {
            NetLibMemCopy(buffer, ref->buffer + ref->readOffset, count);
        }
        ref->readOffset += count;
        ref->bodyHandedOut += count;
        if (ref->chunked) {
            ref->chunkRemaining -= count;
            /* The chunk's CRLF is skipped now, which puts readOffset at the next size line. */
            if (ref->chunkRemaining == 0) {
                ref->readOffset += skipAfter;
            }
        }
        return count;
    }
    return 0;
}

int32_t TallisRecv(TallisRefT* ref, char* buffer, int32_t minimum, int32_t maximum) {
    NetLibCritEnter(ref->crit);
    int32_t result = TallisRecvInternal(ref, buffer, minimum, maximum);
    NetLibCritLeave(ref->crit);
    return result;
}

/* Collects the whole body over repeated calls and returns its length when it is complete.
   TALLIS_RECV_NO_HEADER also means "not complete yet, call again". The same buffer and size must
   be passed until it finishes. */
int32_t TallisRecvAll(TallisRefT* ref, char* buffer, int32_t size) {
    if (buffer == NULL || size < 1) {
        return TALLIS_RECV_TOO_SMALL;
    }
    for (;;) {
        NetLibCritEnter(ref->crit);
        /* One byte is reserved for the NUL, so a size of 11 takes a body of 10 bytes. */
        int32_t room = size - 1 - ref->recvAllTotal;
        int32_t result;
        if (room <= 0) {
            /* the caller's limit is reached: more body bytes mean the request cannot complete */
            result = TallisRecvInternal(ref, NULL, 1, 0);
            if (result == 0 || result > 0) {
                if (result > 0 || ref->state != TALLIS_STATE_DONE) {
                    /* The request is given up here: the client has failed afterwards, and a larger
                       buffer needs a new request. */
                    TallisFail(ref);
                    NetLibCritLeave(ref->crit);
                    return TALLIS_RECV_TOO_SMALL;
                }
            }
        } else {
            result = TallisRecvInternal(ref, buffer + ref->recvAllTotal, 1, room);
        }
        if (result > 0) {
            ref->recvAllTotal += result;
            NetLibCritLeave(ref->crit);
            continue;
        }
        /* Read while still inside the critical section, as another call could change the total
           once it is left. */
        int32_t total = ref->recvAllTotal;
        NetLibCritLeave(ref->crit);
        if (result == TALLIS_RECV_COMPLETE) {
            buffer[total] = '\0';
            return total;
        }
        if (result == 0) {
            return total < size - 1 ? TALLIS_RECV_NO_HEADER : TALLIS_RECV_TOO_SMALL;
        }
        return result;
    }
}

/* Drops the request and its connection, but keeps the settings, the appended header text and the
   proxies. The next request starts from idle on a new connection. */
void TallisAbort(TallisRefT* ref) {
    NetLibCritEnter(ref->crit);
    TallisClose(ref);
    TallisDropSaved(ref);
    TallisResetRequest(ref);
    ref->state = TALLIS_STATE_IDLE;
    NetLibCritLeave(ref->crit);
}

int32_t TallisLocationUrl(TallisRefT* ref, const char* header, char* buffer, int32_t size) {
    const char* value = HttpHeaderFind(header, "location");
    if (value == NULL) {
        return -1;
    }
    int32_t valueLength = HttpHeaderCopyValue(value, NULL, 0, NULL);
    if (valueLength < 1) {
        return -1;
    }
    char prefix[TALLIS_HOST + 32];
    prefix[0] = '\0';
    /* only the value's own first line decides whether it is absolute */
    int32_t absolute = 0;
    for (const char* at = value; *at != '\0' && *at != '\r' && *at != '\n'; at++) {
        if (at[0] == ':' && at[1] == '/' && at[2] == '/') {
            absolute = 1;
            break;
        }
    }
    if (!absolute) {
        int32_t port = 0;
        int32_t secure = 0;
        const char* host = TallisTargetHost(ref, &port, &secure);
        const char* scheme = secure ? "https" : "http";
        if (port == (secure ? 443 : 80)) {
            NetLibSnprintf(prefix, (int32_t)sizeof(prefix), "%s://%s%s", scheme, host,
                           value[0] == '/' ? "" : "/");
        } else {
            NetLibSnprintf(prefix, (int32_t)sizeof(prefix), "%s://%s:%d%s", scheme, host, (int)port,
                           value[0] == '/' ? "" : "/");
        }
    }
    int32_t prefixLength = NetLibStrnLen(prefix, (int32_t)sizeof(prefix));
    int32_t need = prefixLength + valueLength; /* valueLength counts the NUL */
    if (buffer == NULL) {
        return need;
    }
    if (size < need) {
        /* The result is emptied on failure, so a caller who ignores the return value does not use
           stale text. */
        if (size > 0) {
            buffer[0] = '\0';
        }
        return -1;
    }
    NetLibMemCopy(buffer, prefix, prefixLength);
    if (HttpHeaderCopyValue(value, buffer + prefixLength, size - prefixLength, NULL) != 0) {
        return -1;
    }
    /* blanks before the line end belong to the header syntax, not to the URL */
    int32_t length = NetLibStrnLen(buffer, size);
    /* Stops at the prefix, so only blanks that came from the header value are removed. */
    while (length > prefixLength && (buffer[length - 1] == ' ' || buffer[length - 1] == '\t')) {
        buffer[--length] = '\0';
    }
    return 0;
}

/* Replaces the extra header lines; null or empty text restores the default Accept line. Returns -1
   when memory runs out, and then no extra text is left. */
static int32_t TallisSetAppend(TallisRefT* ref, const char* text) {
    if (text == NULL || text[0] == '\0') {
        NetLibMemFree(ref->appendText, 'talc', ref->memGroup, ref->memGroupData);
        ref->appendText = NULL;
        ref->appendSize = 0;
        return 0;
    }
    if (ref->appendText != NULL && NetLibStricmp(ref->appendText, text) == 0) {
        return 0;
    }
    /* The limit leaves room for the three bytes added below, so the sum cannot overflow. */
    int32_t length = NetLibStrnLen(text, INT32_MAX - 3);
    if (length + 3 > ref->appendSize) {
        NetLibMemFree(ref->appendText, 'talc', ref->memGroup, ref->memGroupData);
        ref->appendSize = 0;
        ref->appendText = (char*)NetLibMemAlloc(length + 3, 'talc', ref->memGroup, ref->memGroupData);
        if (ref->appendText == NULL) {
            return -1;
        }
        ref->appendSize = length + 3;
    }
    NetLibMemCopy(ref->appendText, text, length);
    ref->appendText[length] = '\0';
    /* Supplies a missing CRLF. Without it the empty line that ends the header would merely end
       this line, and the server would go on waiting. */
    if (length < 2 || text[length - 2] != '\r' || text[length - 1] != '\n') {
        ref->appendText[length] = '\r';
        ref->appendText[length + 1] = '\n';
        ref->appendText[length + 2] = '\0';
    }
    return 0;
}

/* Swaps the buffer and keeps the unread bytes, cut to the new size if that is smaller. The new
   block is allocated before the old one is freed, so a failure leaves the client unchanged. */
static int32_t TallisResize(TallisRefT* ref, int32_t size) {
    if (size < 1) {
        return -1;
    }
    char* fresh = (char*)NetLibMemAlloc(size, 'talc', ref->memGroup, ref->memGroupData);
    if (fresh == NULL) {
        return -1;
    }
    int32_t unread = ref->fillLength - ref->readOffset;
    unread = unread < size ? unread : size;
    NetLibMemCopy(fresh, ref->buffer + ref->readOffset, unread);
    NetLibMemFree(ref->buffer, 'talc', ref->memGroup, ref->memGroupData);
    ref->buffer = fresh;
    ref->bufferSize = size;
    ref->headerLength = ref->headerLength > ref->readOffset ? ref->headerLength - ref->readOffset : 0;
    ref->fillLength = unread;
    ref->readOffset = 0;
    /* A header that was too long can now be read on: its first part has moved along, and the next
       update fetches the rest. */
    ref->headerOverflow = 0;
    return 0;
}

/* Selectors not handled here are passed to the connection; 'hver' and 'spam' apply to both layers.
   The result is 0 or that of the called function. */
int32_t TallisControl(TallisRefT* ref, int32_t selector, int32_t value, int32_t value2, void* pointer) {
    int32_t result = 0;
    NetLibCritEnter(ref->crit);
    switch (selector) {
    case 'apnd':
        result = TallisSetAppend(ref, (const char*)pointer);
        break;
    case 'disc':
        TallisClose(ref);
        break;
    case 'gpxy':
        NetLibStrnzcpy(gTallisGlobalProxy, pointer != NULL ? (const char*)pointer : "",
                       (int32_t)sizeof(gTallisGlobalProxy));
        break;
    /* The client's own check on the "HTTP" prefix is switched together with the connection's
       setting of the same name. */
    case 'hver':
        ref->headerCheck = value != 0;
        result = QuenbyControl(ref->conn, selector, value, value2, pointer);
        break;
    case 'ires':
        result = TallisResize(ref, value);
        break;
    case 'keep':
        ref->keepAlive = value;
        ref->keepAliveDefault = value;
        break;
    case 'pipe':
        ref->pipelining = value != 0;
        break;
    case 'pnxt':
        ref->pipeNext = 1;
        break;
    case 'prxy':
        NetLibStrnzcpy(ref->proxy, pointer != NULL ? (const char*)pointer : "", (int32_t)sizeof(ref->proxy));
        break;
    case 'rmax':
        ref->redirectMax = value;
        break;
    case 'rput':
        ref->reusePut = value != 0;
        break;
    case 'spam':
        ref->debugLevel = (uint8_t)value;
        result = QuenbyControl(ref->conn, selector, value, value2, pointer);
        break;
    /* Takes effect when the deadline is next renewed; one already running is not changed. */
    case 'time':
        ref->timeout = value;
        break;
    /* 0 or less removes the limit at once, whereas a new limit is measured from the next TallisGet
       or TallisPost. */
    case 'tlim':
        ref->requestLimit = value > 0 ? value : 0;
        break;
    default:
        result = QuenbyControl(ref->conn, selector, value, value2, pointer);
        break;
    }
    NetLibCritLeave(ref->crit);
    return result;
}

static int32_t TallisCopyText(const char* text, void* buffer, int32_t size) {
    /* Without a usable buffer the query still succeeds, just without copying text. */
    if (buffer != NULL && size > 0) {
        NetLibStrnzcpy((char*)buffer, text, size);
    }
    return 0;
}

int32_t TallisStatus(TallisRefT* ref, int32_t selector, void* buffer, int32_t size) {
    int32_t result = 0;
    NetLibCritEnter(ref->crit);
    int32_t headerReady = ref->state == TALLIS_STATE_RECV_BODY || ref->state == TALLIS_STATE_DONE;
    /* Common answer of the header queries: -1 after a failure, -2 while the header is not in, 0
       when its values can be read. */
    int32_t headerResult = ref->state == TALLIS_STATE_FAILED ? -1 : headerReady ? 0 : -2;
    switch (selector) {
    case 'done':
        result = ref->state == TALLIS_STATE_FAILED ? -1 : ref->state == TALLIS_STATE_DONE ? 1 : 0;
        break;
    case 'code':
        result = ref->statusCode;
        break;
    case 'body':
        if (headerResult != 0) {
            result = headerResult;
            break;
        }
        /* a length past 32 bits must not read as a small or negative one */
        result = ref->contentLength > INT32_MAX ? INT32_MAX : (int32_t)ref->contentLength;
        /* A buffer of exactly 8 bytes receives the full 64-bit length, which the return value
           cannot show above INT32_MAX. */
        if (buffer != NULL && size == 8) {
            NetLibMemCopy(buffer, &ref->contentLength, 8);
        }
        break;
    case 'date':
        result = headerResult != 0 ? headerResult : (int32_t)ref->lastModified;
        break;
    case 'head':
        result = headerResult != 0 ? headerResult : ref->headerLength;
        break;
    case 'htxt':
        result = headerResult != 0 ? headerResult : TallisCopyText(ref->recvHeader, buffer, size);
        break;
    case 'data':
        /* Counts buffered bytes as they came off the wire, so for a chunked body the framing is
           included. */
        result = ref->state == TALLIS_STATE_FAILED ? -1 : headerReady ? ref->fillLength - ref->readOffset : 0;
        break;
    case 'essl':
        result = ref->socketError;
        break;
    case 'host':
        result = TallisCopyText(ref->host, buffer, size);
        break;
    case 'hres':
        /* Before a header arrives this is the stored transport result; afterwards the status code
           is packed, with 400 and above marked as failure. A 404 gives 0xA0810194 and a 200 gives
           0x208100C8. */
        if (ref->statusCode < 0) {
            result = ref->resultCode;
        } else {
            result = (int32_t)NetLibResultCode(HTTP_RESULT_MODULE, ref->statusCode, ref->statusCode >= 400);
        }
        break;
    case 'imax':
        result = ref->bufferSize;
        break;
    case 'info':
        if (ref->infoAvailable) {
            TallisCopyText(ref->recvHeader, buffer, size);
            result = ref->statusCode;
            /* Each interim answer is reported once; a second query returns 0 until another one
               arrives. */
            ref->infoAvailable = 0;
        }
        break;
    case 'iovr':
        result = ref->headerOverflow;
        break;
    case 'plst':
        result = ref->pipeLost;
        break;
    case 'port':
        result = ref->port;
        break;
    case 'rmax':
        result = ref->redirectMax;
        break;
    case 'rtxt':
        result = TallisCopyText(ref->requestHeader, buffer, size);
        break;
    case 'time':
        result = ref->timedOut;
        break;
    default:
        result = QuenbyStatus(ref->conn, selector, buffer, size);
        break;
    }
    NetLibCritLeave(ref->crit);
    return result;
}

/* Runs a response through the same parser with bytes supplied by the caller instead of a
   connection. Returns how many were taken; when the buffer is full, the caller reads with
   TallisRecv and offers the rest again. */
int32_t TallisFeedResponse(TallisRefT* ref, const char* data, int32_t length, int32_t end) {
    int32_t taken = 0;
    NetLibCritEnter(ref->crit);
    if (ref->state == TALLIS_STATE_IDLE) {
        TallisResetRequest(ref);
        ref->kind = TALLIS_KIND_GET;
        ref->closed = 1;
        /* Far enough ahead not to expire in normal use, yet below 0x80000000, so the signed
           comparison in the update step still sees it as the future. */
        ref->deadline = NetLibTick() + 0x40000000u;
        ref->requestDeadline = ref->deadline;
        ref->state = TALLIS_STATE_RECV_HEADER;
    }
    if (ref->state == TALLIS_STATE_RECV_BODY && ref->readOffset == ref->fillLength) {
        ref->readOffset = 0;
        ref->fillLength = 0;
    }
    if (ref->state == TALLIS_STATE_RECV_HEADER || ref->state == TALLIS_STATE_RECV_BODY) {
        int32_t room = ref->bufferSize - ref->fillLength;
        taken = data != NULL && length > 0 ? (length < room ? length : room) : 0;
        NetLibMemCopy(ref->buffer + ref->fillLength, data, taken);
        ref->fillLength += taken;
        /* Imitates a receive result, with -1 as the closed connection. The end counts only on a
           call that takes no bytes, so after the last data one more empty call with end set is
           needed. */
        ref->lastRecv = taken > 0 ? taken : end ? -1 : 0;
        if (ref->state == TALLIS_STATE_RECV_HEADER) {
            if (ref->fillLength > 4 || ref->lastRecv < 0) {
                TallisProcessHeader(ref);
            }
        } else if (taken > 0) {
            ref->rawBodyReceived += taken;
            if (!ref->chunked && ref->contentLength >= 0 && ref->rawBodyReceived >= ref->contentLength) {
                ref->state = TALLIS_STATE_DONE;
            }
        } else if (end) {
            /* As with a real connection, the chunk framing decides later, in TallisRecvInternal,
               whether the body was complete. */
            if (ref->chunked) {
                ref->state = TALLIS_STATE_DONE;
            } else if (ref->contentLength < 0 || ref->rawBodyReceived >= ref->contentLength) {
                ref->contentLength = ref->rawBodyReceived;
                ref->state = TALLIS_STATE_DONE;
            } else {
                ref->state = TALLIS_STATE_FAILED;
            }
        }
    }
    NetLibCritLeave(ref->crit);
    return taken;
}
