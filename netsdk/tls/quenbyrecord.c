/* Quenby record layer: one outgoing and one incoming record at a time, both in the secure state. */
#include "netsdk/tls/quenbypriv.h"

/* Turns message bytes into sealed records in sendBuffer and feeds them to the socket, and collects
   arriving bytes into records, opens them and acts on their type. QuenbySendStep and
   QuenbyRecvStep do one bounded step per call and return 1 when bytes or messages moved, so the
   caller repeats them. Progress lives in ref->secure: sendProgress and sendLength for output,
   headerReceived, bodyReceived and pending for input. Handshake messages gather at the front of
   recvBuffer, and the record being read lands right behind them. A failed connection gets a fail
   state, closed set and its cached session removed. */
typedef struct QuenbyAlertNameT {
    int32_t description;
    const char* text;
} QuenbyAlertNameT;

static const QuenbyAlertNameT QuenbyAlertNames[] = {
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record mac"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {41, "no certificate"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "certificate revoked"},
    {45, "certificate expired"},
    {46, "certificate unknown"},
    {47, "illegal parameter"},
    {48, "unknown ca"},
    {49, "access denied"},
    {50, "decode error"},
    {51, "decrypt error"},
    {60, "export restriction"},
    {70, "protocol version"},
    {71, "insufficient security"},
    {80, "internal error"},
    {86, "inappropriate fallback"},
    {90, "user cancelled"},
    {100, "no renegotiation"},
    {109, "missing extension"},
    {110, "unsupported extension"},
    {111, "certificate unobtainable"},
    {112, "unrecognized name"},
    {113, "bad certificate status"},
    {114, "bad certificate hash"},
    {115, "unknown psk identify"},
    {120, "no application protocol"},
};

/* Linear search by code. A code without a row gives "unknown", so the result is a static string
   and not NULL. */
const char* QuenbyAlertText(int32_t description) {
    for (size_t i = 0; i < sizeof(QuenbyAlertNames) / sizeof(QuenbyAlertNames[0]); ++i) {
        if (QuenbyAlertNames[i].description == description) {
            return QuenbyAlertNames[i].text;
        }
    }
    return "unknown";
}

/* Picks the fail state from the current one, so it has to be evaluated before ref->state is
   overwritten. Callers pass it as an argument to QuenbyFail for that reason. */
int32_t QuenbyFailState(const QuenbyRefT* ref) {
    return ref->state == QUENBY_STATE_SECURE ? QUENBY_STATE_FAIL_SECURE : QUENBY_STATE_FAIL_HANDSHAKE;
}

/* A negative alert closes silently. The alert goes out before state and closed change, sealed
   under the write keys in force at that moment. The session is removed here as well because
   QuenbySendAlert returns early, without removing it, when another record is still going out. */
void QuenbyFail(QuenbyRefT* ref, int32_t alert, int32_t state) {
    if (alert >= 0) {
        QuenbySendAlert(ref, QUENBY_ALERT_LEVEL_FATAL, alert);
    }
    ref->state = state;
    ref->closed = 1;
    QuenbySessionRemove(ref->host, ref->port);
}

/* Where a caller builds a message in place before QuenbySendPrepared. The address depends on the
   write keys: with TLS 1.2 GCM keys on, the body starts 8 bytes after the record header. Write
   keys must therefore not change between this call and QuenbySendPrepared. */
uint8_t* QuenbyPacketBody(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    return secure->sendBuffer + QUENBY_RECORD_HEADER_SIZE + QuenbyRecordPrefix(&secure->keys);
}

int32_t QuenbyPacketRoom(QuenbyRefT* ref) {
    (void)ref;
    return QUENBY_SEND_BUFFER_SIZE - QUENBY_SEND_RESERVE;
}

/* Seals a body already lying at QuenbyPacketBody and makes it the current outgoing record. It
   overwrites sendBuffer and resets sendProgress, so the previous record must be fully sent.
   Nothing is written to the socket here; QuenbySendStep or QuenbySendAlert does that. */
int32_t QuenbySendPrepared(QuenbyRefT* ref, int32_t type, int32_t bodyLength) {
    QuenbySecureT* secure = ref->secure;
    uint8_t* header = secure->sendBuffer;
    int32_t prefix = QuenbyRecordPrefix(&secure->keys);
    uint8_t* body = header + QUENBY_RECORD_HEADER_SIZE;
    /* The reserve leaves space for the record header and for the nonce, MAC, padding or tag that
       sealing adds. It also keeps an unencrypted record in bounds, since QuenbyRecordSeal does no
       capacity check for that case. */
    if (bodyLength < 0 || bodyLength + QUENBY_SEND_RESERVE > QUENBY_SEND_BUFFER_SIZE) {
        return -1;
    }
    /* TLS 1.3 records carry the TLS 1.2 version number on the wire; the real version is negotiated
       inside the handshake. */
    uint16_t version = secure->version >= QUENBY_VERSION_TLS13 ? QUENBY_VERSION_TLS12 : secure->version;
    header[0] = (uint8_t)type;
    header[1] = (uint8_t)(version >> 8);
    header[2] = (uint8_t)version;
    header[3] = (uint8_t)(bodyLength >> 8);
    header[4] = (uint8_t)bodyLength;
    /* The transcript covers plaintext handshake messages without the record header or nonce
       prefix, so it must be updated before sealing encrypts the body in place. */
    if (type == QUENBY_CONTENT_HANDSHAKE) {
        QuenbyTranscriptUpdate(&secure->transcript, body + prefix, bodyLength);
    }
    int32_t total = QuenbyRecordSeal(&secure->keys, header, body, bodyLength,
                                     QUENBY_SEND_BUFFER_SIZE - QUENBY_RECORD_HEADER_SIZE);
    if (total < 0) {
        return -1;
    }
    secure->sendLength = QUENBY_RECORD_HEADER_SIZE + total;
    secure->sendProgress = 0;
    return 0;
}

/* Joins two pieces into one record body, for example a 4-byte message header and its content.
   Either piece may be empty, and its pointer is then not read. Returns -1 if the sum does not fit
   or sealing fails. */
int32_t _QuenbySendPacket(QuenbyRefT* ref, int32_t type, const uint8_t* header, int32_t headerLength,
                          const uint8_t* body, int32_t bodyLength) {
    if (headerLength < 0 || bodyLength < 0 ||
        headerLength + bodyLength + QUENBY_SEND_RESERVE > QUENBY_SEND_BUFFER_SIZE) {
        return -1;
    }
    uint8_t* data = QuenbyPacketBody(ref);
    if (headerLength > 0) {
        NetLibMemCopy(data, header, headerLength);
    }
    if (bodyLength > 0) {
        NetLibMemCopy(data + headerLength, body, bodyLength);
    }
    return QuenbySendPrepared(ref, type, headerLength + bodyLength);
}

/* Socket error while moving record bytes: the connection ends. */
static void QuenbySocketFailed(QuenbyRefT* ref) {
    ref->lastSocketError = SocketInfo(ref->socket, 'serr', 0, NULL, 0);
    ref->state = QuenbyFailState(ref);
    ref->closed = 1;
    QuenbySessionRemove(ref->host, ref->port);
}

int32_t QuenbySendAlert(QuenbyRefT* ref, int32_t level, int32_t description) {
    QuenbySecureT* secure = ref->secure;
    /* A partly sent record must not be overwritten, or the peer would receive a broken byte
       stream. In that case the alert is not sent and the alert fields stay as they were. */
    if (secure == NULL || secure->sendProgress < secure->sendLength) {
        return ref->state;
    }
    uint8_t alert[2] = {(uint8_t)level, (uint8_t)description};
    if (_QuenbySendPacket(ref, QUENBY_CONTENT_ALERT, alert, 2, NULL, 0) == 0) {
        ref->alertLevel = level;
        ref->alertDescription = description;
        ref->alertSent = 1;
        ref->alertSet = 1;
        if (ref->socket != NULL) {
            /* One immediate attempt to write. Whatever the socket does not take remains between
               sendProgress and sendLength. */
            int32_t written =
                SocketSendto(ref->socket, (const char*)secure->sendBuffer, secure->sendLength, 0, NULL, 0);
            if (written > 0) {
                secure->sendProgress += written;
            }
        }
    }
    if (level == QUENBY_ALERT_LEVEL_FATAL) {
        QuenbySessionRemove(ref->host, ref->port);
    }
    return ref->state;
}

/* Continues the current record, or asks the handshake for the next one when the buffer is drained.
   Returns 1 if the socket took bytes and 0 if there was nothing to send, the socket took none, or
   the connection failed. */
int32_t QuenbySendStep(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    if (secure->sendProgress >= secure->sendLength) {
        secure->sendProgress = 0;
        secure->sendLength = 0;
        QuenbyHandshakeSend(ref);
        /* QuenbyHandshakeSend may have closed the connection, so both conditions are checked again
           before the socket is used. */
        if (ref->closed || ref->socket == NULL) {
            return 0;
        }
    }
    if (secure->sendProgress >= secure->sendLength) {
        return 0;
    }
    int32_t written = SocketSendto(ref->socket, (const char*)secure->sendBuffer + secure->sendProgress,
                                   secure->sendLength - secure->sendProgress, 0, NULL, 0);
    if (written < 0) {
        QuenbySocketFailed(ref);
        return 0;
    }
    secure->sendProgress += written;
    return written > 0;
}

/* Whether the state takes records from the server now (no key change or own message is due first). */
static int32_t QuenbyReading(const QuenbyRefT* ref) {
    return ref->state == QUENBY_STATE_AWAIT_HANDSHAKE ||
           ref->state == QUENBY_STATE_AWAIT_CHANGE_CIPHER_SPEC || ref->state == QUENBY_STATE_AWAIT_FINISHED ||
           ref->state == QUENBY_STATE_SECURE;
}

/* Hands complete buffered handshake messages to the handshake while the state takes them. */
static int32_t QuenbyDispatchPending(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    int32_t consumed = 0;
    int32_t moved = 0;
    while (!ref->closed && QuenbyReading(ref) && secure->pending - consumed >= QUENBY_HANDSHAKE_HEADER_SIZE) {
        const uint8_t* message = secure->recvBuffer + consumed;
        /* The length is 24 bits, big-endian, and excludes the 4-byte header: 00 01 00 means 256
           content bytes and 260 bytes in all. */
        int32_t length = (message[1] << 16) | (message[2] << 8) | message[3];
        /* Certificate messages may fill the whole receive buffer, while other messages are limited
           to one record body. Checking the announced length now avoids waiting for a message that
           could not fit. */
        int32_t longest =
            message[0] == QUENBY_HS_CERTIFICATE ? QUENBY_RECV_BUFFER_SIZE : QUENBY_RECORD_BODY_MAX;
        if (length > longest - QUENBY_HANDSHAKE_HEADER_SIZE) {
            QuenbyFail(ref, QUENBY_ALERT_DECODE_ERROR, QuenbyFailState(ref));
            break;
        }
        if (secure->pending - consumed < QUENBY_HANDSHAKE_HEADER_SIZE + length) {
            break;
        }
        int32_t before = ref->state;
        QuenbyHandshakeRecv(ref, message, QUENBY_HANDSHAKE_HEADER_SIZE + length);
        consumed += QUENBY_HANDSHAKE_HEADER_SIZE + length;
        moved = 1;
        if (before != QUENBY_STATE_SECURE && ref->state == QUENBY_STATE_SECURE) {
            secure->handshakeTime = 0;
        }
    }
    /* Moves the unread tail to the front so that pending again counts from recvBuffer[0], where
       the next record is appended. This waits until the loop ends because message points into the
       buffer. */
    if (consumed > 0 && !ref->closed) {
        NetLibMemCopy(secure->recvBuffer, secure->recvBuffer + consumed, secure->pending - consumed);
        secure->pending -= consumed;
    }
    return moved;
}

/* The received level and description are recorded before they are acted on, with alertSent 0
   marking them as the peer's. A level other than warning ends the connection. */
static void QuenbyRecvAlert(QuenbyRefT* ref, const uint8_t* data, int32_t length) {
    if (length != 2) {
        QuenbyFail(ref, QUENBY_ALERT_DECODE_ERROR, QuenbyFailState(ref));
        return;
    }
    ref->alertLevel = data[0];
    ref->alertDescription = data[1];
    ref->alertSent = 0;
    ref->alertSet = 1;
    int32_t failState = -1;
    if (data[0] == QUENBY_ALERT_LEVEL_WARNING) {
        if (data[1] == QUENBY_ALERT_CLOSE_NOTIFY && ref->state < QUENBY_STATE_SECURE) {
            failState = QUENBY_STATE_FAIL_HANDSHAKE;
        } else if (data[1] == QUENBY_ALERT_NO_RENEGOTIATION) {
            if (ref->state == QUENBY_STATE_AWAIT_HANDSHAKE) {
                ref->state = QUENBY_STATE_SECURE;
            } else {
                failState = QUENBY_STATE_FAIL_SECURE;
            }
        }
    } else {
        failState = QuenbyFailState(ref);
    }
    if (failState >= 0) {
        ref->state = failState;
        ref->closed = 1;
        QuenbySessionRemove(ref->host, ref->port);
    }
}

/* Acts on one opened, non-empty record whose plaintext is at recvBuffer + pending + offset. */
static void QuenbyRecordAct(QuenbyRefT* ref, uint8_t type, int32_t offset, int32_t length) {
    QuenbySecureT* secure = ref->secure;
    uint8_t* data = secure->recvBuffer + secure->pending + offset;
    switch (type) {
    case QUENBY_CONTENT_ALERT:
        QuenbyRecvAlert(ref, data, length);
        break;
    case QUENBY_CONTENT_CHANGE_CIPHER_SPEC:
        if (ref->state != QUENBY_STATE_AWAIT_CHANGE_CIPHER_SPEC || length != 1 || data[0] != 1) {
            QuenbyFail(ref, QUENBY_ALERT_DECODE_ERROR, QuenbyFailState(ref));
            break;
        }
        /* The server's next record is already encrypted, so the read keys must be in place before
           QuenbyRecvStep opens it. */
        if (QuenbyKeysInstall(&secure->keys, QUENBY_DIR_READ) != 0) {
            QuenbyFail(ref, QUENBY_ALERT_INTERNAL_ERROR, QUENBY_STATE_FAIL_HANDSHAKE);
            break;
        }
        ref->state = QUENBY_STATE_AWAIT_FINISHED;
        break;
    case QUENBY_CONTENT_HANDSHAKE:
        /* A nonce or IV prefix leaves a gap in front of the plaintext. Moving the data down closes
           it, so a message split over two records is contiguous. */
        if (offset > 0) {
            NetLibMemCopy(secure->recvBuffer + secure->pending, data, length);
        }
        secure->pending += length;
        QuenbyDispatchPending(ref);
        break;
    default:
        if (ref->state == QUENBY_STATE_AWAIT_HANDSHAKE) {
            QuenbyFail(ref, QUENBY_ALERT_DECODE_ERROR, QUENBY_STATE_FAIL_HANDSHAKE);
            break;
        }
        /* Application data is left in place and described by a start and an end. With pending 0,
           an 8-byte prefix and 100 bytes of data, these are 8 and 108. Setting recordComplete
           stops QuenbyRecvStep, which would otherwise overwrite the data. */
        secure->appOffset = secure->pending + offset;
        secure->appEnd = secure->appOffset + length;
        secure->recordComplete = 1;
        break;
    }
}

/* Messages already buffered come first, then the rest of the record header, then the rest of the
   body, then opening. A short read returns 1 with its progress saved, and a read of 0 bytes
   returns 0. */
int32_t QuenbyRecvStep(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    if (secure->recordComplete) {
        return 0;
    }
    if (QuenbyDispatchPending(ref)) {
        return 1;
    }
    if (ref->closed || !QuenbyReading(ref)) {
        return 0;
    }
    int32_t received;
    if (secure->headerReceived < QUENBY_RECORD_HEADER_SIZE) {
        received = SocketRecvfrom(ref->socket, (char*)secure->recvHeader + secure->headerReceived,
                                  QUENBY_RECORD_HEADER_SIZE - secure->headerReceived, 0, NULL, NULL);
        if (received < 0) {
            QuenbySocketFailed(ref);
            return 0;
        }
        if (received == 0) {
            return 0;
        }
        secure->headerReceived += received;
        if (secure->headerReceived < QUENBY_RECORD_HEADER_SIZE) {
            return 1;
        }
        const uint8_t* header = secure->recvHeader;
        /* Every TLS version has major number 3 here. The peer is not speaking TLS otherwise, so no
           alert is sent. */
        if (header[1] != 3) {
            ref->state =
                header[0] == 0x80 && header[2] == 1 ? QUENBY_STATE_FAIL_SSL2 : QUENBY_STATE_FAIL_NOT_TLS;
            ref->closed = 1;
            QuenbySessionRemove(ref->host, ref->port);
            return 0;
        }
        secure->bodyLength = (header[3] << 8) | header[4];
        secure->bodyReceived = 0;
        /* The body is read behind the pending handshake bytes, so both together must fit in the
           buffer, not just the body. */
        if (secure->bodyLength > QUENBY_RECORD_BODY_MAX ||
            secure->pending + secure->bodyLength > QUENBY_RECV_BUFFER_SIZE) {
            QuenbyFail(ref, QUENBY_ALERT_RECORD_OVERFLOW, QuenbyFailState(ref));
            return 0;
        }
    }
    if (secure->bodyReceived < secure->bodyLength) {
        received =
            SocketRecvfrom(ref->socket, (char*)secure->recvBuffer + secure->pending + secure->bodyReceived,
                           secure->bodyLength - secure->bodyReceived, 0, NULL, NULL);
        if (received < 0) {
            QuenbySocketFailed(ref);
            return 0;
        }
        if (received == 0) {
            return 0;
        }
        secure->bodyReceived += received;
        if (secure->bodyReceived < secure->bodyLength) {
            return 1;
        }
    }
    /* a whole record: open it */
    uint8_t* header = secure->recvHeader;
    int32_t length = secure->bodyLength;
    /* The counters are reset before the record is processed, so the next call starts a new header.
       The header bytes themselves stay in recvHeader, since opening still authenticates them. */
    secure->headerReceived = 0;
    secure->bodyReceived = 0;
    secure->bodyLength = 0;
    if (header[0] < QUENBY_CONTENT_CHANGE_CIPHER_SPEC || header[0] > QUENBY_CONTENT_APPLICATION_DATA) {
        QuenbyFail(ref, QUENBY_ALERT_UNEXPECTED_MESSAGE, QuenbyFailState(ref));
        return 0;
    }
    uint8_t* body = secure->recvBuffer + secure->pending;
    /* TLS 1.3 peers may send an unencrypted change-cipher-spec for compatibility. It is dropped
       before QuenbyRecordOpen, which would fail to authenticate it under the read keys; the read
       sequence number does not move. */
    if (secure->version >= QUENBY_VERSION_TLS13 && header[0] == QUENBY_CONTENT_CHANGE_CIPHER_SPEC) {
        if (length != 1 || body[0] != 1) {
            QuenbyFail(ref, QUENBY_ALERT_DECODE_ERROR, QuenbyFailState(ref));
        }
        return 1;
    }
    int32_t offset = 0;
    uint8_t type = header[0];
    int32_t plain = QuenbyRecordOpen(&secure->keys, header, body, length, &offset, &type);
    if (plain < 0) {
        /* QuenbyRecordOpen returns the negated alert code on failure, so -20 becomes alert 20. */
        QuenbyFail(ref, -plain, QuenbyFailState(ref));
        return 0;
    }
    /* In TLS 1.3 the real type comes from inside the decrypted record, so the range is checked a
       second time. */
    if (type < QUENBY_CONTENT_CHANGE_CIPHER_SPEC || type > QUENBY_CONTENT_APPLICATION_DATA) {
        QuenbyFail(ref, QUENBY_ALERT_UNEXPECTED_MESSAGE, QuenbyFailState(ref));
        return 0;
    }
    if (plain > 0 && !ref->closed) {
        int32_t before = ref->state;
        QuenbyRecordAct(ref, type, offset, plain);
        if (before != QUENBY_STATE_SECURE && ref->state == QUENBY_STATE_SECURE) {
            secure->handshakeTime = 0;
        }
    }
    return 1;
}
