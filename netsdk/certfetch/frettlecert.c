/* FrettleCert: CA-certificate fetch client. */
#include "netsdk/certfetch/frettlecert.h"

#include "netsdk/http/httputil.h"
#include "netsdk/http/tallis.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/tls/quenby.h"
#include "netsdk/xml/xml.h"

/* Passed to TallisCreate and used as the size of response, so the two stay equal. */
#define FRETTLECERT_BUFFER (24576)

/* One fetch, known to callers by its index plus 1. A slot can be taken when its status is
   FRETTLECERT_FREE and its refCount is 0; as slots are emptied by clearing their memory, this
   relies on FRETTLECERT_FREE being 0. */
typedef struct FrettleCertRequestT {
    QuenbyCertInfoT info;
    char host[256];
    int32_t port;
    uint8_t preload;
    int32_t status;
    /* Callers sharing this fetch, each owing one release. A preload holds a count of 1 although no
       caller has its id. */
    int32_t refCount;
} FrettleCertRequestT;

/* The module's whole state. Once created, its settings, slots and buffers are used under crit.
   There is one http client and one set of buffers, so fetches run one after another. */
typedef struct FrettleCertRefT {
    uint32_t memGroup;
    void* memGroupData;
    NetLibCritT crit;
    TallisRefT* http;
    char serviceName[128];
    char serviceUrl[256];
    /* Nonzero while the general fetch is still to be done. It is cleared when that fetch ends,
       well or badly, so the preload is not repeated unless 'prld' sets it again. */
    uint8_t preload;
    int32_t timeout;
    /* Index of the slot whose fetch is running, or -1. Index 0 is a real slot, so clearing the
       memory is not enough to say "none". */
    int32_t active;
    /* Slots taken, the preload's included. Each taking adds one and each freeing subtracts one; at
       0 the http client gets 'disc'. */
    int32_t inUse;
    int32_t refused; /* fetched certificates the CA list turned away */
    char url[2048];
    char response[FRETTLECERT_BUFFER];
    char certText[8192];
    uint8_t certData[6144];
    FrettleCertRequestT slots[FRETTLECERT_SLOTS];
} FrettleCertRefT;

static FrettleCertRefT* gFrettleCert;

/* A name with a dash is stored as given, any other gets a suffix: "game" becomes "game-2015-pc".
   NULL leaves the name alone, and a name that differs only in case does not replace the stored
   one. */
static void FrettleCertSetServiceName(FrettleCertRefT* ref, const char* name) {
    char stored[128];
    if (name == NULL) {
        return;
    }
    if (NetLibStristr(name, "-") != NULL) {
        NetLibStrnzcpy(stored, name, (int32_t)sizeof(stored));
    } else {
        NetLibSnprintf(stored, (int32_t)sizeof(stored), "%s-%d-%s", name, 2015, "pc");
    }
    if (NetLibStricmp(stored, ref->serviceName) != 0) {
        NetLibStrnzcpy(ref->serviceName, stored, (int32_t)sizeof(ref->serviceName));
    }
}

/* Gives 0, -1 when the state already exists, -3 when the memory or the lock cannot be had, and -4
   when the http client cannot. Each failure undoes the steps before it. */
int32_t FrettleCertCreate(void) {
    if (gFrettleCert != NULL) {
        return -1;
    }
    uint32_t group = 0;
    void* groupData = NULL;
    NetLibMemGroupQuery(&group, &groupData);
    FrettleCertRefT* ref = (FrettleCertRefT*)NetLibMemAlloc((int32_t)sizeof(*ref), 'fcer', group, groupData);
    if (ref == NULL) {
        return -3;
    }
    NetLibMemClear(ref, (int32_t)sizeof(*ref));
    ref->memGroup = group;
    ref->memGroupData = groupData;
    ref->http = TallisCreate(FRETTLECERT_BUFFER);
    if (ref->http == NULL) {
        NetLibMemFree(ref, 'fcer', group, groupData);
        return -4;
    }
    if (NetLibCritInit(&ref->crit, "FrettleCert") != 0) {
        TallisDestroy(ref->http);
        NetLibMemFree(ref, 'fcer', group, groupData);
        return -3;
    }
    ref->preload = 1;
    ref->timeout = 30000;
    ref->active = -1;
    /* Published only when the state is complete, as the other functions take a non-null pointer to
       mean it can be used. */
    gFrettleCert = ref;
    NetLibIdleAdd(FrettleCertUpdate, NULL);
    return 0;
}

int32_t FrettleCertDestroy(void) {
    FrettleCertRefT* ref = gFrettleCert;
    if (ref == NULL) {
        return -1;
    }
    /* The order matters: first no new idle round may be called, then none may find the state, then
       a running one is waited for, and only then is the memory freed. */
    NetLibIdleDel(FrettleCertUpdate, NULL);
    gFrettleCert = NULL;
    /* an idle round may have picked up the state just before: it must be over before the state goes */
    NetLibIdleSync();
    TallisDestroy(ref->http);
    NetLibCritKill(&ref->crit);
    NetLibMemFree(ref, 'fcer', ref->memGroup, ref->memGroupData);
    return 0;
}

/* Changes settings under the lock; an unknown selector gives -1. A fetch already running keeps its
   URL and timeout, since both are applied when a fetch starts. */
int32_t FrettleCertControl(int32_t selector, int32_t value, int32_t reserved, void* text) {
    (void)reserved;
    FrettleCertRefT* ref = gFrettleCert;
    if (ref == NULL) {
        return -1;
    }
    int32_t result = 0;
    NetLibCritEnter(ref->crit);
    switch (selector) {
    case 'prld':
        /* Only arms the preload; the next FrettleCertRequest starts it. */
        ref->preload = value != 0;
        break;
    case 'snam':
        FrettleCertSetServiceName(ref, (const char*)text);
        break;
    case 'surl':
        /* NULL empties the URL, after which each fetch fails as soon as it is started. */
        NetLibStrnzcpy(ref->serviceUrl, text != NULL ? (const char*)text : "",
                       (int32_t)sizeof(ref->serviceUrl));
        break;
    case 'time':
        ref->timeout = value;
        break;
    default:
        result = -1;
        break;
    }
    NetLibCritLeave(ref->crit);
    return result;
}

/* 'refu' gives the count of refused certificates and leaves the buffer alone. 'snam' copies the
   service name and gives 0, or -1 while no name is set; with a null buffer it only tells whether
   there is one. */
int32_t FrettleCertStatus(int32_t selector, void* buffer, int32_t size) {
    FrettleCertRefT* ref = gFrettleCert;
    if (ref == NULL || (selector != 'snam' && selector != 'refu')) {
        return -1;
    }
    NetLibCritEnter(ref->crit);
    if (selector == 'refu') {
        int32_t refused = ref->refused;
        NetLibCritLeave(ref->crit);
        return refused;
    }
    int32_t result = ref->serviceName[0] != '\0' ? 0 : -1;
    if (buffer != NULL && size > 0) {
        NetLibStrnzcpy((char*)buffer, ref->serviceName, size);
    }
    NetLibCritLeave(ref->crit);
    return result;
}

static const char* const kFrettleNameTable = "name";

/* Appends key and value encoded with the table keeping letters, digits, '-' and '.'. */
static void FrettleCertEncodeName(char* url, int32_t size, const char* key, const char* value) {
    /* Filled on the first call and then kept; the entry of 'a' serves as the mark because filling
       makes it nonzero. Calls come here with crit held, so two threads cannot fill it together. */
    static char table[256];
    if (table['a'] == 0) {
        for (int32_t c = 0; c < 256; c++) {
            int32_t keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.';
            table[c] = keep ? 'k' : '0';
        }
    }
    (void)kFrettleNameTable;
    (void)HttpUrlEncodeStrTable(url, size, key, value, table);
}

/* Writes the whole request into ref->url. A preload asks for "getCACertificates" with versions and
   service name only; other slots ask for "findCACertificates" and add the host, port, key size and
   names of the wanted CA. */
static void FrettleCertFormatUrl(FrettleCertRefT* ref, const FrettleCertRequestT* slot) {
    int32_t size = (int32_t)sizeof(ref->url);
    char version[32];
    NetLibSnprintf(version, (int32_t)sizeof(version), "%d.%d.%d.%d.%d", 15, 1, 5, 0, 1);
    /* Starts the URL afresh; the calls after it append, so this one must come first. */
    NetLibSnprintf(ref->url, size, "%s/%s", ref->serviceUrl,
                   slot->preload ? "getCACertificates" : "findCACertificates");
    FrettleCertEncodeName(ref->url, size, "?v=", version);
    (void)HttpUrlEncodeInt(ref->url, size, "&vers=", 257);
    FrettleCertEncodeName(ref->url, size, "&name=", ref->serviceName);
    if (slot->preload) {
        return;
    }
    FrettleCertEncodeName(ref->url, size, "&host=", slot->host);
    (void)HttpUrlEncodeInt(ref->url, size, "&port=", slot->port);
    (void)HttpUrlEncodeInt(ref->url, size, "&bits=", slot->info.keySize * 8);
    /* The CA being looked for. Empty name parts are left out of the URL. */
    const QuenbyIdentT* id = &slot->info.ident;
    const char* keys[] = {"&entr|CN=", "&entr|C=", "&entr|O=", "&entr|OU=", "&entr|L=", "&entr|ST="};
    const char* values[] = {id->common, id->country, id->org, id->unit, id->city, id->state};
    /* keys and values are paired by position, so a new part needs an entry in both and a higher
       bound here. */
    for (int32_t i = 0; i < 6; i++) {
        if (values[i][0] != '\0') {
            (void)HttpUrlEncodeStr(ref->url, size, keys[i], values[i]);
        }
    }
}

static int32_t FrettleCertReleaseSlot(FrettleCertRefT* ref, int32_t index);

/* Call with crit held. While another fetch runs this does nothing, and the slot stays queued until
   FrettleCertUpdate gets to it. */
static void FrettleCertStartRequest(FrettleCertRefT* ref, int32_t index) {
    if (ref->active >= 0) {
        return;
    }
    FrettleCertRequestT* slot = &ref->slots[index];
    FrettleCertFormatUrl(ref, slot);
    (void)TallisControl(ref->http, 'time', ref->timeout, 0, NULL);
    if (slot->preload) {
        (void)TallisControl(ref->http, 'keep', 1, 0, NULL);
    }
    if (ref->serviceUrl[0] == '\0' || TallisGet(ref->http, ref->url, 0) < 0) {
        /* The slot is not given back here: the caller learns of the failure through
           FrettleCertCheck and still has to release it. */
        slot->status = FRETTLECERT_FAILED;
        if (slot->preload) {
            /* nobody waits for the preload: it ends here as a failed fetch would, slot and all */
            ref->preload = 0;
            slot->refCount = 1;
            (void)FrettleCertReleaseSlot(ref, index);
        }
        return;
    }
    ref->active = index;
    slot->status = FRETTLECERT_ACTIVE;
}

/* Gives an index without marking the slot, so the caller must fill it before leaving the lock. -1
   means all are taken. */
static int32_t FrettleCertTakeSlot(FrettleCertRefT* ref) {
    for (int32_t i = 0; i < FRETTLECERT_SLOTS; i++) {
        if (ref->slots[i].status == FRETTLECERT_FREE && ref->slots[i].refCount == 0) {
            return i;
        }
    }
    return -1;
}

/* Gives an id from 1 up, -1 without state, info or a free slot, and -2 before a service name is
   set. A fetch that fails to start still gets an id. The caller polls it with FrettleCertCheck and
   calls FrettleCertRelease once for each id received. */
int32_t FrettleCertRequest(const QuenbyCertInfoT* info, const char* host, int32_t port) {
    FrettleCertRefT* ref = gFrettleCert;
    if (ref == NULL || info == NULL) {
        return -1;
    }
    NetLibCritEnter(ref->crit);
    if (ref->serviceName[0] == '\0') {
        NetLibCritLeave(ref->crit);
        return -2;
    }
    /* The preload goes ahead of the caller's own fetch. With all slots free it takes slot 0 and
       starts; the caller's fetch is then queued in slot 1 and gets id 2. */
    if (ref->preload) {
        int32_t preloading = 0;
        for (int32_t i = 0; i < FRETTLECERT_SLOTS; i++) {
            /* ref->preload stays set until the preload ends, so without this search a second
               request would start another one. */
            preloading |= ref->slots[i].refCount > 0 && ref->slots[i].preload;
        }
        int32_t free = preloading ? -1 : FrettleCertTakeSlot(ref);
        if (free >= 0) {
            char name[128];
            NetLibStrnzcpy(name, ref->serviceName, (int32_t)sizeof(name));
            FrettleCertSetServiceName(ref, name);
            NetLibMemClear(&ref->slots[free], (int32_t)sizeof(ref->slots[free]));
            ref->slots[free].preload = 1;
            ref->slots[free].status = FRETTLECERT_QUEUED;
            ref->slots[free].refCount = 1;
            ref->inUse += 1;
            FrettleCertStartRequest(ref, free);
        }
    }
    int32_t id = -1;
    for (int32_t i = 0; i < FRETTLECERT_SLOTS && id < 0; i++) {
        FrettleCertRequestT* slot = &ref->slots[i];
        /* Same CA and key size: the caller joins the existing slot and gets its id, whatever the
           slot's status. Host and port are not compared. Preload slots are passed over, as they
           answer no particular CA. */
        if (slot->refCount > 0 && !slot->preload && slot->info.keySize == info->keySize &&
            QuenbyIdentEqual(&slot->info.ident, &info->ident, 1)) {
            slot->refCount += 1;
            id = i + 1;
        }
    }
    if (id < 0) {
        int32_t free = FrettleCertTakeSlot(ref);
        if (free >= 0) {
            FrettleCertRequestT* slot = &ref->slots[free];
            NetLibMemClear(slot, (int32_t)sizeof(*slot));
            slot->info = *info;
            NetLibStrnzcpy(slot->host, host != NULL ? host : "", (int32_t)sizeof(slot->host));
            slot->port = port;
            slot->status = FRETTLECERT_QUEUED;
            slot->refCount = 1;
            ref->inUse += 1;
            FrettleCertStartRequest(ref, free);
            id = free + 1;
        }
    }
    NetLibCritLeave(ref->crit);
    return id;
}

/* Gives 1 when done, 0 while queued or running, -4 when failed, -3 for an id not in use, -2 for
   one out of range and -1 without state. It moves nothing forward; FrettleCertUpdate does. Done
   means the answer was read, not that the wanted CA was in it. */
int32_t FrettleCertCheck(int32_t id) {
    FrettleCertRefT* ref = gFrettleCert;
    if (ref == NULL) {
        return -1;
    }
    if (id < 1 || id > FRETTLECERT_SLOTS) {
        return -2;
    }
    NetLibCritEnter(ref->crit);
    const FrettleCertRequestT* slot = &ref->slots[id - 1];
    int32_t result = slot->refCount == 0                  ? -3
                     : slot->status == FRETTLECERT_DONE   ? 1
                     : slot->status == FRETTLECERT_FAILED ? -4
                                                          : 0;
    NetLibCritLeave(ref->crit);
    return result;
}

/* Drops one reference, with crit held. Gives 0 while others still share the slot, 1 when it was
   freed and -3 when it was not in use. */
static int32_t FrettleCertReleaseSlot(FrettleCertRefT* ref, int32_t index) {
    FrettleCertRequestT* slot = &ref->slots[index];
    if (slot->refCount <= 0) {
        return -3;
    }
    slot->refCount -= 1;
    if (slot->refCount > 0) {
        return 0;
    }
    /* The last user has gone while the fetch runs. It is stopped before the slot is cleared, so
       its answer cannot be credited to a slot taken anew. */
    if (ref->active == index) {
        TallisAbort(ref->http);
        ref->active = -1;
    }
    NetLibMemClear(slot, (int32_t)sizeof(*slot));
    ref->inUse -= 1;
    if (ref->inUse == 0) {
        (void)TallisControl(ref->http, 'disc', 0, 0, NULL);
    }
    return 1;
}

int32_t FrettleCertRelease(int32_t id) {
    FrettleCertRefT* ref = gFrettleCert;
    if (ref == NULL) {
        return -1;
    }
    if (id < 1 || id > FRETTLECERT_SLOTS) {
        return -2;
    }
    NetLibCritEnter(ref->crit);
    int32_t result = FrettleCertReleaseSlot(ref, id - 1);
    NetLibCritLeave(ref->crit);
    return result;
}

/* Installs every certificate of the answer; 0 when the answer could be read. Each one must chain to a CA
   already trusted: the service cannot add trust anchors. */
static int32_t FrettleCertInstall(FrettleCertRefT* ref) {
    /* An empty answer counts as unreadable, so the fetch fails. */
    int32_t length = TallisRecvAll(ref->http, ref->response, (int32_t)sizeof(ref->response));
    if (length <= 0) {
        return -1;
    }
    const char* element = XmlFind(ref->response, "cacertificate.certificatelist.certificatelist");
    /* At most 256 certificates are taken from one answer, which bounds the work done under the
       lock. */
    for (int32_t count = 0; element != NULL && count < 256; count++, element = XmlNext(element)) {
        int32_t textLength = XmlContentGetString(element, ref->certText, (int32_t)sizeof(ref->certText), "");
        if (textLength <= 0) {
            /* An empty or unreadable entry is skipped; the ones after it still get their turn. */
            continue;
        }
        char encoding[16];
        (void)XmlAttribGetString(element, "enc", encoding, (int32_t)sizeof(encoding), "");
        if (NetLibStricmp(encoding, "base64") == 0) {
            /* One byte is held back for the zero written below, so at most 6143 bytes are decoded. */
            int32_t decoded = Base64DecodeBounded(ref->certText, textLength, ref->certData,
                                                  (int32_t)sizeof(ref->certData) - 1);
            if (decoded <= 0) {
                continue;
            }
            ref->certData[decoded] = 0;
            (void)QuenbySetCACertFetched(ref->certData, decoded, &ref->refused);
        } else {
            (void)QuenbySetCACertFetched((const uint8_t*)ref->certText, textLength, &ref->refused);
        }
    }
    return 0;
}

/* Idle callback that drives the fetches: it advances the running one, records its end, then starts
   the next. */
void FrettleCertUpdate(void* argument) {
    (void)argument;
    FrettleCertRefT* ref = gFrettleCert;
    /* Only tries the lock, so the idle loop never waits for a caller; a missed round is made up by
       a later one. */
    if (ref == NULL || NetLibCritTry(ref->crit) == 0) {
        return;
    }
    if (ref->active >= 0 && ref->slots[ref->active].status == FRETTLECERT_ACTIVE) {
        FrettleCertRequestT* slot = &ref->slots[ref->active];
        TallisUpdate(ref->http);
        /* Above 0 the fetch has finished, below 0 it has failed, and at 0 it is still running. */
        int32_t done = TallisStatus(ref->http, 'done', NULL, 0);
        int32_t ended = 0;
        if (done > 0) {
            int32_t code = TallisStatus(ref->http, 'code', NULL, 0);
            /* The body is read only for a 2xx code. A 204 without a body therefore ends as failed,
               because FrettleCertInstall finds nothing to read. */
            slot->status = code >= 200 && code <= 299 && FrettleCertInstall(ref) == 0 ? FRETTLECERT_DONE
                                                                                      : FRETTLECERT_FAILED;
            ended = 1;
        } else if (done < 0) {
            slot->status = FRETTLECERT_FAILED;
            ended = 1;
        } else if (TallisStatus(ref->http, 'cfip', NULL, 0) > 0) {
            /* the fetch itself waits for a CA: it would wait for itself */
            TallisAbort(ref->http);
            slot->status = FRETTLECERT_FAILED;
            ended = 1;
        }
        if (ended) {
            /* Cleared before the release below, which would otherwise abort the client, and so
               that a queued fetch can start in this same round. */
            ref->active = -1;
            if (slot->preload) {
                /* A failed preload is not tried again either; its slot is freed at once because
                   nobody holds its id. */
                ref->preload = 0;
                slot->refCount = 1;
                (void)FrettleCertReleaseSlot(ref, (int32_t)(slot - ref->slots));
            }
        }
    }
    if (ref->active < 0 && ref->inUse > 0) {
        /* The lowest index goes first, not the oldest request. Only one is started per round; if
           it fails at once, the next round takes the next one. */
        for (int32_t i = 0; i < FRETTLECERT_SLOTS; i++) {
            if (ref->slots[i].status == FRETTLECERT_QUEUED && ref->slots[i].refCount > 0) {
                FrettleCertStartRequest(ref, i);
                break;
            }
        }
    }
    NetLibCritLeave(ref->crit);
}
