/* Map from IPv6 peers to 24-bit virtual IPv4 addresses, so callers can keep 32-bit addresses. */
#include "netsdk/platform/netlib.h"
#include "netsdk/socket/socket.h"
#include "netsdk/socket/socketerr.h"
#include "netsdk/socket/socketpriv.h"

/* Lets callers hold an IPv6 peer as a 24-bit number in a 32-bit address field.
   SocketAddrMapAddress hands out the number or adds a reference to the existing one,
   SocketAddrMapTranslate and SocketAddrMapGet turn it back into the stored address, and
   SocketAddrMapRelease drops a reference until the entry is free again. IPv4 addresses given to
   SocketAddrMapAddress come back as they are and take no entry. A virtual number has a zero top
   byte, which is how it is recognised later. The entries sit in one array that is replaced when it
   grows, so entry pointers are good only inside the map's section. */
typedef struct SocketAddrMapEntryT {
    /* Starts at one and grows each time the same peer is mapped again; the entry is cleared when
       releases bring it to zero. */
    int32_t refCount;
    uint32_t virtualAddr; /* 0 = free entry */
    SockaddrIn6T addr;
} SocketAddrMapEntryT;

struct SocketAddrMapT {
    /* callers, the receive thread and lookup threads all use the map: it has its own section */
    NetLibCritT crit;
    /* Slots allocated in entries, free ones included, so a scan has to look at virtualAddr to know
       which are in use. */
    int32_t count;
    /* Where the search for an unused number starts; kept within 24 bits. */
    uint32_t next;
    uint32_t groupId;
    void* groupData;
    SocketAddrMapEntryT* entries;
};

#define SOCKET_ADDRMAP_GROW (8)

SocketAddrMapT* SocketAddrMapCreate(uint32_t groupId, void* groupData) {
    SocketAddrMapT* map = (SocketAddrMapT*)NetLibMemAlloc((int32_t)sizeof(*map), 'fskt', groupId, groupData);
    if (map == NULL) {
        return NULL;
    }
    NetLibMemClear(map, (int32_t)sizeof(*map));
    map->groupId = groupId;
    map->groupData = groupData;
    /* Numbering starts at a point taken from the tick. The mask may leave 0 here, which
       SocketAddrMapAdd turns into 1. */
    map->next = NetLibTick() & 0xffffffu;
    if (NetLibCritInit(&map->crit, "addrmap") != 0) {
        NetLibMemFree(map, 'fskt', groupId, groupData);
        return NULL;
    }
    return map;
}

void SocketAddrMapDestroy(SocketAddrMapT* map) {
    if (map == NULL) {
        return;
    }
    NetLibCritKill(&map->crit);
    /* The array goes first because its memory group is read from the map itself. */
    NetLibMemFree(map->entries, 'fskt', map->groupId, map->groupData);
    NetLibMemFree(map, 'fskt', map->groupId, map->groupData);
}

static int32_t SocketAddrIsVirtual(uint32_t address) {
    return (address >> 24) == 0 && address != 0;
}

/* True for ::ffff:a.b.c.d, the form in which a dual-stack socket shows an IPv4 peer. */
static int32_t SocketAddrIsV4Mapped(const SockaddrIn6T* addr) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    for (int32_t i = 0; i < 12; ++i) {
        if (addr->addr[i] != prefix[i]) {
            return 0;
        }
    }
    return 1;
}

static int32_t SocketAddrIsV4Compatible(const SockaddrIn6T* addr) {
    for (int32_t i = 0; i < 12; ++i) {
        if (addr->addr[i] != 0) {
            return 0;
        }
    }
    /* :: and ::1 are the IPv6 any and loopback addresses, not IPv4 ones */
    return addr->addr[12] != 0 || addr->addr[13] != 0 || addr->addr[14] != 0 || addr->addr[15] > 1;
}

/* Reads the last four bytes as a host-order IPv4 address: 192, 0, 2, 1 gives 0xC0000201. The casts
   come before the shifts because a byte of 128 or more shifted by 24 would overflow a signed int. */
static uint32_t SocketAddrV6Tail(const SockaddrIn6T* addr) {
    return ((uint32_t)addr->addr[12] << 24) | ((uint32_t)addr->addr[13] << 16) |
           ((uint32_t)addr->addr[14] << 8) | addr->addr[15];
}

/* Compares the 16 address bytes and nothing else, so a peer has one entry whatever its port. */
static SocketAddrMapEntryT* SocketAddrMapFindV6(SocketAddrMapT* map, const SockaddrIn6T* addr)
    NETLIB_REQUIRES(map->crit) {
    for (int32_t i = 0; i < map->count; ++i) {
        SocketAddrMapEntryT* entry = &map->entries[i];
        /* A free entry is all zero and would otherwise match a search for the address ::. */
        if (entry->virtualAddr != 0) {
            int32_t same = 1;
            for (int32_t b = 0; b < 16 && same; ++b) {
                same = entry->addr.addr[b] == addr->addr[b];
            }
            if (same) {
                return entry;
            }
        }
    }
    return NULL;
}

/* The number must not be 0, as that would match a free entry; callers test with
   SocketAddrIsVirtual first or start from 1. */
static SocketAddrMapEntryT* SocketAddrMapFindVirtual(SocketAddrMapT* map, uint32_t virtualAddr)
    NETLIB_REQUIRES(map->crit) {
    for (int32_t i = 0; i < map->count; ++i) {
        if (map->entries[i].virtualAddr == virtualAddr) {
            return &map->entries[i];
        }
    }
    return NULL;
}

/* New entry with one reference; 0 when memory runs out. */
static uint32_t SocketAddrMapAdd(SocketAddrMapT* map, const SockaddrIn6T* addr) NETLIB_REQUIRES(map->crit) {
    SocketAddrMapEntryT* entry = NULL;
    for (int32_t i = 0; i < map->count && entry == NULL; ++i) {
        if (map->entries[i].virtualAddr == 0) {
            entry = &map->entries[i];
        }
    }
    if (entry == NULL) {
        int32_t count = map->count + SOCKET_ADDRMAP_GROW;
        int32_t size = count * (int32_t)sizeof(SocketAddrMapEntryT);
        SocketAddrMapEntryT* entries =
            (SocketAddrMapEntryT*)NetLibMemAlloc(size, 'fskt', map->groupId, map->groupData);
        /* The old array and count are still untouched here, so running out of memory leaves the
           map usable. */
        if (entries == NULL) {
            return 0;
        }
        /* Clearing the whole block marks the added slots free; the copy then fills in the old
           ones. */
        NetLibMemClear(entries, size);
        NetLibMemCopy(entries, map->entries, map->count * (int32_t)sizeof(SocketAddrMapEntryT));
        NetLibMemFree(map->entries, 'fskt', map->groupId, map->groupData);
        map->entries = entries;
        /* The first added slot sits at the old count, so it has to be taken before the count is
           raised. Growing from 8 to 16 picks index 8. */
        entry = &map->entries[map->count];
        map->count = count;
    }
    /* next free 24-bit value; 0 is not a virtual address and values in use are skipped after a wrap */
    uint32_t candidate = map->next;
    do {
        candidate = candidate & 0xffffffu;
        if (candidate == 0) {
            candidate = 1;
        }
        if (SocketAddrMapFindVirtual(map, candidate) == NULL) {
            break;
        }
        ++candidate;
    } while (1);
    /* Moving past the number just given means a released one is not handed out again until the
       range has wrapped, so a stale copy does not soon point to another peer. */
    map->next = (candidate + 1) & 0xffffffu;
    NetLibMemCopy(&entry->addr, addr, (int32_t)sizeof(entry->addr));
    entry->refCount = 1;
    entry->virtualAddr = candidate;
    return candidate;
}

/* Runs with the section held so that SocketAddrMapRemap can use it too. A reference is taken for a
   mapped IPv6 peer but not for the IPv4 results, and a result of 0 from SocketAddrMapAdd means no
   memory. */
static int32_t SocketAddrMapAddressLocked(SocketAddrMapT* map, const SockaddrT* address, int32_t length)
    NETLIB_REQUIRES(map->crit) {
    if (address->family == SOCKET_AF_INET && length >= SOCKET_ADDR_IN_LEN) {
        return (int32_t)SockaddrInGetAddr(address);
    }
    if (address->family != SOCKET_AF_INET6 || length < SOCKET_ADDR_IN6_LEN) {
        return SOCKERR_FAILED;
    }
    const SockaddrIn6T* addr6 = (const SockaddrIn6T*)address;
    if (SocketAddrIsV4Mapped(addr6) || SocketAddrIsV4Compatible(addr6)) {
        return (int32_t)SocketAddrV6Tail(addr6);
    }
    SocketAddrMapEntryT* entry = SocketAddrMapFindV6(map, addr6);
    if (entry != NULL) {
        entry->refCount += 1;
        return (int32_t)entry->virtualAddr;
    }
    return (int32_t)SocketAddrMapAdd(map, addr6);
}

int32_t SocketAddrMapAddress(SocketAddrMapT* map, const SockaddrT* address, int32_t length) {
    if (address == NULL) {
        return SOCKERR_FAILED;
    }
    SocketCritEnter(map->crit);
    int32_t result = SocketAddrMapAddressLocked(map, address, length);
    SocketCritLeave(map->crit);
    return result;
}

/* The caller sets output->family beforehand to choose the form: IPv4 receives the virtual number,
   IPv6 the stored address with the port it was stored with. Returns null when the input is not a
   number in use. An IPv6 output needs room for SOCKET_ADDR_IN6_LEN bytes. */
SockaddrT* SocketAddrMapGet(SocketAddrMapT* map, SockaddrT* output, const SockaddrT* input) {
    uint32_t virtualAddr = SockaddrInGetAddr(input);
    SockaddrT* result = NULL;
    SocketCritEnter(map->crit);
    SocketAddrMapEntryT* entry =
        SocketAddrIsVirtual(virtualAddr) ? SocketAddrMapFindVirtual(map, virtualAddr) : NULL;
    if (entry != NULL) {
        if (output->family == SOCKET_AF_INET) {
            SockaddrInSetAddr(output, virtualAddr);
            result = output;
        } else if (output->family == SOCKET_AF_INET6) {
            NetLibMemCopy(output, &entry->addr, SOCKET_ADDR_IN6_LEN);
            result = output;
        }
    }
    SocketCritLeave(map->crit);
    return result;
}

/* Converts to the family already set in output. Callers must go on with the returned pointer,
   since it is the input itself when no conversion was made. No reference is taken or dropped. */
const SockaddrT* SocketAddrMapTranslate(SocketAddrMapT* map, SockaddrT* output, const SockaddrT* input,
                                        int32_t* length) {
    if (input->family == output->family) {
        int32_t size = input->family == SOCKET_AF_INET6 ? SOCKET_ADDR_IN6_LEN : SOCKET_ADDR_IN_LEN;
        NetLibMemCopy(output, input, size);
        *length = size;
        return output;
    }
    const SockaddrT* result = input;
    SocketCritEnter(map->crit);
    if (input->family == SOCKET_AF_INET && output->family == SOCKET_AF_INET6) {
        uint32_t address = SockaddrInGetAddr(input);
        SockaddrIn6T* out6 = (SockaddrIn6T*)output;
        uint16_t port = ((const SockaddrInT*)input)->port;
        if (SocketAddrIsVirtual(address)) {
            SocketAddrMapEntryT* entry = SocketAddrMapFindVirtual(map, address);
            if (entry != NULL) {
                NetLibMemCopy(out6, &entry->addr, SOCKET_ADDR_IN6_LEN);
                /* The port comes from the input, because the stored one belongs to whichever
                   address was mapped first. */
                out6->port = port;
                *length = SOCKET_ADDR_IN6_LEN;
                result = output;
            } else {
                *length = SOCKET_ADDR_IN_LEN;
            }
        } else {
            NetLibMemClear(out6, SOCKET_ADDR_IN6_LEN);
            out6->family = SOCKET_AF_INET6;
            out6->port = port;
            /* the any-address stays the any-address so a dual-stack socket keeps both families */
            if (address != 0) {
                out6->addr[10] = 0xff;
                out6->addr[11] = 0xff;
                NetLibMemCopy(&out6->addr[12], ((const SockaddrInT*)input)->addr, 4);
            }
            *length = SOCKET_ADDR_IN6_LEN;
            result = output;
        }
    } else if (input->family == SOCKET_AF_INET6 && output->family == SOCKET_AF_INET) {
        const SockaddrIn6T* in6 = (const SockaddrIn6T*)input;
        SocketAddrMapEntryT* entry = SocketAddrMapFindV6(map, in6);
        *length = SOCKET_ADDR_IN_LEN;
        /* A mapped entry wins over the embedded IPv4 form, so callers see the same number that
           SocketAddrMapAddress gave out. */
        if (entry != NULL || SocketAddrIsV4Mapped(in6)) {
            uint32_t address = entry != NULL ? entry->virtualAddr : SocketAddrV6Tail(in6);
            uint16_t port = in6->port;
            NetLibMemClear(output, SOCKET_ADDR_IN_LEN);
            output->family = SOCKET_AF_INET;
            ((SockaddrInT*)output)->port = port;
            SockaddrInSetAddr(output, address);
            result = output;
        }
    }
    SocketCritLeave(map->crit);
    return result;
}

/* Points an existing number at a new address, so callers holding the number reach the peer at its
   new place. The reference count stays as it was. An IPv4 old address is returned unchanged. */
int32_t SocketAddrMapRemap(SocketAddrMapT* map, const SockaddrT* oldAddress, const SockaddrT* newAddress,
                           int32_t length) {
    if (oldAddress->family == SOCKET_AF_INET) {
        return (int32_t)SockaddrInGetAddr(oldAddress);
    }
    if (oldAddress->family != SOCKET_AF_INET6 || length < SOCKET_ADDR_IN6_LEN) {
        return SOCKERR_FAILED;
    }
    SocketCritEnter(map->crit);
    int32_t result;
    SocketAddrMapEntryT* entry = SocketAddrMapFindV6(map, (const SockaddrIn6T*)oldAddress);
    if (entry != NULL) {
        NetLibMemCopy(&entry->addr, newAddress, SOCKET_ADDR_IN6_LEN);
        result = (int32_t)entry->virtualAddr;
    } else {
        /* The old peer was not mapped, so the new one is mapped as usual, with a reference of its
           own. */
        result = SocketAddrMapAddressLocked(map, newAddress, length);
    }
    SocketCritLeave(map->crit);
    return result;
}

int32_t SocketAddrMapRelease(SocketAddrMapT* map, const SockaddrT* address, int32_t length) {
    if (address == NULL || address->family != SOCKET_AF_INET6 || length < SOCKET_ADDR_IN6_LEN) {
        return SOCKERR_FAILED;
    }
    SocketCritEnter(map->crit);
    int32_t result = SOCKERR_NOT_MAPPED;
    SocketAddrMapEntryT* entry = SocketAddrMapFindV6(map, (const SockaddrIn6T*)address);
    if (entry != NULL) {
        if (--entry->refCount <= 0) {
            /* Clearing sets virtualAddr to 0, which frees the slot for SocketAddrMapAdd. */
            NetLibMemClear(entry, (int32_t)sizeof(*entry));
        }
        result = 0;
    }
    SocketCritLeave(map->crit);
    return result;
}
