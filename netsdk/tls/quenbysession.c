/* Quenby session cache: per host and port, a TLS 1.2 session or a TLS 1.3 ticket, 32 entries. */
#include "netsdk/platform/netlibtime.h"
#include "netsdk/tls/quenbypriv.h"

/* Keeps one entry per host and port in a table guarded by state->crit, and hands out copies so
   that callers hold no pointer into it. Storing goes through QuenbySessionSlot, which reuses the
   host's own entry first, so a new ticket replaces an older session and the reverse. An entry is
   usable while its expiry lies ahead and its trust generation equals the current one. Times are
   32-bit millisecond ticks compared by difference, so they survive wraparound: expiry 0x10 with
   now 0xFFFFFFF0 leaves 32 ms. */
static int32_t QuenbySessionValid(const QuenbySessionT* entry, uint32_t now) {
    return entry->host[0] != '\0' && (int32_t)(entry->expiry - now) >= 0;
}

/* Compares byte for byte including the terminator, so case matters and a prefix does not match. A
   name without a terminator within QUENBY_HOST_MAX + 1 bytes matches nothing. */
static int32_t QuenbySessionMatch(const QuenbySessionT* entry, const char* host, int32_t port) {
    for (int32_t i = 0; i <= QUENBY_HOST_MAX; ++i) {
        if (entry->host[i] != host[i]) {
            return 0;
        }
        if (host[i] == '\0') {
            return entry->port == port;
        }
    }
    return 0;
}

/* Finds a valid entry (holding a ticket when ticketOnly) and copies it. 1 found, 0 not. */
static int32_t QuenbySessionFind(const char* host, int32_t port, QuenbySessionT* output, int32_t ticketOnly) {
    QuenbyStateT* state = Quenby_pState;
    int32_t found = 0;
    if (state == NULL || host == NULL || host[0] == '\0') {
        return 0;
    }
    uint64_t generation = QuenbyTrustGeneration();
    NetLibCritEnter(state->crit);
    uint32_t now = NetLibTick();
    for (int32_t i = 0; i < QUENBY_SESSION_COUNT; ++i) {
        QuenbySessionT* entry = &state->sessions[i];
        if (QuenbySessionValid(entry, now) && QuenbySessionMatch(entry, host, port) &&
            (!ticketOnly || entry->isTicket) && entry->trustGeneration == generation) {
            entry->lastUsed = now;
            if (output != NULL) {
                NetLibMemCopy(output, entry, (int32_t)sizeof(*entry));
            }
            found = 1;
            break;
        }
    }
    NetLibCritLeave(state->crit);
    return found;
}

/* May return either kind of entry, so the caller has to look at isTicket before using the session
   or ticket fields. */
int32_t QuenbySessionLookup(const char* host, int32_t port, QuenbySessionT* output) {
    return QuenbySessionFind(host, port, output, 0);
}

int32_t QuenbySessionTicketLookup(const char* host, int32_t port, QuenbySessionT* output) {
    return QuenbySessionFind(host, port, output, 1);
}

/* Clears the whole entry, including its secrets. An expired entry is left alone, since lookups
   ignore it and QuenbySessionSlot can still reuse it. */
void QuenbySessionRemove(const char* host, int32_t port) {
    QuenbyStateT* state = Quenby_pState;
    if (state == NULL || host == NULL || host[0] == '\0') {
        return;
    }
    NetLibCritEnter(state->crit);
    uint32_t now = NetLibTick();
    for (int32_t i = 0; i < QUENBY_SESSION_COUNT; ++i) {
        QuenbySessionT* entry = &state->sessions[i];
        if (QuenbySessionValid(entry, now) && QuenbySessionMatch(entry, host, port)) {
            NetLibMemClear(entry, (int32_t)sizeof(*entry));
            break;
        }
    }
    NetLibCritLeave(state->crit);
}

/* The entry to overwrite: same host and port, else the first free one, else the least recently used. */
static QuenbySessionT* QuenbySessionSlot(QuenbyStateT* state, const char* host, int32_t port, uint32_t now) {
    QuenbySessionT* oldest = NULL;
    for (int32_t i = 0; i < QUENBY_SESSION_COUNT; ++i) {
        if (QuenbySessionMatch(&state->sessions[i], host, port)) {
            return &state->sessions[i];
        }
    }
    for (int32_t i = 0; i < QUENBY_SESSION_COUNT; ++i) {
        if (state->sessions[i].host[0] == '\0') {
            return &state->sessions[i];
        }
    }
    for (int32_t i = 0; i < QUENBY_SESSION_COUNT; ++i) {
        QuenbySessionT* entry = &state->sessions[i];
        /* Ages are unsigned differences, so a tick counter that has wrapped still orders them
           correctly. On equal ages the earlier entry is kept. */
        if (oldest == NULL || now - entry->lastUsed > now - oldest->lastUsed) {
            oldest = entry;
        }
    }
    return oldest;
}

/* Saves the session ID and master secret for resumption. keys.masterSecret must already be derived
   when this is called. */
void QuenbySessionStore(QuenbyRefT* ref) {
    QuenbyStateT* state = Quenby_pState;
    QuenbySecureT* secure = ref->secure;
    if (state == NULL || secure == NULL || ref->host[0] == '\0' || secure->suite == NULL) {
        return;
    }
    NetLibCritEnter(state->crit);
    uint32_t now = NetLibTick();
    QuenbySessionT* entry = QuenbySessionSlot(state, ref->host, ref->port, now);
    NetLibMemClear(entry, (int32_t)sizeof(*entry));
    NetLibStrnzcpy(entry->host, ref->host, (int32_t)sizeof(entry->host));
    entry->port = ref->port;
    entry->lastUsed = now;
    /* The margin makes the entry expire here somewhat before its nominal lifetime ends. */
    entry->expiry = now + QUENBY_SESSION_LIFETIME_MS - QUENBY_SESSION_MARGIN_MS;
    entry->isTicket = 0;
    /* The generation comes from the connection, not from the current setting. If the trust
       generation moved on in the meantime, QuenbySessionFind will not return this entry. */
    entry->trustGeneration = secure->trustGeneration;
    entry->version = secure->version;
    entry->suite = secure->suite->ident;
    NetLibMemCopy(entry->sessionId, secure->sessionId, QUENBY_SESSION_ID_SIZE);
    NetLibMemCopy(entry->masterSecret, secure->keys.masterSecret, QUENBY_MASTER_SIZE);
    NetLibCritLeave(state->crit);
}

/* Parses the body of a TLS 1.3 NewSessionTicket, without its handshake header. Malformed input is
   ignored and leaves the cache unchanged. The resumption secret must have been derived by
   QuenbyKeysResumption beforehand. */
void QuenbySessionStoreTicket(QuenbyRefT* ref, const uint8_t* message, int32_t length) {
    QuenbyStateT* state = Quenby_pState;
    QuenbySecureT* secure = ref->secure;
    QuenbyTicketT ticket;
    int32_t p = 0;
    if (state == NULL || secure == NULL || secure->suite == NULL || ref->host[0] == '\0' || length < 9) {
        return;
    }
    NetLibMemClear(&ticket, (int32_t)sizeof(ticket));
    ticket.lifetime = ((uint32_t)message[0] << 24) | ((uint32_t)message[1] << 16) |
                      ((uint32_t)message[2] << 8) | message[3];
    ticket.ageAdd = ((uint32_t)message[4] << 24) | ((uint32_t)message[5] << 16) |
                    ((uint32_t)message[6] << 8) | message[7];
    p = 8;
    ticket.nonceLength = message[p++];
    /* The two extra bytes are the ticket length field read next. */
    if (p + ticket.nonceLength + 2 > length) {
        return;
    }
    NetLibMemCopy(ticket.nonce, message + p, ticket.nonceLength);
    p += ticket.nonceLength;
    int32_t ticketLength = (message[p] << 8) | message[p + 1];
    p += 2;
    /* The last two bytes are the extensions length. With an 8-byte nonce and a 192-byte ticket, p
       is 19 here and length must be at least 213. */
    if (ticketLength == 0 || ticketLength > QUENBY_TICKET_MAX || p + ticketLength + 2 > length) {
        return;
    }
    ticket.ticketLength = (uint16_t)ticketLength;
    NetLibMemCopy(ticket.ticket, message + p, ticketLength);
    p += ticketLength;
    ticket.extensionsLength = (uint16_t)((message[p] << 8) | message[p + 1]);
    ticket.hash = (CryptoHashTypeE)secure->suite->prfHash;
    ticket.issued = NetLibTime();
    NetLibMemCopy(ticket.resumptionSecret, secure->keys.resumptionSecret, QUENBY_SECRET_MAX);
    /* RFC 8446 caps ticket lifetimes at seven days; a larger value must not overflow the tick arithmetic */
    uint32_t lifetime = ticket.lifetime > 604800u ? 604800u : ticket.lifetime;
    /* A lifetime of zero means the ticket is to be discarded at once, so the host's existing entry
       is not replaced. */
    if (lifetime == 0) {
        return;
    }

    NetLibCritEnter(state->crit);
    uint32_t now = NetLibTick();
    QuenbySessionT* entry = QuenbySessionSlot(state, ref->host, ref->port, now);
    NetLibMemClear(entry, (int32_t)sizeof(*entry));
    NetLibStrnzcpy(entry->host, ref->host, (int32_t)sizeof(entry->host));
    entry->port = ref->port;
    entry->lastUsed = now;
    /* Seven days are 604800000 ms, which fits below the 2^31 limit of the signed comparison in
       QuenbySessionValid. A lifetime shorter than the margin yields an entry that is already
       expired. */
    entry->expiry = now + lifetime * 1000u - QUENBY_SESSION_MARGIN_MS;
    entry->isTicket = 1;
    entry->trustGeneration = secure->trustGeneration;
    entry->version = QUENBY_VERSION_TLS13;
    entry->suite = secure->suite->ident;
    NetLibMemCopy(&entry->ticket, &ticket, (int32_t)sizeof(ticket));
    NetLibCritLeave(state->crit);
}
