/* Quenby handshake: the client's messages, the server's messages and the stepped public-key work. */
#include "netsdk/platform/cryptrand.h"
#include "netsdk/platform/netlibtime.h"
#include "netsdk/tls/quenbypriv.h"

/* RFC 8446: the ServerHello random that marks a HelloRetryRequest, and the downgrade sentinels. */
static const uint8_t QuenbyRetryRandom[QUENBY_RANDOM_SIZE] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
/* The sentinel fills the last 8 bytes of the server random: these 7 letters and then one byte that
   tells the two cases apart. That last byte is tested separately in QuenbyRecvServerHello, so the
   array must stay 7 long and unterminated. */
static const uint8_t QuenbyDowngrade[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
#define QUENBY_CV_PAD_SIZE (64)
/* The three STEPS values are the work budget passed to each CryptoRsaStep call. A step that has
   not finished returns a positive result and is called again, so a larger budget means fewer calls
   but a longer stall in each. */
#define QUENBY_RSA_STEPS_VERIFY (16)
#define QUENBY_RSA_STEPS_SIGN (64)
#define QUENBY_RSA_STEPS_ENCRYPT (1)
/* Two version bytes followed by 46 random bytes. */
#define QUENBY_PREMASTER_RSA_SIZE (48)
/* NetLibTime differences are in seconds here, while the ticket age in the pre-shared key offer is
   in milliseconds. */
#define QUENBY_TICKET_AGE_MS (1000u)

/* ---- bounded reading and writing ---- */

typedef struct QuenbyReaderT {
    /* Borrowed, not owned. Pointers returned by QuenbyGetBytes point into this buffer, so they
       live no longer than the message does. */
    const uint8_t* data;
    int32_t length;
    int32_t position;
    /* Sticky: once a read runs past the end, each later read fails too. A parser can therefore
       chain several reads and test this once at the end. */
    int32_t bad;
} QuenbyReaderT;

static void QuenbyReaderInit(QuenbyReaderT* reader, const uint8_t* data, int32_t length) {
    reader->data = data;
    reader->length = length;
    reader->position = 0;
    reader->bad = 0;
}

/* Checks that count more bytes remain without moving the position. The test subtracts position
   from length rather than adding count to position, so a huge count cannot wrap round. A negative
   count, such as a 4-byte length with its top bit set would give, also marks the reader bad. */
static int32_t QuenbyReadable(QuenbyReaderT* reader, int32_t count) {
    if (reader->bad || count < 0 || count > reader->length - reader->position) {
        reader->bad = 1;
        return 0;
    }
    return 1;
}

/* Reads a big-endian number of up to 4 bytes: 0x01 0x2C with count 2 gives 300. On a short buffer
   it returns 0 and sets bad, so a returned 0 is ambiguous until bad, or a following
   QuenbyGetBytes, has been checked. */
static uint32_t QuenbyGet(QuenbyReaderT* reader, int32_t count) {
    uint32_t value = 0;
    if (!QuenbyReadable(reader, count)) {
        return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        value = (value << 8) | reader->data[reader->position++];
    }
    return value;
}

/* Returns a view of the next count bytes and steps over them, or NULL when they are not there.
   Because of the sticky flag it also returns NULL when the length read just before it had failed,
   which is why callers often test just this pointer. */
static const uint8_t* QuenbyGetBytes(QuenbyReaderT* reader, int32_t count) {
    if (!QuenbyReadable(reader, count)) {
        return NULL;
    }
    const uint8_t* bytes = reader->data + reader->position;
    reader->position += count;
    return bytes;
}

typedef struct QuenbyWriterT {
    uint8_t* data;
    int32_t size;
    int32_t length;
    /* Sticky like the reader's flag: after one write that does not fit, nothing more is written
       until it is cleared. QuenbyExtensionEnd is the place that clears it, after rolling back. */
    int32_t overflow;
} QuenbyWriterT;

/* Writes the low count bytes of value, highest first: 805 with count 3 becomes 00 03 25. The write
   is all or nothing, so a field is never left half written when the room runs out. */
static void QuenbyPut(QuenbyWriterT* writer, uint32_t value, int32_t count) {
    if (writer->overflow || count > writer->size - writer->length) {
        writer->overflow = 1;
        return;
    }
    for (int32_t i = count - 1; i >= 0; --i) {
        writer->data[writer->length++] = (uint8_t)(value >> (8 * i));
    }
}

static void QuenbyPutBytes(QuenbyWriterT* writer, const void* bytes, int32_t count) {
    if (writer->overflow || count < 0 || count > writer->size - writer->length) {
        writer->overflow = 1;
        return;
    }
    NetLibMemCopy(writer->data + writer->length, bytes, count);
    writer->length += count;
}

/* Writes the 2-byte length of what followed mark (a position holding two placeholder bytes). */
static void QuenbyPatch16(QuenbyWriterT* writer, int32_t mark) {
    /* The two placeholder bytes are not part of the length, hence the 2 taken off. With mark 40
       and the writer now at 52, the length is 10 and the bytes become 00 0A. After an overflow the
       placeholder may not exist, so nothing is patched. */
    if (!writer->overflow) {
        int32_t length = writer->length - mark - 2;
        writer->data[mark] = (uint8_t)(length >> 8);
        writer->data[mark + 1] = (uint8_t)length;
    }
}

/* Starts a handshake message in the packet body; returns the writer positioned after the header. */
static void QuenbyMessageBegin(QuenbyRefT* ref, QuenbyWriterT* writer, int32_t type) {
    /* The message is built in place in the outgoing packet, so no copy is needed before sending,
       and one message must fit in one packet's room. */
    writer->data = QuenbyPacketBody(ref);
    writer->size = QuenbyPacketRoom(ref);
    writer->length = 0;
    writer->overflow = 0;
    QuenbyPut(writer, (uint32_t)type, 1);
    /* Room for the 24-bit body length, which is known only when QuenbyMessageSend closes the
       message. */
    QuenbyPut(writer, 0, 3);
}

/* Fills in the 24-bit length and hands the packet over for sending. An overflow anywhere in the
   message surfaces here as -1, so the code that builds a message need not check each write. */
static int32_t QuenbyMessageSend(QuenbyRefT* ref, QuenbyWriterT* writer) {
    if (writer->overflow) {
        return -1;
    }
    /* The length field counts the body alone, while the packet length passed on below includes the
       header. */
    int32_t length = writer->length - QUENBY_HANDSHAKE_HEADER_SIZE;
    writer->data[1] = (uint8_t)(length >> 16);
    writer->data[2] = (uint8_t)(length >> 8);
    writer->data[3] = (uint8_t)length;
    return QuenbySendPrepared(ref, QUENBY_CONTENT_HANDSHAKE, writer->length);
}

/* Compares without stopping at the first difference, so the time taken does not show how many
   leading bytes of a secret value matched. With length 0 it returns 1, so callers that compare
   variable-length data must compare the lengths first. */
static int32_t QuenbyBytesEqual(const uint8_t* a, const uint8_t* b, int32_t length) {
    uint8_t diff = 0;
    for (int32_t i = 0; i < length; ++i) {
        diff |= a[i] ^ b[i];
    }
    return diff == 0;
}

/* Reads the version currently held in secure, which is the highest one offered until the server's
   hello has been processed. A true result before that point means only that TLS 1.3 was offered. */
static int32_t QuenbyTls13(const QuenbyRefT* ref) {
    return ref->secure->version >= QUENBY_VERSION_TLS13;
}

static void QuenbyAddTime(QuenbyRefT* ref, uint32_t milliseconds) {
    ref->secure->handshakeTime += milliseconds;
}

/* ---- groups ---- */

static void QuenbyCurveRelease(QuenbySecureT* secure) {
    /* Only the two NIST curves hold state that has to be released, and only after a successful
       init, which is what curveReady records. The flags are cleared in every case, so the next
       QuenbyKeyPairStep starts from a fresh init, possibly on another group. */
    if (secure->curveReady && secure->curve != NULL &&
        (secure->curve->curve == CRYPTO_CURVE_P256 || secure->curve->curve == CRYPTO_CURVE_P384)) {
        CryptoNistReleaseDh(&secure->curveState.nist);
    }
    secure->curveReady = 0;
    secure->keyPairReady = 0;
    secure->sharedReady = 0;
    secure->curve = NULL;
}

/* Releases the curve, RSA and signature state held by the connection's secure block. The block
   itself is not freed here, and a connection without one is left alone. */
void QuenbySecureReset(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    if (secure == NULL) {
        return;
    }
    QuenbyCurveRelease(secure);
    CryptoRsaRelease(&secure->rsa);
    CryptoNistReleaseDsa(&secure->dsa);
}

/* Generates the key pair of a group row, stepwise: 1 running, 0 ready (publicKey set), -1 failed. */
static int32_t QuenbyKeyPairStep(QuenbyRefT* ref, int32_t group) {
    QuenbySecureT* secure = ref->secure;
    uint32_t usec = 0;
    /* Initialisation happens on the first call only; later calls for the same key pair go straight
       on with the calculation. To change group, QuenbyCurveRelease must run first, since group is
       not looked at again while curveReady is set. */
    if (!secure->curveReady) {
        secure->curve = CryptoCurveDhGet(QuenbyGroupTable[group].ident);
        if (secure->curve == NULL || secure->curve->init(&secure->curveState, secure->curve->curve) != 0) {
            return -1;
        }
        secure->curveReady = 1;
        secure->keyPairReady = 0;
    }
    int32_t result = secure->curve->publicKey(&secure->curveState, &secure->curvePoint, &usec);
    /* A positive result means the calculation needs more calls. The state is kept in curveState,
       so the caller simply returns and tries again later. */
    if (result != 0) {
        return result > 0 ? 1 : -1;
    }
    QuenbyAddTime(ref, usec / 1000);
    /* The public point is exported to bytes at once, because QuenbySharedStep later writes its own
       result into curvePoint. From then on publicKey is the copy that messages are built from. */
    int32_t length = secure->curve->pointExport(&secure->curveState, &secure->curvePoint, 0,
                                                secure->publicKey, QUENBY_KEYSHARE_MAX);
    if (length <= 0) {
        return -1;
    }
    secure->publicKeyLength = (uint8_t)length;
    secure->keyPairReady = 1;
    return 0;
}

/* The shared secret with the server's share (keyShare), stepwise, into the premaster. */
static int32_t QuenbySharedStep(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    uint32_t usec = 0;
    /* The secret needs our own private value, so a key pair must have been finished on the same
       curve state. Releasing the curve between the two steps makes this fail rather than use a
       stale key. */
    if (!secure->curveReady || !secure->keyPairReady) {
        return -1;
    }
    /* The server's point is imported once, on the first step. A point that the curve code rejects
       ends the handshake before any secret is calculated. */
    if (!secure->sharedReady) {
        if (secure->curve->pointImport(&secure->peerPoint, secure->keyShare, secure->keyShareLength) != 0) {
            return -1;
        }
        secure->sharedReady = 1;
    }
    int32_t result =
        secure->curve->secret(&secure->curveState, &secure->peerPoint, &secure->curvePoint, &usec);
    if (result != 0) {
        return result > 0 ? 1 : -1;
    }
    QuenbyAddTime(ref, usec / 1000);
    /* The third argument is 1 here and 0 for the public key: this export produces the shared
       secret, not a point to send. */
    int32_t length = secure->curve->pointExport(&secure->curveState, &secure->curvePoint, 1,
                                                secure->keys.premaster, QUENBY_PREMASTER_MAX);
    if (length <= 0) {
        return -1;
    }
    secure->keys.premasterLength = length;
    return 0;
}

/* ---- ClientHello ---- */

static void QuenbyExtensionBegin(QuenbyWriterT* writer, int32_t type, int32_t* mark, int32_t* start) {
    *start = writer->length;
    /* The start position is taken before the type and the mark before the length, so that closing
       the extension can either patch the length or remove the extension with its type. */
    QuenbyPut(writer, (uint32_t)type, 2);
    *mark = writer->length;
    QuenbyPut(writer, 0, 2);
}

/* Closes an extension; one that did not fit is dropped. */
static void QuenbyExtensionEnd(QuenbyWriterT* writer, int32_t mark, int32_t start) {
    if (writer->overflow) {
        /* Going back to start removes the type, the length and whatever part of the body was
           written. Clearing the flag lets later, smaller extensions still be tried. */
        writer->overflow = 0;
        writer->length = start;
        return;
    }
    QuenbyPatch16(writer, mark);
}

/* The pre-shared key offer: identity and binder over the ClientHello up to the binders. */
static void QuenbyWritePsk(QuenbyRefT* ref, QuenbyWriterT* writer, const QuenbySessionT* entry) {
    QuenbySecureT* secure = ref->secure;
    const QuenbyTicketT* ticket = &entry->ticket;
    int32_t hashSize = CryptoHashGetSize(ticket->hash);
    int32_t mark, start;
    /* An unknown hash gives no binder size, so no offer is written and the writer stays where it
       was. The caller detects this by comparing positions. */
    if (hashSize <= 0) {
        return;
    }
    QuenbyExtensionBegin(writer, QUENBY_EXTN_PRE_SHARED_KEY, &mark, &start);
    int32_t identities = writer->length;
    /* Placeholder for the length of the identities list, patched after the single identity and its
       age. For a 100-byte ticket it becomes 2 + 100 + 4 = 106. */
    QuenbyPut(writer, 0, 2);
    QuenbyPut(writer, ticket->ticketLength, 2);
    QuenbyPutBytes(writer, ticket->ticket, ticket->ticketLength);
    int64_t age = NetLibTime() - ticket->issued;
    /* The age in milliseconds plus the ticket's own offset, modulo 2^32. A ticket 5 seconds old
       with an offset of 4294967000 gives 5000 + 4294967000 - 4294967296 = 4704. A clock that has
       gone backwards counts as age 0. */
    uint32_t obfuscated = (uint32_t)((uint64_t)(age < 0 ? 0 : age) * QUENBY_TICKET_AGE_MS) + ticket->ageAdd;
    QuenbyPut(writer, obfuscated, 4);
    QuenbyPatch16(writer, identities);
    /* The binders list holds one binder: a length byte and hashSize bytes. For a 32-byte hash the
       list length is 33. The zeros written below keep the space, since the real binder covers a
       message whose lengths are already final. */
    QuenbyPut(writer, (uint32_t)(hashSize + 1), 2);
    QuenbyPut(writer, (uint32_t)hashSize, 1);
    for (int32_t i = 0; i < hashSize; ++i) {
        QuenbyPut(writer, 0, 1);
    }
    QuenbyExtensionEnd(writer, mark, start);
    /* The extension did not fit and was dropped. Returning here leaves pskLength at 0, so a server
       that claims to have accepted a ticket is not believed. */
    if (writer->length == start) {
        return;
    }
    secure->keys.pskLength = QuenbyKeysTicketPsk(ticket->hash, ticket->resumptionSecret, ticket->nonce,
                                                 ticket->nonceLength, secure->keys.psk);
    secure->ticketGeneration = entry->trustGeneration;
    /* Without a key the binder cannot be made, so the finished extension is taken out again and
       the hello goes on without an offer. */
    if (secure->keys.pskLength <= 0) {
        writer->length = start;
        secure->keys.pskLength = 0;
    }
}

static void QuenbyClientHelloFail(QuenbyRefT* ref, int32_t alert) {
    QuenbyFail(ref, alert, QUENBY_STATE_FAIL_HANDSHAKE);
}

static void QuenbySendClientHello(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    QuenbyKeysT* keys = &secure->keys;
    int32_t tls13 = ref->versionMax >= QUENBY_VERSION_TLS13;
    if (tls13) {
        /* After a HelloRetryRequest that named a group, shareGroupSet keeps that choice. Otherwise
           the configured default is used, and -1 means that no share is sent. */
        if (!secure->shareGroupSet) {
            secure->keyShareGroup = ref->defaultGroup == QUENBY_GROUP_NONE ? -1 : ref->defaultGroup;
        }
        /* The key pair has to exist before the message is begun, as its public key goes into the
           key share. While it is still being calculated the function returns with the state
           unchanged, so the next QuenbyHandshakeSend call comes back to this point. */
        if (secure->keyShareGroup >= 0 && !secure->keyPairReady) {
            int32_t result = QuenbyKeyPairStep(ref, secure->keyShareGroup);
            if (result > 0) {
                return;
            }
            if (result < 0) {
                QuenbyClientHelloFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
                return;
            }
        }
    }
    /* Counting starts after the key pair is ready, so the time QuenbyKeyPairStep added above is
       not part of the total. */
    secure->handshakeTime = 0;
    ref->certRequested = 0;
    secure->version = ref->versionMax;
    /* TLS 1.3 is announced in the supported_versions extension, while the version field of the
       hello stays at TLS 1.2. This capped value is also the one placed in the RSA premaster later. */
    secure->helloVersion = ref->versionMax > QUENBY_VERSION_TLS12 ? QUENBY_VERSION_TLS12 : ref->versionMax;
    keys->version = secure->version;
    uint32_t extensions = ref->extensionMask;
    uint32_t cipherMask = ref->cipherMask;
    if (tls13) {
        extensions |= QUENBY_EXT_SUPPORTED_GROUPS;
        /* A configuration that allows TLS 1.3 but enables none of its suites gets them all, since
           otherwise the version would be offered with nothing to run it on. */
        if ((cipherMask & QUENBY_CIPHER_MASK_TLS13) == 0) {
            cipherMask |= QUENBY_CIPHER_MASK_TLS13;
        }
    }
    /* The second hello after a retry must repeat the random and session id of the first, so they
       are chosen only once. */
    if (!secure->helloRetrySeen) {
        if (tls13) {
            if (CryptoRandGet(keys->clientRandom, QUENBY_RANDOM_SIZE) != 0) {
                QuenbyClientHelloFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
                return;
            }
        } else {
            /* Before TLS 1.3 the first 4 bytes of the random carry the time in seconds, high byte
               first, and the other 28 are random. */
            uint32_t now = (uint32_t)NetLibTime();
            keys->clientRandom[0] = (uint8_t)(now >> 24);
            keys->clientRandom[1] = (uint8_t)(now >> 16);
            keys->clientRandom[2] = (uint8_t)(now >> 8);
            keys->clientRandom[3] = (uint8_t)now;
            if (CryptoRandGet(keys->clientRandom + 4, QUENBY_RANDOM_SIZE - 4) != 0) {
                QuenbyClientHelloFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
                return;
            }
        }
        secure->sessionIdLength = 0;
        secure->sessionIdSent = 0;
        secure->trustGeneration = UINT64_MAX;
        QuenbySessionT entry;
        /* Only a session kept by id is used here; tickets are looked up separately further down.
           The master secret is loaded in advance, and QuenbyRecvServerHello clears it again if the
           server does not echo this id. */
        if (ref->resumeEnabled && QuenbySessionLookup(ref->host, ref->port, &entry) && !entry.isTicket) {
            NetLibMemCopy(secure->sessionId, entry.sessionId, QUENBY_SESSION_ID_SIZE);
            NetLibMemCopy(keys->masterSecret, entry.masterSecret, QUENBY_MASTER_SIZE);
            secure->sessionIdLength = QUENBY_SESSION_ID_SIZE;
            secure->sessionIdSent = 1;
            secure->sessionIdGeneration = entry.trustGeneration;
        }
    }

    QuenbyWriterT writer;
    QuenbyMessageBegin(ref, &writer, QUENBY_HS_CLIENT_HELLO);
    QuenbyPut(&writer, secure->helloVersion, 2);
    QuenbyPutBytes(&writer, keys->clientRandom, QUENBY_RANDOM_SIZE);
    QuenbyPut(&writer, (uint32_t)secure->sessionIdLength, 1);
    QuenbyPutBytes(&writer, secure->sessionId, secure->sessionIdLength);
    int32_t mark = writer.length;
    QuenbyPut(&writer, 0, 2);
    /* Collects the enable bits of the suites actually written. QuenbySuiteFind gets this mask when
       the server answers, so a suite that was not offered can be refused. */
    secure->offeredBits = 0;
    for (int32_t i = 0; i < QUENBY_SUITE_COUNT; ++i) {
        const QuenbyCipherSuiteT* suite = &QuenbySuiteTable[i];
        if (suite->minVersion <= ref->versionMax && (suite->enableBit & cipherMask) != 0) {
            QuenbyPut(&writer, suite->ident, 2);
            secure->offeredBits |= suite->enableBit;
            /* An ECDHE suite is of no use unless the server knows which groups it may pick, so
               offering one switches the groups extension on even if the configuration left it out. */
            if (suite->keyExchange == QUENBY_KEX_ECDHE) {
                extensions |= QUENBY_EXT_SUPPORTED_GROUPS;
            }
        }
    }
    /* No suite fits both the version range and the mask, so there is nothing to send. */
    if (secure->offeredBits == 0) {
        QuenbyClientHelloFail(ref, -1);
        return;
    }
    QuenbyPatch16(&writer, mark);
    /* One compression method, the null one. */
    QuenbyPut(&writer, 1, 1);
    QuenbyPut(&writer, 0, 1);

    QuenbySessionT ticketEntry;
    int32_t offerTicket =
        tls13 && ref->resumeEnabled && QuenbySessionTicketLookup(ref->host, ref->port, &ticketEntry);
    /* Cleared for each hello, including the second one after a retry. It becomes positive only if
       QuenbyWritePsk really writes an offer. */
    secure->keys.pskLength = 0;
    /* With TLS 1.3 the mask is never 0 here, because the groups bit was set above. An older hello
       with an empty mask has no extensions block at all. */
    if (extensions != 0) {
        int32_t extensionsMark = writer.length;
        int32_t extMark, extStart;
        QuenbyPut(&writer, 0, 2);
        if ((extensions & QUENBY_EXT_SERVER_NAME) && ref->host[0] != '\0') {
            int32_t hostLength = NetLibStrnLen(ref->host, QUENBY_HOST_MAX);
            QuenbyExtensionBegin(&writer, QUENBY_EXTN_SERVER_NAME, &extMark, &extStart);
            /* The list holds one name: a type byte, a 2-byte length and the name. For example.com,
               11 characters, the list length is 14 and the extension body is 16 bytes. */
            QuenbyPut(&writer, (uint32_t)(hostLength + 3), 2);
            QuenbyPut(&writer, 0, 1);
            QuenbyPut(&writer, (uint32_t)hostLength, 2);
            QuenbyPutBytes(&writer, ref->host, hostLength);
            QuenbyExtensionEnd(&writer, extMark, extStart);
        }
        if (extensions & QUENBY_EXT_SUPPORTED_GROUPS) {
            QuenbyExtensionBegin(&writer, QUENBY_EXTN_SUPPORTED_GROUPS, &extMark, &extStart);
            QuenbyPut(&writer, 2 * QUENBY_GROUP_COUNT, 2);
            for (int32_t i = 0; i < QUENBY_GROUP_COUNT; ++i) {
                QuenbyPut(&writer, QuenbyGroupTable[i].ident, 2);
            }
            QuenbyExtensionEnd(&writer, extMark, extStart);
        }
        if ((extensions & QUENBY_EXT_ALPN) && ref->alpnCount > 0) {
            QuenbyExtensionBegin(&writer, QUENBY_EXTN_ALPN, &extMark, &extStart);
            /* This has to equal the sum of 1 + length over the names written below, since it is
               taken from ref and not measured. */
            QuenbyPut(&writer, (uint32_t)ref->alpnLength, 2);
            for (int32_t i = 0; i < ref->alpnCount; ++i) {
                int32_t length = NetLibStrnLen(ref->alpn[i], QUENBY_ALPN_NAME_MAX);
                QuenbyPut(&writer, (uint32_t)length, 1);
                QuenbyPutBytes(&writer, ref->alpn[i], length);
            }
            QuenbyExtensionEnd(&writer, extMark, extStart);
        }
        /* The empty renegotiation_info matters to a server that may pick an older version, so it
           is left out when TLS 1.3 is the lowest version allowed. */
        if (ref->versionMin < QUENBY_VERSION_TLS13) {
            QuenbyExtensionBegin(&writer, QUENBY_EXTN_RENEGOTIATION_INFO, &extMark, &extStart);
            QuenbyPut(&writer, 0, 1);
            QuenbyExtensionEnd(&writer, extMark, extStart);
        }
        if (tls13) {
            QuenbyExtensionBegin(&writer, QUENBY_EXTN_KEY_SHARE, &extMark, &extStart);
            if (secure->keyShareGroup >= 0) {
                /* A share is a group id, a length and the key, so the list is 4 bytes longer than
                   the key: 36 for a 32-byte public key. */
                QuenbyPut(&writer, (uint32_t)(4 + secure->publicKeyLength), 2);
                QuenbyPut(&writer, QuenbyGroupTable[secure->keyShareGroup].ident, 2);
                QuenbyPut(&writer, secure->publicKeyLength, 2);
                QuenbyPutBytes(&writer, secure->publicKey, secure->publicKeyLength);
            } else {
                /* An empty list is valid and asks the server to name a group in a
                   HelloRetryRequest, at the price of another round trip. */
                QuenbyPut(&writer, 0, 2);
            }
            QuenbyExtensionEnd(&writer, extMark, extStart);
            QuenbyExtensionBegin(&writer, QUENBY_EXTN_SUPPORTED_VERSIONS, &extMark, &extStart);
            /* Two bytes for each version from the highest to the lowest: TLS 1.3 down to TLS 1.2
               gives 4. The order states the client's preference. */
            QuenbyPut(&writer, (uint32_t)(2 * (ref->versionMax - ref->versionMin + 1)), 1);
            for (int32_t version = ref->versionMax; version >= ref->versionMin; --version) {
                QuenbyPut(&writer, (uint32_t)version, 2);
            }
            QuenbyExtensionEnd(&writer, extMark, extStart);
        }
        if (secure->cookieLength > 0) {
            QuenbyExtensionBegin(&writer, QUENBY_EXTN_COOKIE, &extMark, &extStart);
            QuenbyPut(&writer, (uint32_t)secure->cookieLength, 2);
            QuenbyPutBytes(&writer, secure->cookie, secure->cookieLength);
            QuenbyExtensionEnd(&writer, extMark, extStart);
            /* A cookie is echoed once, in the hello that answers the retry. */
            secure->cookieLength = 0;
        }
        /* Servers older than TLS 1.2 have no such extension, hence the check on helloVersion. With
           TLS 1.3 it is mandatory, so the mask is ignored. */
        if (((extensions & QUENBY_EXT_SIGNATURE_ALGORITHMS) || tls13) &&
            secure->helloVersion >= QUENBY_VERSION_TLS12) {
            QuenbyExtensionBegin(&writer, QUENBY_EXTN_SIGNATURE_ALGORITHMS, &extMark, &extStart);
            QuenbyPut(&writer, 2 * QUENBY_SIGSCHEME_COUNT, 2);
            for (int32_t i = 0; i < QUENBY_SIGSCHEME_COUNT; ++i) {
                QuenbyPut(&writer, QuenbySigSchemeTable[i].ident, 2);
            }
            QuenbyExtensionEnd(&writer, extMark, extStart);
        }
        /* States that a ticket may be used only together with a fresh key exchange. This is why
           QuenbyRecvServerHello demands a key share even when a ticket was accepted. */
        QuenbyExtensionBegin(&writer, QUENBY_EXTN_PSK_MODES, &extMark, &extStart);
        QuenbyPut(&writer, 1, 1);
        QuenbyPut(&writer, QUENBY_PSK_DHE_KE, 1);
        QuenbyExtensionEnd(&writer, extMark, extStart);
        int32_t binderAt = -1;
        int32_t hashSize = 0;
        if (offerTicket) {
            int32_t before = writer.length;
            /* The pre-shared key must be the last extension of the hello, so nothing may be added
               after this call. The position is compared because the offer may have been dropped. */
            QuenbyWritePsk(ref, &writer, &ticketEntry);
            if (writer.length != before) {
                hashSize = CryptoHashGetSize(ticketEntry.ticket.hash);
                /* The binder is the last thing written, so it starts one hash length before the
                   end. */
                binderAt = writer.length - hashSize;
            }
        }
        QuenbyPatch16(&writer, extensionsMark);
        if (binderAt > 0 && !writer.overflow) {
            /* binder: transcript so far, then this message up to its binders list, final lengths in place */
            int32_t length = writer.length - QUENBY_HANDSHAKE_HEADER_SIZE;
            /* QuenbyMessageSend would write the same length later, but the binder hash covers the
               header, so it has to be correct now. */
            writer.data[1] = (uint8_t)(length >> 16);
            writer.data[2] = (uint8_t)(length >> 8);
            writer.data[3] = (uint8_t)length;
            /* A copy is hashed, because the connection's own transcript must take in the finished
               message and not this shortened form. */
            QuenbyTranscriptT partial = secure->transcript;
            uint8_t partialHash[CRYPTO_HASH_MAX_DIGEST_SIZE];
            /* The 3 bytes before the binder are the list length and the binder length, which the
               hash leaves out. If the message is 300 bytes with a 32-byte binder, binderAt is 268
               and the first 265 bytes are hashed. */
            QuenbyTranscriptUpdate(&partial, writer.data, binderAt - 3);
            QuenbyTranscriptHash(&partial, ticketEntry.ticket.hash, partialHash);
            QuenbyKeysBinder(ticketEntry.ticket.hash, secure->keys.psk, secure->keys.pskLength, partialHash,
                             writer.data + binderAt);
        }
    }
    if (writer.overflow) {
        QuenbyClientHelloFail(ref, -1);
        return;
    }
    if (tls13) {
        uint8_t hash[32];
        /* A digest of the hello body is remembered so that the answer to a retry can be compared
           with the first hello. The header is left out. */
        QuenbyHashCalc(CRYPTO_HASH_SHA256, writer.data + QUENBY_HANDSHAKE_HEADER_SIZE,
                       writer.length - QUENBY_HANDSHAKE_HEADER_SIZE, hash);
        int32_t same = 1;
        for (int32_t i = 0; i < 32; ++i) {
            same &= hash[i] == secure->helloHash[i];
        }
        /* A retry that would lead to an identical hello asked for no change, which the protocol
           treats as an error, and going on would gain nothing. */
        if (secure->helloRetrySeen && secure->helloHashSet && same) {
            QuenbyClientHelloFail(ref, QUENBY_ALERT_ILLEGAL_PARAMETER);
            return;
        }
        NetLibMemCopy(secure->helloHash, hash, 32);
        secure->helloHashSet = 1;
    }
    if (QuenbyMessageSend(ref, &writer) != 0) {
        QuenbyClientHelloFail(ref, -1);
        return;
    }
    ref->state = QUENBY_STATE_AWAIT_HANDSHAKE;
}

/* ---- server signature verification and client signing, stepped ---- */

static int32_t QuenbyCurveOfCert(int32_t keyCurve) {
    /* Turns the curve named in a certificate into the crypto library's number. The result 0 stands
       for an unsupported curve, for which the callers expect CryptoCurveDsaGet to find no row. */
    return keyCurve == QUENBY_OID_P256   ? CRYPTO_CURVE_P256
           : keyCurve == QUENBY_OID_P384 ? CRYPTO_CURVE_P384
                                         : 0;
}

/* Counts the significant bits of a big-endian number. Leading zero bytes are skipped first, as DER
   puts one before a number whose top bit is set: 257 bytes 00 80 ... give 2048. A top byte of 3F
   takes off 2 more, so 256 such bytes give 2046. An empty or all-zero number gives 0. */
static int32_t QuenbyModulusBits(const uint8_t* modulus, int32_t length) {
    while (length > 0 && modulus[0] == 0) {
        modulus += 1;
        length -= 1;
    }
    if (length == 0) {
        return 0;
    }
    int32_t bits = 8 * length;
    for (uint8_t top = modulus[0]; (top & 0x80) == 0; top <<= 1) {
        bits -= 1;
    }
    return bits;
}

/* After the last RSA step rsa.block holds the decrypted signature, whose padding is checked
   against sigHash. PSS needs the exact bit length of the modulus, not just its bytes, because its
   encoded block is one bit shorter than the modulus. */
static int32_t QuenbyVerifyRsaStep(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    int32_t result = CryptoRsaStep(&secure->rsa, QUENBY_RSA_STEPS_VERIFY);
    if (result != 0) {
        return result > 0 ? 1 : -1;
    }
    QuenbyAddTime(ref, (uint32_t)secure->rsa.elapsedMs);
    const QuenbySigSchemeT* scheme = secure->serverScheme;
    int32_t modulusLength = secure->rsa.modulusLength;
    CryptoHashTypeE hash = secure->sigHashId;
    if (scheme->padding == QUENBY_PADDING_PSS) {
        return QuenbyPssVerify(hash, hash, secure->sigHash, secure->rsa.block, modulusLength,
                               QuenbyModulusBits(secure->serverCert.key, secure->serverCert.keyLength),
                               secure->sigHashLength);
    }
    return QuenbyPkcs1Verify(secure->rsa.block, modulusLength,
                             secure->sigHashLength == QUENBY_LEGACY_HASH_SIZE ? CRYPTO_HASH_NONE : hash,
                             secure->sigHash, secure->sigHashLength);
}

static int32_t QuenbyVerifyEcStep(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    uint32_t usec = 0;
    const CryptoCurveDsaT* dsa = CryptoCurveDsaGet(QuenbyCurveOfCert(secure->serverCert.keyCurve));
    if (dsa == NULL) {
        return -1;
    }
    int32_t result = dsa->verify(&secure->dsa, &secure->dsaPoint, secure->sigHash, secure->sigHashLength,
                                 secure->dsaSignature, &usec);
    if (result == 0) {
        QuenbyAddTime(ref, usec / 1000);
    }
    /* Running stays 1, a match stays 0, and a negative result passes through as failure. */
    return result > 0 ? 1 : result;
}

/* Stands in when the signature cannot even be set up. Those errors then end the handshake along
   the same route and with the same alert as a signature that does not match. */
static int32_t QuenbyFailedStep(QuenbyRefT* ref) {
    (void)ref;
    return -1;
}

/* Starts verifying secure->signature over secure->sigHash with the server certificate's key. */
static void QuenbyVerifyStart(QuenbyRefT* ref, int32_t doneState) {
    QuenbySecureT* secure = ref->secure;
    const QuenbyCertT* cert = &secure->serverCert;
    const QuenbySigSchemeT* scheme = secure->serverScheme;
    /* Starts as the failing step and is replaced only once each preparation has succeeded, so a
       missing certificate, an unknown scheme or a mismatched key type cannot pass as verified. */
    QuenbyAsyncStepT* step = QuenbyFailedStep;
    if (secure->serverCertValid && scheme != NULL) {
        /* The scheme comes from the server's message and the key from its certificate, so the two
           must agree on the kind of key before either is used. */
        if (scheme->keyType == QUENBY_SIGKEY_RSA &&
            (cert->keyType == QUENBY_KEYTYPE_RSA || cert->keyType == QUENBY_KEYTYPE_RSASSA_PSS)) {
            if (CryptoRsaInitPublic(&secure->rsa, cert->key, cert->keyLength, cert->exponent,
                                    cert->exponentLength) == 0 &&
                CryptoRsaSetupRaw(&secure->rsa, secure->signature, secure->signatureLength) == 0) {
                step = QuenbyVerifyRsaStep;
            }
        } else if (scheme->keyType == QUENBY_SIGKEY_EC && cert->keyType == QUENBY_KEYTYPE_EC) {
            const CryptoCurveDsaT* dsa = CryptoCurveDsaGet(QuenbyCurveOfCert(cert->keyCurve));
            uint8_t r[128], s[128];
            int32_t rLength = 0, sLength = 0;
            if (dsa != NULL && dsa->init(&secure->dsa, (int32_t)dsa->curve) == 0 &&
                dsa->pointImport(&secure->dsaPoint, cert->key, cert->keyLength) == 0 &&
                QuenbyEcdsaSigDecode(secure->signature, secure->signatureLength, r, &rLength, s, &sLength) ==
                    0) {
                CryptoNumImport(&secure->dsaSignature[0], r, rLength);
                CryptoNumImport(&secure->dsaSignature[1], s, sLength);
                step = QuenbyVerifyEcStep;
            }
        }
    }
    QuenbyAsyncStart(ref, step, doneState, QUENBY_ALERT_DECRYPT_ERROR);
}

/* The TLS 1.3 CertificateVerify content hashed with the scheme's hash. */
static int32_t QuenbyCertVerifyHash(QuenbyRefT* ref, const char* side, CryptoHashTypeE hash,
                                    uint8_t* output) {
    /* Builds 64 spaces, the context string, a zero byte and the transcript hash, then hashes the
       whole. For "server" the text is 33 characters, so with a 32-byte transcript hash the content
       is 64 + 33 + 1 + 32 = 130 bytes. The side keeps a server signature from being used as a
       client one. */
    QuenbySecureT* secure = ref->secure;
    uint8_t content[QUENBY_CV_PAD_SIZE + 40 + CRYPTO_HASH_MAX_DIGEST_SIZE];
    int32_t length = QUENBY_CV_PAD_SIZE;
    NetLibMemSet(content, 0x20, QUENBY_CV_PAD_SIZE);
    length += NetLibSnprintf((char*)content + length, 40, "TLS 1.3, %s CertificateVerify", side);
    content[length++] = 0;
    length +=
        QuenbyTranscriptHash(&secure->transcript, (CryptoHashTypeE)secure->suite->prfHash, content + length);
    return QuenbyHashCalc(hash, content, length, output);
}

static int32_t QuenbySignRsaStep(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    int32_t result = CryptoRsaStep(&secure->rsa, QUENBY_RSA_STEPS_SIGN);
    if (result != 0) {
        return result > 0 ? 1 : -1;
    }
    QuenbyAddTime(ref, (uint32_t)secure->rsa.elapsedMs);
    NetLibMemCopy(secure->signature, secure->rsa.block, secure->rsa.modulusLength);
    secure->signatureLength = secure->rsa.modulusLength;
    /* Tells QuenbySendCertificateVerify, which is entered again when the signing is over, to send
       this signature instead of starting another. */
    secure->signatureReady = 1;
    return 0;
}

static int32_t QuenbySignEcStep(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    uint32_t usec = 0;
    const CryptoCurveDsaT* dsa = CryptoCurveDsaGet(ref->clientCertCurve);
    if (dsa == NULL) {
        return -1;
    }
    int32_t result = dsa->sign(&secure->dsa, &secure->dsaKey, secure->sigHash, secure->sigHashLength,
                               secure->dsaSignature, &usec);
    if (result != 0) {
        return result > 0 ? 1 : -1;
    }
    QuenbyAddTime(ref, usec / 1000);
    /* Both numbers are exported at the full width of the curve, whatever their value. The buffers
       have the P-384 size, which is large enough for P-256 too. */
    int32_t size = ref->clientCertCurve == CRYPTO_CURVE_P384 ? CRYPTO_P384_BYTES : CRYPTO_P256_BYTES;
    uint8_t r[CRYPTO_P384_BYTES], s[CRYPTO_P384_BYTES];
    CryptoNumExport(&secure->dsaSignature[0], r, size);
    CryptoNumExport(&secure->dsaSignature[1], s, size);
    int32_t length = QuenbyEcdsaSigEncode(r, size, s, size, secure->signature, QUENBY_SIGNATURE_MAX);
    if (length < 0) {
        return -1;
    }
    secure->signatureLength = length;
    secure->signatureReady = 1;
    return 0;
}

/* ---- server messages ---- */

static void QuenbyHandshakeFail(QuenbyRefT* ref, int32_t alert) {
    QuenbyFail(ref, alert, QUENBY_STATE_FAIL_HANDSHAKE);
}

/* Choose the client's CertificateVerify scheme from the server's list; 0, or -1 when none fits. */
static int32_t QuenbyChooseScheme(QuenbyRefT* ref, const uint8_t* list, int32_t length) {
    QuenbySecureT* secure = ref->secure;
    int32_t tls13 = QuenbyTls13(ref);
    /* Takes the first entry that fits, so the server's order of preference decides. A stray odd
       byte at the end of the list is not read. */
    for (int32_t i = 0; i + 1 < length; i += 2) {
        const QuenbySigSchemeT* scheme = QuenbySigSchemeFind((uint16_t)((list[i] << 8) | list[i + 1]));
        /* TLS 1.3 does not allow PKCS1 padding in CertificateVerify, though servers may still list
           it for certificates. */
        if (scheme == NULL || (tls13 && scheme->padding == QUENBY_PADDING_PKCS1)) {
            continue;
        }
        /* Without a client certificate the first known scheme is accepted, as there is nothing to
           sign and an empty Certificate message will be the answer. */
        if (ref->clientCert != NULL) {
            if (scheme->keyType != ref->clientCertKeyType) {
                continue;
            }
            /* rsa_pss_pss schemes need an RSASSA-PSS key, the others an rsaEncryption key (RFC 8446 4.2.3) */
            if (scheme->keyType == QUENBY_SIGKEY_RSA &&
                (scheme->ident >= QUENBY_SCHEME_PSS_PSS_FIRST &&
                 scheme->ident <= QUENBY_SCHEME_PSS_PSS_LAST) != (ref->clientCertPss != 0)) {
                continue;
            }
            /* In TLS 1.3 an ECDSA scheme fixes its curve as well as its hash, so a P-384
               certificate cannot use the P-256 scheme. Before that the curve was independent of
               the scheme. */
            if (tls13 && scheme->keyType == QUENBY_SIGKEY_EC && scheme->curve != ref->clientCertCurve) {
                continue;
            }
        }
        secure->clientScheme = scheme;
        return 0;
    }
    return -1;
}

/* Server extensions of ServerHello, HelloRetryRequest, EncryptedExtensions and CertificateRequest. */
static int32_t QuenbyProcessExtensions(QuenbyRefT* ref, const uint8_t* data, int32_t length,
                                       int32_t messageType, int32_t retry) {
    QuenbySecureT* secure = ref->secure;
    QuenbyReaderT reader;
    QuenbyReaderInit(&reader, data, length);
    /* Depends on the version already stored in secure, so for a hello QuenbySelectedVersion has to
       run before this function. */
    int32_t tls13 = QuenbyTls13(ref);
    while (reader.position < reader.length) {
        uint32_t type = QuenbyGet(&reader, 2);
        int32_t size = (int32_t)QuenbyGet(&reader, 2);
        const uint8_t* body = QuenbyGetBytes(&reader, size);
        /* Covers a cut-off header too: with 3 bytes left, the type is read, the size fails, and
           the sticky flag makes this NULL. */
        if (body == NULL) {
            QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
            return -1;
        }
        QuenbyReaderT ext;
        QuenbyReaderInit(&ext, body, size);
        /* In a CertificateRequest only the signature algorithms matter; the rest are stepped over
           without being checked. */
        if (messageType == QUENBY_HS_CERTIFICATE_REQUEST && type != QUENBY_EXTN_SIGNATURE_ALGORITHMS) {
            continue;
        }
        switch (type) {
        case QUENBY_EXTN_ALPN: {
            (void)QuenbyGet(&ext, 2);
            int32_t nameLength = (int32_t)QuenbyGet(&ext, 1);
            const uint8_t* name = QuenbyGetBytes(&ext, nameLength);
            if (name == NULL) {
                QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
                return -1;
            }
            NetLibMemCopy(secure->alpn, name, nameLength);
            secure->alpn[nameLength] = '\0';
            break;
        }
        case QUENBY_EXTN_SIGNATURE_ALGORITHMS:
            if (secure->version > QUENBY_VERSION_TLS11) {
                int32_t listLength = (int32_t)QuenbyGet(&ext, 2);
                const uint8_t* list = QuenbyGetBytes(&ext, listLength);
                if (list == NULL || QuenbyChooseScheme(ref, list, listLength) != 0) {
                    QuenbyHandshakeFail(ref, QUENBY_ALERT_HANDSHAKE_FAILURE);
                    return -1;
                }
            }
            break;
        case QUENBY_EXTN_COOKIE:
            if (tls13) {
                int32_t cookieLength = (int32_t)QuenbyGet(&ext, 2);
                const uint8_t* cookie = QuenbyGetBytes(&ext, cookieLength);
                if (cookie == NULL || cookieLength > QUENBY_COOKIE_MAX) {
                    QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
                    return -1;
                }
                NetLibMemCopy(secure->cookie, cookie, cookieLength);
                secure->cookieLength = cookieLength;
            }
            break;
        case QUENBY_EXTN_KEY_SHARE:
            if (tls13) {
                int32_t group = QuenbyGroupFind((uint16_t)QuenbyGet(&ext, 2));
                /* In a HelloRetryRequest the extension holds just the group, with no key after it,
                   so reading further would fail. The group is kept for the next hello. */
                if (retry) {
                    secure->keyShareGroup = group;
                    secure->shareGroupSet = 1;
                    break;
                }
                int32_t keyLength = (int32_t)QuenbyGet(&ext, 2);
                const uint8_t* key = QuenbyGetBytes(&ext, keyLength);
                if (key == NULL || keyLength > QUENBY_KEYSHARE_MAX) {
                    QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
                    return -1;
                }
                secure->group = group;
                NetLibMemCopy(secure->keyShare, key, keyLength);
                secure->keyShareLength = (uint8_t)keyLength;
            }
            break;
        case QUENBY_EXTN_PRE_SHARED_KEY:
            /* One identity is offered, so index 0 is the only answer that makes sense. The
               pskLength test ignores an acceptance when no ticket was offered. */
            if (tls13 && size == 2 && body[0] == 0 && body[1] == 0 && secure->keys.pskLength > 0) {
                secure->ticketResumed = 1;
            }
            break;
        default:
            break;
        }
    }
    if (reader.bad) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
        return -1;
    }
    return 0;
}

/* supported_versions of a ServerHello or HelloRetryRequest. */
static int32_t QuenbySelectedVersion(QuenbyRefT* ref, const uint8_t* data, int32_t length) {
    QuenbyReaderT reader;
    QuenbyReaderInit(&reader, data, length);
    while (reader.position < reader.length && !reader.bad) {
        uint32_t type = QuenbyGet(&reader, 2);
        int32_t size = (int32_t)QuenbyGet(&reader, 2);
        const uint8_t* body = QuenbyGetBytes(&reader, size);
        if (body != NULL && type == QUENBY_EXTN_SUPPORTED_VERSIONS && size == 2) {
            int32_t version = (body[0] << 8) | body[1];
            if (version < ref->versionMin || version > ref->versionMax) {
                QuenbyHandshakeFail(ref, QUENBY_ALERT_ILLEGAL_PARAMETER);
                return -1;
            }
            ref->secure->version = (uint16_t)version;
        }
    }
    return 0;
}

static int32_t QuenbyHandshakeKeysStep(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    /* The handshake keys need both the shared secret and the hash of the hellos. The transcript is
       hashed after the secret is ready, which works because no further message is added while the
       step is pending. */
    int32_t result = QuenbySharedStep(ref);
    if (result != 0) {
        return result;
    }
    uint8_t hash[CRYPTO_HASH_MAX_DIGEST_SIZE];
    QuenbyTranscriptHash(&secure->transcript, (CryptoHashTypeE)secure->suite->prfHash, hash);
    return QuenbyKeysHandshake(&secure->keys, secure->keys.premaster, secure->keys.premasterLength, hash);
}

static void QuenbyRecvHelloRetry(QuenbyRefT* ref, const uint8_t* message, int32_t length,
                                 const uint8_t* sessionId, int32_t sessionIdLength, uint16_t suiteId,
                                 const uint8_t* extensions, int32_t extensionsLength) {
    QuenbySecureT* secure = ref->secure;
    /* One retry is allowed for each handshake; a second one could keep the client going round for
       ever. */
    if (secure->helloRetrySeen) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_UNEXPECTED_MESSAGE);
        return;
    }
    /* After a retry the first hello counts in the transcript only as its hash, wrapped in a
       synthetic message. The replacement must come before the retry itself is added, or the retry
       would be hashed into it. */
    QuenbyTranscriptMessageHash(&secure->transcript);
    QuenbyTranscriptUpdate(&secure->transcript, message, length);
    /* Keeps QuenbyHandshakeRecv from adding the same message a second time. */
    secure->transcriptAdded = 1;
    int32_t idMismatch =
        secure->sessionIdSent && (sessionIdLength != secure->sessionIdLength ||
                                  !QuenbyBytesEqual(sessionId, secure->sessionId, sessionIdLength));
    const QuenbyCipherSuiteT* suite = QuenbySuiteFind(suiteId, secure->offeredBits);
    if (idMismatch || suite == NULL) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    /* The later ServerHello must name the same suite, and QuenbyRecvServerHello checks it against
       this value. */
    secure->retrySuite = suiteId;
    secure->suite = suite;
    secure->keys.suite = suite;
    if (QuenbySelectedVersion(ref, extensions, extensionsLength) != 0 ||
        QuenbyProcessExtensions(ref, extensions, extensionsLength, QUENBY_HS_SERVER_HELLO, 1) != 0) {
        return;
    }
    /* The old key pair belongs to the first hello. Dropping it makes QuenbySendClientHello
       generate a new one for the group now in keyShareGroup. */
    QuenbyCurveRelease(secure);
    secure->helloRetrySeen = 1;
    ref->state = QUENBY_STATE_SEND_CLIENT_HELLO;
}

static void QuenbyRecvServerHello(QuenbyRefT* ref, const uint8_t* message, int32_t length) {
    QuenbySecureT* secure = ref->secure;
    QuenbyReaderT reader;
    QuenbyReaderInit(&reader, message + QUENBY_HANDSHAKE_HEADER_SIZE, length - QUENBY_HANDSHAKE_HEADER_SIZE);
    uint16_t version = (uint16_t)QuenbyGet(&reader, 2);
    const uint8_t* random = QuenbyGetBytes(&reader, QUENBY_RANDOM_SIZE);
    int32_t sessionIdLength = (int32_t)QuenbyGet(&reader, 1);
    const uint8_t* sessionId = QuenbyGetBytes(&reader, sessionIdLength);
    uint16_t suiteId = (uint16_t)QuenbyGet(&reader, 2);
    (void)QuenbyGet(&reader, 1);
    const uint8_t* extensions = NULL;
    int32_t extensionsLength = 0;
    /* A server older than TLS 1.2 may end its hello after the compression byte, so a missing
       extensions block is not an error. Pointer and length then stay NULL and 0, and the loops
       over them do not run. */
    if (reader.position < reader.length) {
        extensionsLength = (int32_t)QuenbyGet(&reader, 2);
        extensions = QuenbyGetBytes(&reader, extensionsLength);
    }
    /* One check covers the reads above. Requiring the position to be at the end also refuses bytes
       after the extensions. */
    if (reader.bad || reader.position != reader.length || sessionIdLength > QUENBY_SESSION_ID_SIZE) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
        return;
    }
    /* A HelloRetryRequest has the same message type as a ServerHello and is recognised by this
       fixed random alone. */
    if (ref->versionMax >= QUENBY_VERSION_TLS13 &&
        QuenbyBytesEqual(random, QuenbyRetryRandom, QUENBY_RANDOM_SIZE)) {
        QuenbyRecvHelloRetry(ref, message, length, sessionId, sessionIdLength, suiteId, extensions,
                             extensionsLength);
        return;
    }
    NetLibMemCopy(secure->keys.serverRandom, random, QUENBY_RANDOM_SIZE);
    /* The field in the hello is only a first value: for TLS 1.3 it still says TLS 1.2, and the
       supported_versions extension then replaces it. */
    secure->version = version;
    if (ref->versionMax >= QUENBY_VERSION_TLS13 &&
        QuenbySelectedVersion(ref, extensions, extensionsLength) != 0) {
        return;
    }
    version = secure->version;
    if (version != ref->versionMax && (version < ref->versionMin || version > ref->versionMax)) {
        QuenbyFail(ref, QUENBY_ALERT_PROTOCOL_VERSION,
                   version < ref->versionMin ? QUENBY_STATE_FAIL_VERSION_LOW
                                             : QUENBY_STATE_FAIL_VERSION_HIGH);
        return;
    }
    secure->keys.version = version;
    if (QuenbyProcessExtensions(ref, extensions, extensionsLength, QUENBY_HS_SERVER_HELLO, 0) != 0) {
        return;
    }
    const uint8_t* tail = random + QUENBY_RANDOM_SIZE - 8;
    /* A server that supports a newer version marks its random when it settles for an older one.
       Finding the mark although we offered the newer version means the offer was changed on the
       way. Last byte 1 stands for TLS 1.2 and 0 for anything older. */
    if (QuenbyBytesEqual(tail, QuenbyDowngrade, 7) &&
        ((version == QUENBY_VERSION_TLS12 && ref->versionMax >= QUENBY_VERSION_TLS13 && tail[7] == 1) ||
         (version <= QUENBY_VERSION_TLS11 && ref->versionMax >= QUENBY_VERSION_TLS12 && tail[7] == 0))) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    const QuenbyCipherSuiteT* suite = QuenbySuiteFind(suiteId, secure->offeredBits);
    if (suite == NULL) {
        QuenbyFail(ref, QUENBY_ALERT_HANDSHAKE_FAILURE, QUENBY_STATE_FAIL_SUITE);
        return;
    }
    /* a suite of the other protocol generation cannot be keyed with this version */
    if ((secure->helloRetrySeen && suiteId != secure->retrySuite) ||
        ((suite->minVersion >= QUENBY_VERSION_TLS13) != (version >= QUENBY_VERSION_TLS13)) ||
        suite->minVersion > version) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    secure->suite = suite;
    secure->keys.suite = suite;
    if (version < QUENBY_VERSION_TLS13) {
        secure->resumed = 0;
        /* An echoed session id is how a server before TLS 1.3 agrees to resume. The master secret
           loaded with the hello is then the right one, and the next thing expected is the server's
           change of cipher. */
        if (sessionIdLength == QUENBY_SESSION_ID_SIZE && secure->sessionIdSent &&
            QuenbyBytesEqual(sessionId, secure->sessionId, QUENBY_SESSION_ID_SIZE)) {
            secure->resumed = 1;
            secure->trustGeneration = secure->sessionIdGeneration;
        } else {
            /* A full handshake follows. The server's new id is kept for storing the session later,
               and the master secret loaded for the refused session is wiped. */
            NetLibMemCopy(secure->sessionId, sessionId, sessionIdLength);
            secure->sessionIdLength = sessionIdLength;
            NetLibMemClear(secure->keys.masterSecret, QUENBY_MASTER_SIZE);
        }
        ref->state = secure->resumed ? QUENBY_STATE_AWAIT_CHANGE_CIPHER_SPEC : QUENBY_STATE_AWAIT_HANDSHAKE;
        return;
    }
    /* TLS 1.3 servers must echo the id just as it was sent, though it no longer has anything to do
       with resumption. */
    if (secure->sessionIdSent && (sessionIdLength != secure->sessionIdLength ||
                                  !QuenbyBytesEqual(sessionId, secure->sessionId, sessionIdLength))) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    /* The server's share is usable only with the private key of the group we sent, so another
       group, an unknown one or an empty key is refused before any calculation. */
    if (secure->group < 0 || secure->group != secure->keyShareGroup || secure->keyShareLength == 0) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    if (secure->ticketResumed) {
        secure->resumed = 1;
        secure->trustGeneration = secure->ticketGeneration;
    } else {
        /* The offered key was not taken up, so the key schedule must run as if there were none. */
        secure->keys.pskLength = 0;
    }
    /* The handshake keys depend on a transcript that includes this very message, so it is added
       here rather than on return to QuenbyHandshakeRecv. */
    QuenbyTranscriptUpdate(&secure->transcript, message, length);
    secure->transcriptAdded = 1;
    QuenbyKeysEarly(&secure->keys);
    QuenbyAsyncStart(ref, QuenbyHandshakeKeysStep, QUENBY_STATE_AWAIT_HANDSHAKE, QUENBY_ALERT_INTERNAL_ERROR);
}

/* Runs the Certificate message handler on body. fetchAllowed: an untrusted chain may wait for a CA
   fetch, with the whole message kept so that the chain is built again from the leaf once it ends. */
static void QuenbyCheckCertificate(QuenbyRefT* ref, const uint8_t* body, int32_t length,
                                   int32_t fetchAllowed) {
    QuenbySecureT* secure = ref->secure;
    QuenbyStateT* state = Quenby_pState;
    QuenbyCertMsgT msg;
    NetLibMemClear(&msg, (int32_t)sizeof(msg));
    msg.hostName = ref->host;
    msg.tls13 = QuenbyTls13(ref);
    msg.now = NetLibTime();
    msg.tick = NetLibTick();
    msg.cache = state != NULL ? &state->certCache : NULL;
    msg.cacheCrit = state != NULL ? &state->crit : NULL;
    msg.record = &ref->certInfo;
    msg.serverCert = &secure->serverCert;
    msg.alert = QUENBY_CERT_ALERT_NONE;
    /* Cleared before the chain is looked at, so that any failure leaves no certificate that the
       signature check would accept. */
    secure->serverCertValid = 0;
    int32_t next = QuenbyRecvCertificate(&msg, body, length);
    if (next == QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE) {
        /* From here on QuenbyVerifyStart may use the key. The state is not touched, and
           QuenbyRecvCertificateAgain relies on that to recognise success. */
        secure->serverCertValid = 1;
        secure->trustGeneration = msg.trustGeneration;
        return;
    }
    if (next == QUENBY_CERTMSG_STATE_FETCHING_CA) {
        /* nothing of the chain is trusted until it has been built again after the fetch */
        int32_t id = -1;
        /* A fetch starts only if none was started before, the hook is present and the issuer
           details were recorded. */
        if (fetchAllowed && ref->fetchId == 0 && FrettleCertRequest != NULL && ref->certInfo.set) {
            id = FrettleCertRequest(&ref->certInfo.info, ref->host, ref->port);
        }
        if (id > 0) {
            ref->pendingCert =
                (uint8_t*)NetLibMemAlloc(length, NETLIB_MEMTAG_TLS, ref->memGroupId, ref->memGroupData);
            if (ref->pendingCert != NULL) {
                /* The message lives in a buffer that is only borrowed, and the fetch takes longer
                   than this call, so a copy is needed. */
                NetLibMemCopy(ref->pendingCert, body, length);
                ref->pendingCertLength = length;
                ref->fetchId = id;
                ref->state = QUENBY_STATE_FETCHING_CA;
                return;
            }
            if (FrettleCertRelease != NULL) {
                (void)FrettleCertRelease(id);
            }
        }
        QuenbyFail(ref, QUENBY_ALERT_UNKNOWN_CA, QUENBY_STATE_FAIL_UNTRUSTED);
        return;
    }
    QuenbyFail(ref, msg.alert, next);
}

static void QuenbyRecvCertificate_(QuenbyRefT* ref, const uint8_t* body, int32_t length) {
    QuenbyCheckCertificate(ref, body, length, 1);
}

/* Called when the CA fetch has ended. It runs the kept message through the same check with
   fetching switched off, so a chain that is still untrusted fails instead of waiting again. The
   message went through the transcript step of QuenbyHandshakeRecv when it first arrived and is not
   added here. */
void QuenbyRecvCertificateAgain(QuenbyRefT* ref) {
    if (ref->secure == NULL || ref->pendingCert == NULL) {
        QuenbyFail(ref, QUENBY_ALERT_UNKNOWN_CA, QUENBY_STATE_FAIL_UNTRUSTED);
        return;
    }
    QuenbyCheckCertificate(ref, ref->pendingCert, ref->pendingCertLength, 0);
    /* Failure has already moved the state on, so finding it unchanged means that the chain was
       accepted. */
    if (ref->state == QUENBY_STATE_FETCHING_CA) {
        ref->state = QUENBY_STATE_AWAIT_HANDSHAKE;
    }
}

static void QuenbyRecvCertificateRequest(QuenbyRefT* ref, const uint8_t* body, int32_t length) {
    QuenbySecureT* secure = ref->secure;
    QuenbyReaderT reader;
    QuenbyReaderInit(&reader, body, length);
    if (QuenbyTls13(ref)) {
        int32_t contextLength = (int32_t)QuenbyGet(&reader, 1);
        (void)QuenbyGetBytes(&reader, contextLength);
        int32_t extensionsLength = (int32_t)QuenbyGet(&reader, 2);
        const uint8_t* extensions = QuenbyGetBytes(&reader, extensionsLength);
        if (extensions == NULL) {
            QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
            return;
        }
        if (QuenbyProcessExtensions(ref, extensions, extensionsLength, QUENBY_HS_CERTIFICATE_REQUEST, 0) !=
            0) {
            return;
        }
    } else {
        int32_t typesLength = (int32_t)QuenbyGet(&reader, 1);
        const uint8_t* types = QuenbyGetBytes(&reader, typesLength);
        int32_t usable = 0;
        for (int32_t i = 0; types != NULL && i < typesLength; ++i) {
            /* One usable type among those listed is enough. An empty or cut-off list leaves usable
               at 0 and ends in the failure below. */
            usable |= types[i] == QUENBY_CERTTYPE_RSA_SIGN || types[i] == QUENBY_CERTTYPE_ECDSA_SIGN;
        }
        if (!usable) {
            QuenbyFail(ref, secure->sendProgress < secure->sendLength ? -1 : QUENBY_ALERT_DECODE_ERROR,
                       QUENBY_STATE_FAIL_HANDSHAKE);
            return;
        }
        /* Before TLS 1.2 the request has no list of schemes, and QuenbySendCertificateVerify picks
           one from the type of the client's key. */
        if (secure->version >= QUENBY_VERSION_TLS12) {
            int32_t listLength = (int32_t)QuenbyGet(&reader, 2);
            const uint8_t* list = QuenbyGetBytes(&reader, listLength);
            if (list == NULL) {
                QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
                return;
            }
            if (QuenbyChooseScheme(ref, list, listLength) != 0) {
                QuenbyHandshakeFail(ref, QUENBY_ALERT_HANDSHAKE_FAILURE);
                return;
            }
        }
    }
    ref->certRequested = 1;
    ref->state = QUENBY_STATE_AWAIT_HANDSHAKE;
}

static void QuenbyRecvServerKeyExchange(QuenbyRefT* ref, const uint8_t* body, int32_t length) {
    QuenbySecureT* secure = ref->secure;
    QuenbyReaderT reader;
    /* Only ECDHE suites have this message; with RSA key exchange the premaster is encrypted to the
       certificate's key instead. */
    if (secure->suite == NULL || secure->suite->keyExchange != QUENBY_KEX_ECDHE) {
        QuenbyHandshakeFail(ref, -1);
        return;
    }
    QuenbyReaderInit(&reader, body, length);
    uint32_t curveType = QuenbyGet(&reader, 1);
    int32_t group = QuenbyGroupFind((uint16_t)QuenbyGet(&reader, 2));
    int32_t pointLength = (int32_t)QuenbyGet(&reader, 1);
    const uint8_t* point = QuenbyGetBytes(&reader, pointLength);
    if (reader.bad || curveType != QUENBY_EC_NAMED_CURVE || group < 0 || pointLength == 0) {
        QuenbyHandshakeFail(ref, -1);
        return;
    }
    /* Taken before the signature is read, because the signature covers exactly these bytes: curve
       type, group, point length and point. For a 32-byte point that is 1 + 2 + 1 + 32 = 36. */
    int32_t paramsLength = reader.position;
    NetLibMemCopy(secure->keyShare, point, pointLength);
    secure->keyShareLength = (uint8_t)pointLength;
    /* A key pair made for the key share of the hello may be on another group. It is dropped here,
       and QuenbySendClientKeyExchange makes a new one on the group just named. */
    if (ref->versionMax >= QUENBY_VERSION_TLS13 || secure->curveReady) {
        QuenbyCurveRelease(secure);
    }
    secure->group = group;
    const QuenbySigSchemeT* scheme;
    if (secure->version >= QUENBY_VERSION_TLS12) {
        scheme = QuenbySigSchemeFind((uint16_t)QuenbyGet(&reader, 2));
    } else {
        /* Older versions do not send a scheme, so it follows from the type of the certificate's
           key. */
        scheme = QuenbySigSchemeFind(secure->serverCert.keyType == QUENBY_KEYTYPE_EC ? 0x0203 : 0x0201);
    }
    int32_t signatureLength = (int32_t)QuenbyGet(&reader, 2);
    const uint8_t* signature = QuenbyGetBytes(&reader, signatureLength);
    if (scheme == NULL || signature == NULL || signatureLength > QUENBY_SIGNATURE_MAX) {
        QuenbyHandshakeFail(ref, -1);
        return;
    }
    secure->serverScheme = scheme;
    NetLibMemCopy(secure->signature, signature, signatureLength);
    secure->signatureLength = signatureLength;
    /* hash over both randoms and the parameters */
    CryptoHashTypeE hash = QuenbyHashFromTls(scheme->hash);
    uint8_t data[2 * QUENBY_RANDOM_SIZE + 4 + QUENBY_KEYSHARE_MAX];
    NetLibMemCopy(data, secure->keys.clientRandom, QUENBY_RANDOM_SIZE);
    NetLibMemCopy(data + QUENBY_RANDOM_SIZE, secure->keys.serverRandom, QUENBY_RANDOM_SIZE);
    /* Both randoms come before the parameters, which ties the signature to this handshake. With
       the 36 bytes above, 64 + 36 = 100 bytes are hashed. */
    NetLibMemCopy(data + 2 * QUENBY_RANDOM_SIZE, body, paramsLength);
    int32_t dataLength = 2 * QUENBY_RANDOM_SIZE + paramsLength;
    if (secure->version >= QUENBY_VERSION_TLS12 || scheme->keyType == QUENBY_SIGKEY_EC) {
        secure->sigHashId = hash;
        secure->sigHashLength = QuenbyHashCalc(hash, data, dataLength, secure->sigHash);
    } else {
        secure->sigHashId = CRYPTO_HASH_NONE;
        QuenbyHashCalc(CRYPTO_HASH_MD5, data, dataLength, secure->sigHash);
        /* The SHA-1 digest goes right behind the 16 bytes of MD5, and RSA signs the two as one
           value. */
        QuenbyHashCalc(CRYPTO_HASH_SHA1, data, dataLength, secure->sigHash + 16);
        secure->sigHashLength = QUENBY_LEGACY_HASH_SIZE;
    }
    QuenbyVerifyStart(ref, QUENBY_STATE_AWAIT_HANDSHAKE);
}

static void QuenbyRecvCertificateVerify(QuenbyRefT* ref, const uint8_t* body, int32_t length) {
    QuenbySecureT* secure = ref->secure;
    QuenbyReaderT reader;
    QuenbyReaderInit(&reader, body, length);
    const QuenbySigSchemeT* scheme = QuenbySigSchemeFind((uint16_t)QuenbyGet(&reader, 2));
    int32_t signatureLength = (int32_t)QuenbyGet(&reader, 2);
    const uint8_t* signature = QuenbyGetBytes(&reader, signatureLength);
    /* TLS 1.3 allows PKCS1 signatures inside certificates but not here. */
    if (scheme == NULL || scheme->padding == QUENBY_PADDING_PKCS1 || signature == NULL ||
        signatureLength > QUENBY_SIGNATURE_MAX) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
        return;
    }
    secure->serverScheme = scheme;
    NetLibMemCopy(secure->signature, signature, signatureLength);
    secure->signatureLength = signatureLength;
    secure->sigHashId = QuenbyHashFromTls(scheme->hash);
    /* The transcript must end with the Certificate message at this point. This message itself is
       added only after the handler has returned. */
    secure->sigHashLength = QuenbyCertVerifyHash(ref, "server", secure->sigHashId, secure->sigHash);
    /* Passing the signature check is what moves a full TLS 1.3 handshake on to Finished, so a
       server cannot leave this message out. */
    QuenbyVerifyStart(ref, QUENBY_STATE_AWAIT_FINISHED);
}

/* Recomputes the server's check value over the messages so far and compares it. The transcript
   must not yet contain this Finished, so it is added after the comparison: here for TLS 1.3, in
   QuenbyHandshakeRecv for older versions. */
static void QuenbyRecvFinished(QuenbyRefT* ref, const uint8_t* message, int32_t length) {
    QuenbySecureT* secure = ref->secure;
    uint8_t hash[CRYPTO_HASH_MAX_DIGEST_SIZE];
    uint8_t expected[CRYPTO_HASH_MAX_DIGEST_SIZE];
    int32_t expectedLength;
    const uint8_t* body = message + QUENBY_HANDSHAKE_HEADER_SIZE;
    int32_t bodyLength = length - QUENBY_HANDSHAKE_HEADER_SIZE;
    if (QuenbyTls13(ref)) {
        CryptoHashTypeE prf = (CryptoHashTypeE)secure->suite->prfHash;
        QuenbyTranscriptHash(&secure->transcript, prf, hash);
        expectedLength = QuenbyKeysFinished13(prf, secure->keys.serverHsTraffic, hash, expected);
    } else {
        CryptoHashTypeE prf = secure->version >= QUENBY_VERSION_TLS12
                                  ? (CryptoHashTypeE)secure->suite->prfHash
                                  : CRYPTO_HASH_NONE;
        int32_t hashLength = QuenbyTranscriptHash(&secure->transcript, prf, hash);
        QuenbyKeysFinished(&secure->keys, "server finished", hash, hashLength, expected);
        expectedLength = QUENBY_FINISHED_SIZE;
    }
    /* The length is compared first, so a short body is never read past its end. */
    if (bodyLength != expectedLength || !QuenbyBytesEqual(body, expected, expectedLength)) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_DECRYPT_ERROR);
        return;
    }
    if (!QuenbyTls13(ref)) {
        if (secure->sessionIdLength == QUENBY_SESSION_ID_SIZE) {
            QuenbySessionStore(ref);
        }
        /* In a resumed session the server finishes first and the client still has to answer. In a
           full handshake the client has already sent its Finished, so the connection is ready. */
        ref->state = secure->resumed ? QUENBY_STATE_SEND_CHANGE_CIPHER_SPEC : QUENBY_STATE_SECURE;
        return;
    }
    QuenbyTranscriptUpdate(&secure->transcript, message, length);
    secure->transcriptAdded = 1;
    /* The application keys cover the messages up to the server's Finished and no further. The hash
       is saved because the client may still add its certificate, signature and Finished before
       QuenbySendFinished uses it. */
    QuenbyTranscriptHash(&secure->transcript, (CryptoHashTypeE)secure->suite->prfHash,
                         secure->finishedSnapshot);
    ref->state = ref->certRequested ? QUENBY_STATE_SEND_CERTIFICATE : QUENBY_STATE_SEND_FINISHED;
}

/* Takes one complete message including its header, which the caller must have assembled, since the
   type and body are read without a length check. Returns 0 to go on and -1 once the connection has
   failed. */
int32_t QuenbyHandshakeRecv(QuenbyRefT* ref, const uint8_t* message, int32_t length) {
    QuenbySecureT* secure = ref->secure;
    int32_t type = message[0];
    const uint8_t* body = message + QUENBY_HANDSHAKE_HEADER_SIZE;
    int32_t bodyLength = length - QUENBY_HANDSHAKE_HEADER_SIZE;
    /* Messages after the handshake do not belong to the transcript, so this branch returns before
       the code that adds them. Types other than the two handled are ignored. */
    if (ref->state == QUENBY_STATE_SECURE) {
        if (type == QUENBY_HS_HELLO_REQUEST) {
            /* The refusal is sent only when no earlier output is still waiting. */
            if (secure->sendProgress >= secure->sendLength) {
                QuenbySendAlert(ref, QUENBY_ALERT_LEVEL_WARNING, QUENBY_ALERT_NO_RENEGOTIATION);
            }
        } else if (type == QUENBY_HS_NEW_SESSION_TICKET && QuenbyTls13(ref)) {
            QuenbySessionStoreTicket(ref, body, bodyLength);
        }
        return 0;
    }
    /* Handlers that must put the message into the transcript at a certain moment do it themselves
       and set this flag; the others leave it to the end of this function. */
    secure->transcriptAdded = 0;
    if (ref->state == QUENBY_STATE_AWAIT_FINISHED) {
        if (type != QUENBY_HS_FINISHED) {
            QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
            return -1;
        }
        QuenbyRecvFinished(ref, message, length);
    } else if (ref->state != QUENBY_STATE_AWAIT_HANDSHAKE) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
        return -1;
    } else {
        /* Until a ServerHello has been handled the version is merely the highest one offered, so a
           chosen suite is required as well. */
        int32_t tls13 = QuenbyTls13(ref) && secure->suite != NULL;
        switch (type) {
        case QUENBY_HS_SERVER_HELLO:
            QuenbyRecvServerHello(ref, message, length);
            break;
        case QUENBY_HS_ENCRYPTED_EXTENSIONS: {
            int32_t listLength = bodyLength >= 2 ? (body[0] << 8) | body[1] : -1;
            /* The list must fill the message exactly: a body of 10 bytes has to announce 8. A body
               too short for the length gives -1 and fails too. */
            if (!tls13 || listLength != bodyLength - 2) {
                QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
            } else if (QuenbyProcessExtensions(ref, body + 2, listLength, type, 0) == 0) {
                ref->state =
                    secure->ticketResumed ? QUENBY_STATE_AWAIT_FINISHED : QUENBY_STATE_AWAIT_HANDSHAKE;
            }
            break;
        }
        case QUENBY_HS_CERTIFICATE:
            QuenbyRecvCertificate_(ref, body, bodyLength);
            break;
        case QUENBY_HS_SERVER_KEY_EXCHANGE:
            if (tls13) {
                QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
            } else {
                QuenbyRecvServerKeyExchange(ref, body, bodyLength);
            }
            break;
        case QUENBY_HS_CERTIFICATE_REQUEST:
            QuenbyRecvCertificateRequest(ref, body, bodyLength);
            break;
        case QUENBY_HS_SERVER_HELLO_DONE:
            if (tls13) {
                QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
            } else {
                ref->state = ref->certRequested ? QUENBY_STATE_SEND_CERTIFICATE
                                                : QUENBY_STATE_SEND_CLIENT_KEY_EXCHANGE;
            }
            break;
        case QUENBY_HS_CERTIFICATE_VERIFY:
            if (!tls13) {
                QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
            } else {
                QuenbyRecvCertificateVerify(ref, body, bodyLength);
            }
            break;
        default:
            QuenbyHandshakeFail(ref, QUENBY_ALERT_DECODE_ERROR);
            break;
        }
    }
    /* The failure states form the upper end of the state values, beginning with
       QUENBY_STATE_FAIL_LOOKUP. New states must be placed on the correct side of it, or this test
       and the return value below go wrong. */
    if (!secure->transcriptAdded && ref->state < QUENBY_STATE_FAIL_LOOKUP) {
        QuenbyTranscriptUpdate(&secure->transcript, message, length);
    }
    return ref->state >= QUENBY_STATE_FAIL_LOOKUP ? -1 : 0;
}

/* ---- client messages after ServerHello ---- */

static void QuenbySendCertificate(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    int32_t tls13 = QuenbyTls13(ref);
    QuenbyWriterT writer;
    QuenbyMessageBegin(ref, &writer, QUENBY_HS_CERTIFICATE);
    if (tls13) {
        /* The request context, empty during the handshake. */
        QuenbyPut(&writer, 0, 1);
    }
    int32_t withCert = ref->clientCert != NULL;
    /* One entry is a 3-byte length and the certificate, and in TLS 1.3 a 2-byte extensions length
       too. An 800-byte certificate gives 805, or 803 before TLS 1.3. Without a certificate the
       list is empty, which is a valid answer to a request. */
    int32_t entry = withCert ? 3 + ref->clientCertLength + (tls13 ? 2 : 0) : 0;
    QuenbyPut(&writer, (uint32_t)entry, 3);
    if (withCert) {
        QuenbyPut(&writer, (uint32_t)ref->clientCertLength, 3);
        QuenbyPutBytes(&writer, ref->clientCert, ref->clientCertLength);
        if (tls13) {
            QuenbyPut(&writer, 0, 2);
        }
    }
    if (QuenbyMessageSend(ref, &writer) != 0) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
        return;
    }
    ref->certSent = (uint8_t)withCert;
    (void)secure;
    if (!tls13) {
        ref->state = QUENBY_STATE_SEND_CLIENT_KEY_EXCHANGE;
    } else {
        /* With no certificate there is no key to prove, so the signature message is skipped. */
        ref->state = withCert ? QUENBY_STATE_SEND_CERTIFICATE_VERIFY : QUENBY_STATE_SEND_FINISHED;
    }
}

static void QuenbySendClientKeyExchange(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    const QuenbyCertT* cert = &secure->serverCert;
    QuenbyWriterT writer;
    if (secure->suite->keyExchange == QUENBY_KEX_RSA) {
        /* The function runs again for each RSA step, so the premaster is made once. Drawing new
           random bytes on a later call would break the match with what is being encrypted. */
        if (!secure->premasterReady) {
            uint8_t premaster[QUENBY_PREMASTER_RSA_SIZE];
            /* This is the version announced in the hello, not the negotiated one. The server can
               compare the two and notice a hello that was altered to force an older version. */
            premaster[0] = (uint8_t)(secure->helloVersion >> 8);
            premaster[1] = (uint8_t)secure->helloVersion;
            if (!secure->serverCertValid || cert->keyType != QUENBY_KEYTYPE_RSA ||
                CryptoRandGet(premaster + 2, QUENBY_PREMASTER_RSA_SIZE - 2) != 0 ||
                CryptoRsaInitPublic(&secure->rsa, cert->key, cert->keyLength, cert->exponent,
                                    cert->exponentLength) != 0 ||
                CryptoRsaSetupEncrypt(&secure->rsa, premaster, QUENBY_PREMASTER_RSA_SIZE) != 0) {
                QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
                return;
            }
            NetLibMemCopy(secure->keys.premaster, premaster, QUENBY_PREMASTER_RSA_SIZE);
            secure->keys.premasterLength = QUENBY_PREMASTER_RSA_SIZE;
            /* The stack copy is wiped once the secret is in the key block. */
            NetLibMemClear(premaster, (int32_t)sizeof(premaster));
            secure->premasterReady = 1;
        }
        int32_t result = CryptoRsaStep(&secure->rsa, QUENBY_RSA_STEPS_ENCRYPT);
        if (result > 0) {
            return;
        }
        if (result < 0) {
            QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
            return;
        }
        QuenbyAddTime(ref, (uint32_t)secure->rsa.elapsedMs);
        QuenbyKeysMasterSecret(&secure->keys);
        QuenbyMessageBegin(ref, &writer, QUENBY_HS_CLIENT_KEY_EXCHANGE);
        QuenbyPut(&writer, (uint32_t)secure->rsa.modulusLength, 2);
        QuenbyPutBytes(&writer, secure->rsa.block, secure->rsa.modulusLength);
    } else {
        /* While the key pair is unfinished the state stays the same and the next send call
           continues it. The shared secret is left for QuenbySendChangeCipherSpec, so this message
           can leave first. */
        int32_t result = secure->group >= 0 ? QuenbyKeyPairStep(ref, secure->group) : -1;
        if (result > 0) {
            return;
        }
        if (result < 0) {
            QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
            return;
        }
        QuenbyMessageBegin(ref, &writer, QUENBY_HS_CLIENT_KEY_EXCHANGE);
        QuenbyPut(&writer, secure->publicKeyLength, 1);
        QuenbyPutBytes(&writer, secure->publicKey, secure->publicKeyLength);
    }
    if (QuenbyMessageSend(ref, &writer) != 0) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
        return;
    }
    /* A signature follows only if a certificate was really sent, since an empty one has no key
       behind it. */
    ref->state = ref->certSent ? QUENBY_STATE_SEND_CERTIFICATE_VERIFY : QUENBY_STATE_SEND_CHANGE_CIPHER_SPEC;
}

/* Loads the client key and starts the signature over secure->sigHash. */
static void QuenbySignStart(QuenbyRefT* ref, const QuenbySigSchemeT* scheme) {
    QuenbySecureT* secure = ref->secure;
    QuenbyPrivateKeyT* key = &secure->privateKey;
    /* Stays NULL unless the key parses, fits the scheme and is loaded without error; each failure
       above then ends at the single check below. */
    QuenbyAsyncStepT* step = NULL;
    if (ref->clientKey != NULL &&
        QuenbyParsePrivateKey(key, (const char*)ref->clientKey, ref->clientKeyLength, secure->keyWork,
                              QUENBY_CERT_DECODED_MAX) == 0) {
        if (key->keyType == QUENBY_KEYTYPE_EC && scheme->keyType == QUENBY_SIGKEY_EC) {
            const CryptoCurveDsaT* dsa = CryptoCurveDsaGet(ref->clientCertCurve);
            if (dsa != NULL && dsa->init(&secure->dsa, (int32_t)dsa->curve) == 0 &&
                CryptoNumImport(&secure->dsaKey, key->ecPrivate.data, key->ecPrivate.length) >= 0) {
                step = QuenbySignEcStep;
            }
        } else if (key->keyType != QUENBY_KEYTYPE_EC && scheme->keyType == QUENBY_SIGKEY_RSA) {
            int32_t modulusLength = key->modulus.length;
            /* Skips leading zero bytes, because the length of the signature has to be that of the
               real modulus: 257 bytes beginning with 00 become 256. */
            while (modulusLength > 0 && key->modulus.data[key->modulus.length - modulusLength] == 0) {
                modulusLength -= 1;
            }
            if (CryptoRsaInitPrivate(&secure->rsa, modulusLength, &key->p, &key->q, &key->dP, &key->dQ,
                                     &key->qInv) == 0) {
                int32_t ready = -1;
                if (scheme->padding == QUENBY_PADDING_PSS) {
                    uint8_t block[QUENBY_SIGNATURE_MAX];
                    int32_t bits = QuenbyModulusBits(key->modulus.data, key->modulus.length);
                    /* The block on the stack has the maximum signature size, so the modulus is
                       checked before the padding is written into it. */
                    if (modulusLength <= QUENBY_SIGNATURE_MAX &&
                        QuenbyPssEncode(secure->sigHashId, secure->sigHash, bits, block, modulusLength) ==
                            0) {
                        ready = CryptoRsaSetupRaw(&secure->rsa, block, modulusLength);
                    }
                } else if (secure->sigHashLength == QUENBY_LEGACY_HASH_SIZE) {
                    /* The MD5 and SHA-1 pair is signed as it is; the branch below wraps a single
                       hash in a structure that names its algorithm. */
                    ready = CryptoRsaSetupSign(&secure->rsa, secure->sigHash, secure->sigHashLength);
                } else {
                    uint8_t info[19 + CRYPTO_HASH_MAX_DIGEST_SIZE];
                    int32_t infoLength = QuenbyDigestInfoEncode(secure->sigHashId, secure->sigHash, info,
                                                                (int32_t)sizeof(info));
                    ready = infoLength > 0 ? CryptoRsaSetupSign(&secure->rsa, info, infoLength) : -1;
                }
                if (ready == 0) {
                    step = QuenbySignRsaStep;
                }
            }
        }
    }
    if (step == NULL) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
        return;
    }
    QuenbyAsyncStart(ref, step, QUENBY_STATE_SEND_CERTIFICATE_VERIFY, QUENBY_ALERT_INTERNAL_ERROR);
}

/* Runs twice for one message. The first pass hashes the handshake so far and starts the signature;
   when that is finished the state leads back here, signatureReady is set, and the message is
   written and sent. */
static void QuenbySendCertificateVerify(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    int32_t tls13 = QuenbyTls13(ref);
    const QuenbySigSchemeT* scheme = secure->clientScheme;
    if (secure->version < QUENBY_VERSION_TLS12) {
        scheme = QuenbySigSchemeFind(ref->clientCertKeyType == QUENBY_SIGKEY_EC ? 0x0203 : 0x0201);
    }
    if (scheme == NULL) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
        return;
    }
    if (secure->signatureReady) {
        QuenbyWriterT writer;
        QuenbyMessageBegin(ref, &writer, QUENBY_HS_CERTIFICATE_VERIFY);
        if (secure->version >= QUENBY_VERSION_TLS12) {
            /* Before TLS 1.2 the peer works out the scheme from the certificate, so only the
               signature is sent. */
            QuenbyPut(&writer, scheme->ident, 2);
        }
        QuenbyPut(&writer, (uint32_t)secure->signatureLength, 2);
        QuenbyPutBytes(&writer, secure->signature, secure->signatureLength);
        if (QuenbyMessageSend(ref, &writer) != 0) {
            QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
            return;
        }
        /* Cleared after use, so the flag cannot make a later pass send an old signature. */
        secure->signatureReady = 0;
        ref->state = tls13 ? QUENBY_STATE_SEND_FINISHED : QUENBY_STATE_SEND_CHANGE_CIPHER_SPEC;
        return;
    }
    CryptoHashTypeE hash = QuenbyHashFromTls(scheme->hash);
    if (tls13) {
        secure->sigHashId = hash;
        secure->sigHashLength = QuenbyCertVerifyHash(ref, "client", hash, secure->sigHash);
    } else if (secure->version >= QUENBY_VERSION_TLS12) {
        secure->sigHashId = hash;
        /* In TLS 1.2 the hash comes from the scheme chosen for the client's key, not from the
           cipher suite. */
        secure->sigHashLength = QuenbyTranscriptHash(&secure->transcript, hash, secure->sigHash);
    } else if (scheme->keyType == QUENBY_SIGKEY_RSA) {
        secure->sigHashId = CRYPTO_HASH_NONE;
        secure->sigHashLength = QuenbyTranscriptHash(&secure->transcript, CRYPTO_HASH_NONE, secure->sigHash);
    } else {
        secure->sigHashId = CRYPTO_HASH_SHA1;
        secure->sigHashLength = QuenbyTranscriptHash(&secure->transcript, CRYPTO_HASH_SHA1, secure->sigHash);
    }
    QuenbySignStart(ref, scheme);
}

static void QuenbySendChangeCipherSpec(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    /* A resumed session already has its master secret, and with RSA key exchange it was derived
       together with the client key exchange. Only a full ECDHE handshake still has the shared
       secret to calculate, in steps. */
    if (!secure->resumed && secure->suite->keyExchange == QUENBY_KEX_ECDHE &&
        secure->keys.premasterLength == 0) {
        int32_t result = QuenbySharedStep(ref);
        if (result > 0) {
            return;
        }
        if (result < 0) {
            QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
            return;
        }
        QuenbyKeysMasterSecret(&secure->keys);
        /* Any value other than 0 keeps the test above from calculating the secret again. */
        secure->keys.premasterLength = -1; /* spent */
    }
    uint8_t value = 1;
    /* The message must go out before the write keys are installed, as it is the last one under the
       old protection. Swapping the two calls would encrypt it with keys the server does not yet
       expect. */
    if (_QuenbySendPacket(ref, QUENBY_CONTENT_CHANGE_CIPHER_SPEC, &value, 1, NULL, 0) != 0 ||
        QuenbyKeysInstall(&secure->keys, QUENBY_DIR_WRITE) != 0) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
        return;
    }
    ref->state = QUENBY_STATE_SEND_FINISHED;
}

static void QuenbySendFinished(QuenbyRefT* ref) {
    QuenbySecureT* secure = ref->secure;
    uint8_t hash[CRYPTO_HASH_MAX_DIGEST_SIZE];
    uint8_t verify[CRYPTO_HASH_MAX_DIGEST_SIZE];
    int32_t verifyLength;
    QuenbyWriterT writer;
    int32_t tls13 = QuenbyTls13(ref);
    if (tls13) {
        CryptoHashTypeE prf = (CryptoHashTypeE)secure->suite->prfHash;
        /* Hashed before the message is built, because a Finished value covers only the messages
           before it. */
        QuenbyTranscriptHash(&secure->transcript, prf, hash);
        verifyLength = QuenbyKeysFinished13(prf, secure->keys.clientHsTraffic, hash, verify);
    } else {
        CryptoHashTypeE prf = secure->version >= QUENBY_VERSION_TLS12
                                  ? (CryptoHashTypeE)secure->suite->prfHash
                                  : CRYPTO_HASH_NONE;
        int32_t hashLength = QuenbyTranscriptHash(&secure->transcript, prf, hash);
        QuenbyKeysFinished(&secure->keys, "client finished", hash, hashLength, verify);
        verifyLength = QUENBY_FINISHED_SIZE;
    }
    QuenbyMessageBegin(ref, &writer, QUENBY_HS_FINISHED);
    QuenbyPutBytes(&writer, verify, verifyLength);
    if (QuenbyMessageSend(ref, &writer) != 0) {
        QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
        return;
    }
    if (tls13) {
        /* The application keys replace the handshake keys only after the Finished is sent, which
           still needs the old ones. They use the saved hash, not the current transcript. */
        if (QuenbyKeysApplication(&secure->keys, secure->finishedSnapshot) != 0) {
            QuenbyHandshakeFail(ref, QUENBY_ALERT_INTERNAL_ERROR);
            return;
        }
        /* The secret for later tickets is derived from a newly taken hash, since it has to cover
           the whole handshake, unlike the application keys. */
        QuenbyTranscriptHash(&secure->transcript, (CryptoHashTypeE)secure->suite->prfHash, hash);
        QuenbyKeysResumption(&secure->keys, hash);
        ref->state = QUENBY_STATE_SECURE;
        return;
    }
    /* When resuming, the server's Finished came first and nothing is left to wait for. In a full
       handshake the server still has to change its cipher and finish. */
    ref->state = secure->resumed ? QUENBY_STATE_SECURE : QUENBY_STATE_AWAIT_CHANGE_CIPHER_SPEC;
}

/* Sends at most one handshake message for each call, chosen by the state. A sender that still
   needs calculation time returns with the state unchanged, so the caller should go on calling.
   States that wait for the server fall through to the default and do nothing. */
void QuenbyHandshakeSend(QuenbyRefT* ref) {
    switch (ref->state) {
    case QUENBY_STATE_SEND_CLIENT_HELLO:
        QuenbySendClientHello(ref);
        break;
    case QUENBY_STATE_SEND_CERTIFICATE:
        QuenbySendCertificate(ref);
        break;
    case QUENBY_STATE_SEND_CLIENT_KEY_EXCHANGE:
        QuenbySendClientKeyExchange(ref);
        break;
    case QUENBY_STATE_SEND_CERTIFICATE_VERIFY:
        QuenbySendCertificateVerify(ref);
        break;
    case QUENBY_STATE_SEND_CHANGE_CIPHER_SPEC:
        QuenbySendChangeCipherSpec(ref);
        break;
    case QUENBY_STATE_SEND_FINISHED:
        QuenbySendFinished(ref);
        break;
    default:
        break;
    }
}
