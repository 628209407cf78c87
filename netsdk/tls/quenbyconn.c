/* Quenby connection: global state, the connection record, its state machine, application data and the
   control and status selectors. */
#include "netsdk/http/httputil.h"
#include "netsdk/platform/cryptrand.h"
#include "netsdk/tls/quenbypriv.h"

/* A connection is driven by polling: QuenbyConnect prepares socket and lookup, and repeated
   QuenbyUpdate calls carry ref->state through lookup, connect and handshake to secure or plain
   data, or to a failure state. QuenbySend and QuenbyRecv also turn that machine for secure
   connections, so they hold ref->crit and call the inner QuenbyUpdateLocked. Defaults live in the
   global record behind this pointer and are copied into a connection when it is created. Settings
   made through QuenbyControl stay in the connection across reconnects, while the secure record is
   cleared or freed by each QuenbyConnect. Errors after a successful QuenbyConnect return are read
   through QuenbyStatus. */
QuenbyStateT* Quenby_pState = NULL;

#define QUENBY_SELECTOR(a, b, c, d) NETLIB_FOURCC(a, b, c, d)
#define QUENBY_HRES_MODULE_SOCKET (128)
#define QUENBY_HRES_MODULE_TLS (130)

/* Returns -1 when the module is already started, leaving the running state untouched, or when
   memory or the lock cannot be had. The pointer is published last, so a failed start leaves
   Quenby_pState null and can be tried again. */
int32_t QuenbyStartup(void) {
    uint32_t groupId;
    void* groupData;
    if (Quenby_pState != NULL) {
        return -1;
    }
    NetLibMemGroupQuery(&groupId, &groupData);
    QuenbyStateT* state =
        (QuenbyStateT*)NetLibMemAlloc((int32_t)sizeof(QuenbyStateT), NETLIB_MEMTAG_TLS, groupId, groupData);
    if (state == NULL) {
        return -1;
    }
    NetLibMemClear(state, (int32_t)sizeof(*state));
    /* The group the record was allocated under is stored with it, because the free must name the
       same group even if the current one has changed by then. */
    state->memGroupId = groupId;
    state->memGroupData = groupData;
    state->versionMax = QUENBY_DEFAULT_VERSION_MAX;
    state->versionMin = QUENBY_DEFAULT_VERSION_MIN;
    state->cipherMask = QUENBY_CIPHER_MASK_DEFAULT;
    if (NetLibCritInit(&state->crit, "Quenby Global State") != 0) {
        NetLibMemFree(state, NETLIB_MEMTAG_TLS, groupId, groupData);
        return -1;
    }
    (void)CryptoRandInit();
    Quenby_pState = state;
    return 0;
}

/* Must run after connections have stopped using the module. The local copy keeps the record
   reachable once the global pointer is null, which happens before the lock is destroyed. A second
   call finds null and does nothing. */
void QuenbyShutdown(void) {
    QuenbyStateT* state = Quenby_pState;
    if (state == NULL) {
        return;
    }
    QuenbyCACertShutdown();
    CryptoRandShutdown();
    Quenby_pState = NULL;
    NetLibCritKill(&state->crit);
    /* The session entries are wiped before the memory returns to the allocator, so their contents
       do not linger in freed memory. */
    NetLibMemClear(state->sessions, (int32_t)sizeof(state->sessions));
    NetLibMemFree(state, NETLIB_MEMTAG_TLS, state->memGroupId, state->memGroupData);
}

QuenbyRefT* QuenbyCreate(void) {
    uint32_t groupId;
    void* groupData;
    NetLibMemGroupQuery(&groupId, &groupData);
    QuenbyRefT* ref =
        (QuenbyRefT*)NetLibMemAlloc((int32_t)sizeof(QuenbyRefT), NETLIB_MEMTAG_TLS, groupId, groupData);
    if (ref == NULL) {
        return NULL;
    }
    NetLibMemClear(ref, (int32_t)sizeof(*ref));
    ref->memGroupId = groupId;
    ref->memGroupData = groupData;
    if (NetLibCritInit(&ref->crit, "Quenby Secure State") != 0) {
        NetLibMemFree(ref, NETLIB_MEMTAG_TLS, groupId, groupData);
        return NULL;
    }
    QuenbyStateT* state = Quenby_pState;
    /* The defaults are copied here once: a later 'gver', 'gvmn' or 'gcph' changes only connections
       created afterwards. Without a started module the built-in defaults serve, so creation does
       not depend on QuenbyStartup. */
    ref->versionMax = state != NULL ? state->versionMax : QUENBY_DEFAULT_VERSION_MAX;
    ref->versionMin = state != NULL ? state->versionMin : QUENBY_DEFAULT_VERSION_MIN;
    ref->cipherMask = state != NULL ? state->cipherMask : QUENBY_CIPHER_MASK_DEFAULT;
    ref->resumeEnabled = 1;
    ref->debugLevel = 1;
    ref->extensionMask = QUENBY_DEFAULT_EXTENSIONS;
    ref->defaultGroup = 0;
    /* Closed until the socket reports that it is connected; the handshake loop in
       QuenbyUpdateLocked does not run while this is set. */
    ref->closed = 1;
    return ref;
}

/* Wipes before freeing, since the buffers passed here include the client's private key. The length
   must still be the allocated size at this point. Pointer and length are both zeroed, so a
   repeated call is harmless. */
static void QuenbyFreeBytes(QuenbyRefT* ref, uint8_t** bytes, int32_t* length) {
    if (*bytes != NULL) {
        NetLibMemClear(*bytes, *length);
        NetLibMemFree(*bytes, NETLIB_MEMTAG_TLS, ref->memGroupId, ref->memGroupData);
    }
    *bytes = NULL;
    *length = 0;
}

static void QuenbyReleaseFetch(QuenbyRefT* ref) {
    /* The CA-fetch functions are compared with null before use, so a program without that client
       still runs. An id of 0 or below means that no fetch is held. */
    if (ref->fetchId > 0 && FrettleCertRelease != NULL) {
        (void)FrettleCertRelease(ref->fetchId);
    }
    ref->fetchId = 0;
}

static void QuenbySecureFree(QuenbyRefT* ref) {
    if (ref->secure != NULL) {
        /* The reset has to come before the wipe, because it works on fields that the wipe would
           turn into zeros. */
        QuenbySecureReset(ref);
        NetLibMemClear(ref->secure, (int32_t)sizeof(QuenbySecureT));
        NetLibMemFree(ref->secure, NETLIB_MEMTAG_TLS, ref->memGroupId, ref->memGroupData);
        ref->secure = NULL;
    }
}

/* Closes socket and lookup, drops a pending certificate and a CA fetch. */
static void QuenbyReset(QuenbyRefT* ref) {
    if (ref->socket != NULL) {
        /* Read before the close, because 'serr' and 'hres' fall back to this saved value once the
           socket is gone. */
        ref->lastSocketError = SocketInfo(ref->socket, 'serr', 0, NULL, 0);
        SocketClose(ref->socket);
        ref->socket = NULL;
    }
    if (ref->lookup != NULL) {
        ref->lookup->Free(ref->lookup);
        ref->lookup = NULL;
    }
    QuenbyFreeBytes(ref, &ref->pendingCert, &ref->pendingCertLength);
    QuenbyReleaseFetch(ref);
    ref->state = QUENBY_STATE_IDLE;
    ref->closed = 1;
    ref->alertSet = 0;
    ref->alertLevel = 0;
    ref->alertDescription = 0;
    ref->alertSent = 0;
    ref->certRequested = 0;
    ref->certSent = 0;
    NetLibMemClear(&ref->certInfo, (int32_t)sizeof(ref->certInfo));
}

/* Creates or clears the secure state; -1 when out of memory. */
static int32_t QuenbySecureCreate(QuenbyRefT* ref) {
    if (ref->secure == NULL) {
        ref->secure = (QuenbySecureT*)NetLibMemAlloc((int32_t)sizeof(QuenbySecureT), NETLIB_MEMTAG_TLS,
                                                     ref->memGroupId, ref->memGroupData);
        if (ref->secure == NULL) {
            return -1;
        }
    } else {
        /* A record from an earlier connection is reused, but its contents are reset and then
           cleared below, so no keys or progress carry over into the new handshake. */
        QuenbySecureReset(ref);
    }
    NetLibMemClear(ref->secure, (int32_t)sizeof(QuenbySecureT));
    ref->secure->group = -1;
    ref->secure->keyShareGroup = -1;
    QuenbyTranscriptInit(&ref->secure->transcript);
    return 0;
}

/* The connection must no longer be in use by another thread, as its lock is destroyed here. The
   buffers go before the record itself because their release needs the memory group stored in it. */
void QuenbyDestroy(QuenbyRefT* ref) {
    if (ref == NULL) {
        return;
    }
    QuenbyReset(ref);
    QuenbySecureFree(ref);
    QuenbyFreeBytes(ref, &ref->clientCert, &ref->clientCertLength);
    QuenbyFreeBytes(ref, &ref->clientKey, &ref->clientKeyLength);
    NetLibCritKill(&ref->crit);
    NetLibMemFree(ref, NETLIB_MEMTAG_TLS, ref->memGroupId, ref->memGroupData);
}

/* Applies the stored settings to a newly opened socket. For sizes, rates and keep-alive a stored 0
   means "not set" and leaves the socket's own default in force. */
static void QuenbyApplySocketOptions(QuenbyRefT* ref) {
    SocketRefT* sock = ref->socket;
    (void)SocketControl(sock, 'spam', ref->debugLevel, NULL, NULL);
    if (ref->recvBufSize != 0) {
        (void)SocketControl(sock, 'rbuf', ref->recvBufSize, NULL, NULL);
    }
    if (ref->sendBufSize != 0) {
        (void)SocketControl(sock, 'sbuf', ref->sendBufSize, NULL, NULL);
    }
    if (ref->maxRecv != 0) {
        (void)SocketControl(sock, 'maxr', ref->maxRecv, NULL, NULL);
    }
    if (ref->maxSend != 0) {
        (void)SocketControl(sock, 'maxs', ref->maxSend, NULL, NULL);
    }
    /* The interval travels as a number inside the pointer arguments, not as an address, and the
       same value is given for both. */
    if (ref->keepAlive != 0) {
        (void)SocketControl(sock, 'keep', ref->keepAlive, (void*)(intptr_t)ref->keepAliveInterval,
                            (void*)(intptr_t)ref->keepAliveInterval);
    }
    /* A separate flag is needed here because 0 is a real choice for this option, so it cannot also
       stand for "not set". */
    if (ref->noDelaySet) {
        (void)SocketControl(sock, 'ndly', ref->noDelay, NULL, NULL);
    }
    if (ref->reuseAddress) {
        (void)SocketControl(sock, 'radr', 1, NULL, NULL);
    }
}

/* Starts a connection without waiting for it. A nonzero return means that nothing was started and
   the state stays idle. A lookup that cannot be started is different: the call still returns 0 and
   the failure shows in the state, as it does for errors found later by QuenbyUpdate. */
int32_t QuenbyConnect(QuenbyRefT* ref, int32_t secure, const char* host, uint32_t address, int32_t port) {
    char serviceName[128];
    NetLibCritEnter(ref->crit);
    QuenbyReset(ref);
    if (secure) {
        if (QuenbySecureCreate(ref) != 0) {
            NetLibCritLeave(ref->crit);
            return QUENBY_CONNECT_NO_MEMORY;
        }
    } else {
        QuenbySecureFree(ref);
    }
    /* A secure connection is refused up front when the CA-fetch client is absent or cannot give
       its service name, since an untrusted chain may later need a CA fetched through it. */
    if (secure && (FrettleCertStatus == NULL ||
                   FrettleCertStatus('snam', serviceName, (int32_t)sizeof(serviceName)) != 0)) {
        NetLibCritLeave(ref->crit);
        return QUENBY_CONNECT_NO_SERVICE;
    }
    ref->socket = SocketOpenDefault(0, SOCKET_TYPE_STREAM, 0);
    if (ref->socket == NULL) {
        NetLibCritLeave(ref->crit);
        return QUENBY_CONNECT_NO_SOCKET;
    }
    QuenbyApplySocketOptions(ref);

    int32_t length = 0;
    if (host != NULL) {
        /* Copies the part before the colon, cut to QUENBY_HOST_MAX characters: "example.com:8443"
           leaves "example.com". A null host gives an empty name, and the connection then rests on
           the address argument. */
        while (host[length] != '\0' && host[length] != ':' && length < QUENBY_HOST_MAX) {
            length += 1;
        }
        NetLibMemCopy(ref->host, host, length);
    }
    ref->host[length] = '\0';
    SockaddrInit(&ref->remote, SOCKET_AF_INET);
    /* A numeric IPv4 host replaces the address argument and needs no lookup. With a name and a
       nonzero address, the address is used for connecting while the name stays in ref->host. */
    uint32_t literal = ref->host[0] != '\0' ? SocketInTextGetAddr(ref->host) : 0;
    if (literal != 0) {
        address = literal;
    }
    const char* colon = host != NULL ? host : "";
    while (*colon != '\0' && *colon != ':') {
        colon += 1;
    }
    if (*colon == ':') {
        int32_t parsed = 0;
        /* A port in the host text overrides the argument, and a colon without digits gives 0. The
           bound is tested before each digit, so the largest possible value is 65535 * 10 + 9 =
           655359 and the arithmetic cannot overflow. */
        for (const char* digit = colon + 1; *digit >= '0' && *digit <= '9' && parsed < 65536; ++digit) {
            parsed = parsed * 10 + (*digit - '0');
        }
        port = parsed;
    }
    ref->port = port;
    SockaddrInSetPort(&ref->remote, (uint16_t)port);
    SockaddrInSetAddr(&ref->remote, address);
    if (address != 0) {
        ref->state = QUENBY_STATE_CONNECT;
    } else {
        ref->lookup = SocketLookup(ref->host, QUENBY_LOOKUP_TIMEOUT_MS);
        ref->state = ref->lookup != NULL ? QUENBY_STATE_RESOLVING : QUENBY_STATE_FAIL_LOOKUP;
    }
    NetLibCritLeave(ref->crit);
    return 0;
}

/* Unlike QuenbyReset this keeps the secure record and the alert and certificate information, so
   status calls can still read them after the connection has ended. */
int32_t QuenbyDisconnect(QuenbyRefT* ref) {
    NetLibCritEnter(ref->crit);
    /* The closing alert is sent only once the connection is secure, and before the socket is
       closed, because it needs both the keys and the socket. */
    if (ref->secure != NULL && ref->state == QUENBY_STATE_SECURE && ref->socket != NULL) {
        QuenbySendAlert(ref, QUENBY_ALERT_LEVEL_WARNING, QUENBY_ALERT_CLOSE_NOTIFY);
    }
    if (ref->socket != NULL) {
        ref->lastSocketError = SocketInfo(ref->socket, 'serr', 0, NULL, 0);
        SocketClose(ref->socket);
        ref->socket = NULL;
    }
    QuenbyReleaseFetch(ref);
    ref->state = QUENBY_STATE_IDLE;
    ref->closed = 1;
    NetLibCritLeave(ref->crit);
    return 0;
}

/* The CA fetch a connection waits for has ended: build and check the kept chain again. */
static void QuenbyFetchUpdate(QuenbyRefT* ref) {
    /* 0 means the fetch is still running and the connection keeps waiting; 1 means the CA has
       arrived. Other results, including the -4 used when there is no client, end the connection
       with QUENBY_STATE_FAIL_CA_FETCH. */
    int32_t result = FrettleCertCheck != NULL ? FrettleCertCheck(ref->fetchId) : -4;
    if (result == 0) {
        return;
    }
    /* The finished fetch is released first, so its id is already cleared when the chain is judged
       again. */
    QuenbyReleaseFetch(ref);
    if (result != 1) {
        QuenbyFail(ref, -1, QUENBY_STATE_FAIL_CA_FETCH);
    } else {
        QuenbyRecvCertificateAgain(ref);
    }
    /* The kept Certificate message is freed only after the second check, which needs it. */
    QuenbyFreeBytes(ref, &ref->pendingCert, &ref->pendingCertLength);
}

/* Runs one step of the stepped public-key operation. */
static int32_t QuenbyAsyncRun(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    int32_t result = secure->asyncStep(ref);
    if (result > 0) {
        return 1;
    }
    if (result < 0) {
        /* On success the next state is entered only if the step left the state alone; a state the
           step chose itself, such as a failure, is not overwritten. */
        QuenbyFail(ref, secure->asyncAlert, QUENBY_STATE_FAIL_HANDSHAKE);
    } else if (ref->state == QUENBY_STATE_ASYNC_OPERATION) {
        ref->state = secure->asyncDone;
    }
    secure->asyncStep = NULL;
    return 0;
}

/* The fields and the state are set before the first step because that step runs at once, inside
   this call. A short operation may therefore already be finished on return, with ref->state equal
   to doneState. */
void QuenbyAsyncStart(QuenbyRefT* ref, QuenbyAsyncStepT* step, int32_t doneState, int32_t alert) {
    QuenbySecureT* secure = ref->secure;
    secure->asyncStep = step;
    secure->asyncDone = doneState;
    secure->asyncFail = QUENBY_STATE_FAIL_HANDSHAKE;
    secure->asyncAlert = alert;
    ref->state = QUENBY_STATE_ASYNC_OPERATION;
    (void)QuenbyAsyncRun(ref);
}

/* The caller must hold ref->crit. The stages are separate tests rather than alternatives, so a
   single call can go from a finished lookup through connecting into the handshake when nothing has
   to wait. */
static void QuenbyUpdateLocked(QuenbyRefT* ref) {
    if (ref->state == QUENBY_STATE_RESOLVING && ref->lookup != NULL && ref->lookup->Done(ref->lookup)) {
        /* A lookup that ended without a positive status counts as address 0, which is treated as a
           failed lookup. */
        uint32_t address = ref->lookup->status > 0 ? ref->lookup->address : 0;
        ref->lookup->Free(ref->lookup);
        ref->lookup = NULL;
        if (address == 0) {
            ref->state = QUENBY_STATE_FAIL_LOOKUP;
        } else {
            SockaddrInSetAddr(&ref->remote, address);
            ref->state = QUENBY_STATE_CONNECT;
        }
    }
    if (ref->state == QUENBY_STATE_CONNECT) {
        int32_t result = SocketConnect(ref->socket, &ref->remote, SOCKET_ADDR_IN_LEN);
        if (result < 0) {
            ref->state = QUENBY_STATE_FAIL_CONNECT;
            ref->closed = 1;
        } else {
            ref->state = QUENBY_STATE_CONNECTING;
        }
    }
    if (ref->state == QUENBY_STATE_CONNECTING) {
        int32_t status = SocketInfo(ref->socket, 'stat', 0, NULL, 0);
        if (status > 0) {
            /* Has to be cleared before the loop below, which would otherwise not start the
               handshake in this update. A plain connection goes to QUENBY_STATE_UNSECURE and skips
               that loop. */
            ref->closed = 0;
            ref->state = ref->secure != NULL ? QUENBY_STATE_SEND_CLIENT_HELLO : QUENBY_STATE_UNSECURE;
            (void)SocketInfo(ref->socket, 'bind', 0, &ref->local, SOCKET_ADDR_IN_LEN);
        } else if (status < 0) {
            ref->state = QUENBY_STATE_FAIL_CONNECT;
            ref->closed = 1;
        }
    }
    /* Alternates sending and receiving until neither makes progress, so several handshake messages
       can pass in one update. The conditions are tested again on each turn because a step may
       close the connection, fail it or start a stepped operation. */
    while (ref->socket != NULL && ref->secure != NULL && ref->state >= QUENBY_STATE_SEND_CLIENT_HELLO &&
           ref->state <= QUENBY_STATE_SECURE && !ref->closed) {
        if (ref->state == QUENBY_STATE_ASYNC_OPERATION && ref->secure->asyncStep != NULL) {
            /* An unfinished operation ends this update, leaving the next step to the next call. A
               finished one has changed the state, so the loop goes round again to act on it. */
            if (QuenbyAsyncRun(ref) > 0) {
                break;
            }
            continue;
        }
        int32_t sent = QuenbySendStep(ref);
        int32_t received = ref->closed ? 0 : QuenbyRecvStep(ref);
        if (!sent && !received) {
            break;
        }
    }
    /* Placed after the loop so that a fetch started by the Certificate message just handled is
       polled in the same update. */
    if (ref->state == QUENBY_STATE_FETCHING_CA) {
        QuenbyFetchUpdate(ref);
    }
}

void QuenbyUpdate(QuenbyRefT* ref) {
    if (ref == NULL) {
        return;
    }
    NetLibCritEnter(ref->crit);
    QuenbyUpdateLocked(ref);
    NetLibCritLeave(ref->crit);
}

/* Returns the number of bytes taken, 0 when nothing can be taken now, or -1 when the connection
   cannot send. A negative length means that data is zero-terminated text. The caller has to offer
   the remaining bytes again. */
int32_t QuenbySend(QuenbyRefT* ref, const char* data, int32_t length) {
    int32_t result = -1;
    if (length < 0) {
        length = data != NULL ? NetLibStrnLen(data, 0x7fffffff) : 0;
    }
    NetLibCritEnter(ref->crit);
    if (ref->state == QUENBY_STATE_SECURE && ref->secure != NULL && !ref->closed) {
        QuenbySecureT* secure = ref->secure;
        result = 0;
        /* A new record is built only when the previous one has left completely, because both use
           the same send progress fields. At most QUENBY_APP_RECORD_MAX bytes go into one record,
           so longer data needs several calls. */
        if (length > 0 && secure->sendProgress >= secure->sendLength) {
            int32_t take = length > QUENBY_APP_RECORD_MAX ? QUENBY_APP_RECORD_MAX : length;
            if (_QuenbySendPacket(ref, QUENBY_CONTENT_APPLICATION_DATA, NULL, 0, (const uint8_t*)data,
                                  take) == 0) {
                result = take;
                /* Pushes the new record towards the socket at once instead of waiting for the next
                   QuenbyUpdate. */
                QuenbyUpdateLocked(ref);
            }
        }
    } else if (ref->state == QUENBY_STATE_UNSECURE && ref->socket != NULL) {
        result = SocketSendto(ref->socket, data, length, 0, NULL, 0);
    }
    NetLibCritLeave(ref->crit);
    return result;
}

/* Returns the number of bytes copied, 0 when no data is waiting, or -1 when the connection is
   closed, failed or not ready. */
int32_t QuenbyRecv(QuenbyRefT* ref, char* buffer, int32_t size) {
    int32_t result = -1;
    if (buffer == NULL || size < 0) {
        return -1;
    }
    NetLibCritEnter(ref->crit);
    if (ref->state == QUENBY_STATE_SECURE && ref->secure != NULL) {
        QuenbySecureT* secure = ref->secure;
        if (!secure->recordComplete) {
            QuenbyUpdateLocked(ref);
        }
        /* Tested before the closed flag, so data that arrived together with the close is still
           delivered. With 100 bytes in the record and a size of 60, the first call returns 60 and
           the second the remaining 40; only then is the record given up and the next one received. */
        if (secure->recordComplete) {
            int32_t available = secure->appEnd - secure->appOffset;
            result = available < size ? available : size;
            NetLibMemCopy(buffer, secure->recvBuffer + secure->appOffset, result);
            secure->appOffset += result;
            if (secure->appOffset >= secure->appEnd) {
                secure->recordComplete = 0;
                secure->appOffset = 0;
                secure->appEnd = 0;
            }
        } else {
            result = ref->closed || ref->state != QUENBY_STATE_SECURE ? -1 : 0;
        }
    } else if (ref->state == QUENBY_STATE_UNSECURE && ref->socket != NULL) {
        result = SocketRecvfrom(ref->socket, buffer, size, 0, NULL, NULL);
    }
    /* The terminator is written only when there is room. A result equal to size fills the buffer
       without one, so callers must go by the count. */
    if (result >= 0 && result < size) {
        buffer[result] = '\0';
    }
    NetLibCritLeave(ref->crit);
    return result;
}

/* 'alpn': comma-separated names, a leading comma skipped, at most four, each cut to 255 characters. */
static int32_t QuenbySetAlpn(QuenbyRefT* ref, const char* text) {
    if (text == NULL) {
        return -1;
    }
    ref->alpnCount = 0;
    ref->alpnLength = 0;
    if (*text == ',') {
        text += 1;
    }
    while (ref->alpnCount < QUENBY_ALPN_MAX) {
        int32_t length = 0;
        while (text[length] != '\0' && text[length] != ',') {
            length += 1;
        }
        /* An empty name ends the list, so "h2,,x" keeps only "h2". Names kept before that stay
           valid and the call still returns 0. */
        if (length == 0) {
            break;
        }
        int32_t kept = length > QUENBY_ALPN_NAME_MAX ? QUENBY_ALPN_NAME_MAX : length;
        NetLibMemCopy(ref->alpn[ref->alpnCount], text, kept);
        ref->alpn[ref->alpnCount][kept] = '\0';
        /* Counts one length byte in front of each name, as the ALPN extension carries them:
           "h2,http/1.1" gives (2 + 1) + (8 + 1) = 12. */
        ref->alpnLength += kept + 1;
        ref->alpnCount += 1;
        text += length;
        if (*text == ',') {
            text += 1;
        }
    }
    return 0;
}

/* 'scrt': the first PEM block (or the whole buffer) decoded and parsed; DER, key type and curve kept. */
static int32_t QuenbySetClientCert(QuenbyRefT* ref, const char* data, int32_t length) {
    uint8_t* der = (uint8_t*)NetLibMemAlloc(QUENBY_CERT_DECODED_MAX, NETLIB_MEMTAG_TLS, ref->memGroupId,
                                            ref->memGroupData);
    QuenbyCertT* cert = (QuenbyCertT*)NetLibMemAlloc((int32_t)sizeof(QuenbyCertT), NETLIB_MEMTAG_TLS,
                                                     ref->memGroupId, ref->memGroupData);
    int32_t result = -1;
    int32_t keyType = 0;
    if (der != NULL && cert != NULL && data != NULL && length > 0) {
        int32_t decoded = QuenbyDecodePem(data, length, der, QUENBY_CERT_DECODED_MAX, &keyType);
        /* The certificate is decoded and parsed before the stored one is freed, so unusable input
           returns -1 and leaves the earlier certificate in place. */
        if (decoded > 0 && QuenbyParseCertificate(cert, der, decoded) == 0) {
            QuenbyFreeBytes(ref, &ref->clientCert, &ref->clientCertLength);
            ref->clientCert =
                (uint8_t*)NetLibMemAlloc(decoded, NETLIB_MEMTAG_TLS, ref->memGroupId, ref->memGroupData);
            if (ref->clientCert != NULL) {
                NetLibMemCopy(ref->clientCert, der, decoded);
                ref->clientCertLength = decoded;
                /* An RSASSA-PSS key counts as RSA here and is told apart by clientCertPss below. */
                ref->clientCertKeyType =
                    cert->keyType == QUENBY_KEYTYPE_EC ? QUENBY_SIGKEY_EC : QUENBY_SIGKEY_RSA;
                /* 23 and 24 are the TLS group numbers of P-256 and P-384. RSA keys and other
                   curves store 0. */
                ref->clientCertCurve = cert->keyCurve == QUENBY_OID_P256   ? 23
                                       : cert->keyCurve == QUENBY_OID_P384 ? 24
                                                                           : 0;
                ref->clientCertSigAlg = cert->sigAlg;
                ref->clientCertPss = cert->keyType == QUENBY_KEYTYPE_RSASSA_PSS;
                result = 0;
            }
        }
    }
    if (der != NULL) {
        NetLibMemFree(der, NETLIB_MEMTAG_TLS, ref->memGroupId, ref->memGroupData);
    }
    if (cert != NULL) {
        NetLibMemFree(cert, NETLIB_MEMTAG_TLS, ref->memGroupId, ref->memGroupData);
    }
    return result;
}

static int32_t QuenbySetBytes(QuenbyRefT* ref, uint8_t** bytes, int32_t* length, const void* data,
                              int32_t size) {
    /* The old bytes go first, so passing null or an empty size removes the stored value, although
       the call then returns -1. The data is copied and the caller may release its own buffer. */
    QuenbyFreeBytes(ref, bytes, length);
    if (data == NULL || size <= 0) {
        return -1;
    }
    *bytes = (uint8_t*)NetLibMemAlloc(size, NETLIB_MEMTAG_TLS, ref->memGroupId, ref->memGroupData);
    if (*bytes == NULL) {
        return -1;
    }
    NetLibMemCopy(*bytes, data, size);
    *length = size;
    return 0;
}

/* The minimum is applied last and therefore wins: with a minimum of TLS 1.2, asking for TLS 1.0 as
   the highest version gives TLS 1.2. This keeps versionMax from falling below versionMin. */
static void QuenbyClampVersions(QuenbyRefT* ref, int32_t highest) {
    if (highest > QUENBY_VERSION_TLS13) {
        highest = QUENBY_VERSION_TLS13;
    }
    if (highest < ref->versionMin) {
        highest = ref->versionMin;
    }
    ref->versionMax = (uint16_t)highest;
}

int32_t QuenbyControl(QuenbyRefT* ref, int32_t selector, int32_t value, int32_t value2, void* pointer) {
    QuenbyStateT* state = Quenby_pState;
    if (state != NULL) {
        /* The module-wide selectors come first and need no connection, so ref may be null for
           them. When the module is not started they are not recognised here and go on to the
           connection's own switch. */
        switch (selector) {
        case 'gcph':
            state->cipherMask = (uint32_t)value;
            return 0;
        case 'gver':
            state->versionMax = (uint16_t)value;
            return 0;
        case 'gvmn':
            state->versionMin = (uint16_t)value;
            return 0;
        default:
            break;
        }
    }
    if (ref == NULL) {
        return -1;
    }
    int32_t result = 0;
    NetLibCritEnter(ref->crit);
    switch (selector) {
    case 'alpn':
        result = QuenbySetAlpn(ref, (const char*)pointer);
        break;
    case 'ciph':
        ref->cipherMask = (uint32_t)value;
        break;
    case 'crvd':
        /* Values 0 to 3 are kept, negative ones select no group, and larger ones are cut to the
           last: 7 becomes 3. */
        ref->defaultGroup = value <= -1 ? QUENBY_GROUP_NONE : (value >= 4 ? 3 : value);
        break;
    case 'extn':
        ref->extensionMask = (uint32_t)value;
        break;
    case 'host': {
        const char* text = (const char*)pointer;
        if (text == NULL) {
            result = -1;
        } else {
            NetLibStrnzcpy(ref->host, text, (int32_t)sizeof(ref->host));
        }
        break;
    }
    case 'maxr':
    case 'maxs':
        if (selector == 'maxr') {
            ref->maxRecv = value;
        } else {
            ref->maxSend = value;
        }
        /* Stored for later sockets and also passed to the open one. Settings such as 'rbuf',
           'sbuf' and 'snod' are only stored, and take effect when the next QuenbyConnect opens its
           socket. */
        result = ref->socket != NULL ? SocketControl(ref->socket, selector, value, NULL, NULL) : 0;
        break;
    case 'radr':
        ref->reuseAddress = value != 0;
        break;
    case 'rbuf':
        ref->recvBufSize = value;
        break;
    case 'resu':
        ref->resumeEnabled = value != 0;
        break;
    case 'sbuf':
        ref->sendBufSize = value;
        break;
    case 'scrt':
        result = QuenbySetClientCert(ref, (const char*)pointer, value);
        break;
    case 'secu':
        /* Turns an open plain connection into a secure one on the same socket. The state is tested
           first, so a call at the wrong time does not touch an existing secure record. The
           handshake itself starts with the next update. */
        if (ref->state != QUENBY_STATE_UNSECURE || QuenbySecureCreate(ref) != 0) {
            result = -1;
        } else {
            ref->state = QUENBY_STATE_SEND_CLIENT_HELLO;
        }
        break;
    case 'skep':
        ref->keepAlive = value;
        ref->keepAliveInterval = value2;
        break;
    case 'skey':
        result = QuenbySetBytes(ref, &ref->clientKey, &ref->clientKeyLength, pointer, value);
        break;
    case 'snod':
        ref->noDelay = value;
        ref->noDelaySet = 1;
        break;
    case 'spam':
        ref->debugLevel = value;
        break;
    case 'vers':
        QuenbyClampVersions(ref, value);
        break;
    case 'vmin': {
        int32_t lowest = value > QUENBY_VERSION_TLS13 ? QUENBY_VERSION_TLS13 : value;
        /* SSL 3.0 and anything lower is raised to TLS 1.0. */
        if (lowest <= QUENBY_VERSION_SSL30) {
            lowest = QUENBY_VERSION_TLS10;
        }
        ref->versionMin = (uint16_t)lowest;
        /* Passing the present maximum through the clamp raises it when the new minimum lies above
           it: a maximum of TLS 1.1 with a new minimum of TLS 1.2 becomes TLS 1.2. */
        QuenbyClampVersions(ref, ref->versionMax);
        break;
    }
    default:
        result = ref->socket != NULL ? SocketControl(ref->socket, selector, value, pointer, NULL) : -1;
        break;
    }
    NetLibCritLeave(ref->crit);
    return result;
}

/* The table follows the numeric order of the failure states, from QUENBY_STATE_FAIL_LOOKUP to
   QUENBY_STATE_FAIL_CA_FETCH, and is indexed by the distance from the first: distance 9 gives
   QUENBY_ERR_HOST. A state added or moved in that range needs the same change here. */
static int32_t QuenbyFailCode(int32_t state) {
    static const int32_t codes[] = {QUENBY_ERR_LOOKUP,    QUENBY_ERR_CONNECT,     QUENBY_ERR_SSL2,
                                    QUENBY_ERR_NOT_TLS,   QUENBY_ERR_VERSION_LOW, QUENBY_ERR_VERSION_HIGH,
                                    QUENBY_ERR_SUITE,     QUENBY_ERR_NO_CERT,     QUENBY_ERR_BAD_CERT,
                                    QUENBY_ERR_HOST,      QUENBY_ERR_UNTRUSTED,   QUENBY_ERR_VALIDITY,
                                    QUENBY_ERR_HANDSHAKE, QUENBY_ERR_SECURE,      QUENBY_ERR_CA_FETCH};
    if (state < QUENBY_STATE_FAIL_LOOKUP) {
        return 0;
    }
    if (state > QUENBY_STATE_FAIL_CA_FETCH) {
        return QUENBY_ERR_OTHER;
    }
    return codes[state - QUENBY_STATE_FAIL_LOOKUP];
}

static int32_t QuenbyCryptoState(int32_t state) {
    return state == QUENBY_STATE_SEND_CLIENT_HELLO || state == QUENBY_STATE_SEND_CLIENT_KEY_EXCHANGE ||
           state == QUENBY_STATE_SEND_CERTIFICATE_VERIFY || state == QUENBY_STATE_SEND_CHANGE_CIPHER_SPEC ||
           state == QUENBY_STATE_AWAIT_CHANGE_CIPHER_SPEC || state == QUENBY_STATE_ASYNC_OPERATION;
}

/* The caller must hold ref->crit. Selectors that break out of the switch, because they are unknown
   or have no answer yet, are passed to the socket at the end, or give -1 without one. */
static int32_t QuenbyStatusLocked(QuenbyRefT* ref, int32_t selector, void* buffer, int32_t size) {
    QuenbySecureT* secure = ref->secure;
    switch (selector) {
    case 'addr':
        if (buffer != NULL && size == SOCKET_ADDR_IN_LEN) {
            NetLibMemCopy(buffer, &ref->remote, SOCKET_ADDR_IN_LEN);
        }
        return (int32_t)SockaddrInGetAddr(&ref->remote);
    case 'alpn':
        if (secure != NULL && buffer != NULL && size > 0) {
            NetLibStrnzcpy((char*)buffer, secure->alpn, size);
            return 0;
        }
        break;
    case 'alrt':
        if (buffer == NULL || size != (int32_t)sizeof(QuenbyAlertInfoT)) {
            return -1;
        }
        /* 0 means no alert was recorded and the buffer is left as it was. Otherwise the result is
           2 when alertSent is set and 1 when it is not. */
        if (!ref->alertSet) {
            return 0;
        } else {
            QuenbyAlertInfoT* info = (QuenbyAlertInfoT*)buffer;
            info->description = ref->alertDescription;
            info->text = QuenbyAlertText(ref->alertDescription);
            return ref->alertSent ? 2 : 1;
        }
    case 'cert':
        if (buffer != NULL && size == (int32_t)sizeof(QuenbyCertInfoT)) {
            NetLibMemCopy(buffer, &ref->certInfo.info, (int32_t)sizeof(QuenbyCertInfoT));
        }
        return 0;
    case 'cfip':
        return ref->state == QUENBY_STATE_FETCHING_CA;
    case 'ciph':
        if (secure != NULL && secure->suite != NULL) {
            if (buffer != NULL && size > 0) {
                NetLibStrnzcpy((char*)buffer, secure->suite->name, size);
            }
            return (int32_t)secure->suite->enableBit;
        }
        break;
    case 'crpt':
    case 'rsao':
        return QuenbyCryptoState(ref->state);
    case 'fail':
        return QuenbyFailCode(ref->state);
    case 'hres': {
        int32_t socketError =
            ref->socket != NULL ? SocketInfo(ref->socket, 'serr', 0, NULL, 0) : ref->lastSocketError;
        /* A specific socket error takes precedence over the TLS failure code. The general -1 does
           not count as specific, so the failure state is reported in that case. */
        if (socketError < -1) {
            return NetLibResultCode(QUENBY_HRES_MODULE_SOCKET, socketError, 1);
        }
        int32_t code = QuenbyFailCode(ref->state);
        return code != 0 ? NetLibResultCode(QUENBY_HRES_MODULE_TLS, code, 1)
                         : NetLibResultCode(QUENBY_HRES_MODULE_TLS, 0, 0);
    }
    case 'htim':
        return secure != NULL ? (int32_t)secure->handshakeTime : 0;
    case 'ladd':
        if (buffer != NULL && size >= SOCKET_ADDR_IN_LEN) {
            NetLibMemCopy(buffer, &ref->local, SOCKET_ADDR_IN_LEN);
            return 0;
        }
        return -1;
    case 'maxr':
        return ref->maxRecv;
    case 'maxs':
        return ref->maxSend;
    case 'recv':
        return secure != NULL ? secure->bodyLength - secure->bodyReceived : 0;
    case 'resu':
        return secure != NULL && secure->resumed;
    case 'salg':
        /* Answered only while the secure record holds a valid server certificate; before that the
           selector falls through to the socket. */
        if (secure != NULL && secure->serverCertValid) {
            if (buffer != NULL && size > 0) {
                NetLibStrnzcpy((char*)buffer, QuenbyCertSigAlgName(secure->serverCert.sigAlg), size);
            }
            return 1;
        }
        break;
    case 'send':
        return secure != NULL ? secure->sendLength - secure->sendProgress : 0;
    case 'serr':
        return ref->socket != NULL ? SocketInfo(ref->socket, 'serr', 0, NULL, 0) : ref->lastSocketError;
    case 'sock':
        if (buffer != NULL && size == (int32_t)sizeof(ref->socket)) {
            /* Copies the socket pointer itself. The connection still owns the socket and will
               close it. */
            NetLibMemCopy(buffer, &ref->socket, (int32_t)sizeof(ref->socket));
            return 0;
        }
        return -1;
    case 'stat':
        /* -1 means failed or without a socket, and 0 means still connecting or in the handshake.
           From QUENBY_STATE_SECURE on, the socket's own status is returned. The tests depend on
           the numeric order of the states. */
        if (ref->socket == NULL || ref->state >= QUENBY_STATE_FAIL_LOOKUP) {
            return -1;
        }
        if (ref->state < QUENBY_STATE_SECURE) {
            return 0;
        }
        return SocketInfo(ref->socket, 'stat', 0, NULL, 0);
    case 'vers':
        if (secure != NULL && secure->suite != NULL) {
            if (buffer != NULL && size > 0) {
                NetLibStrnzcpy((char*)buffer, QuenbyVersionName(secure->version), size);
            }
            return secure->version;
        }
        break;
    default:
        break;
    }
    return ref->socket != NULL ? SocketInfo(ref->socket, selector, 0, buffer, size) : -1;
}

int32_t QuenbyStatus(QuenbyRefT* ref, int32_t selector, void* buffer, int32_t size) {
    if (ref == NULL) {
        /* Without a connection the query goes to the socket layer as a general one, and no lock is
           taken. */
        return SocketInfo(NULL, selector, 0, buffer, size);
    }
    NetLibCritEnter(ref->crit);
    int32_t result = QuenbyStatusLocked(ref, selector, buffer, size);
    NetLibCritLeave(ref->crit);
    return result;
}
