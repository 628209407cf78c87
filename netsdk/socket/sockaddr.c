/* Byte order, socket address fields and the text forms of IPv4 and IPv6 addresses. */
#include "netsdk/socket/sockaddr.h"
#include "netsdk/socket/socketerr.h"

#include "netsdk/platform/netlib.h"

/* Converts ports and addresses between host and network order, and turns address records into text
   and back. Values are composed and split byte by byte with shifts, so the results do not depend
   on the processor's byte order. SocketParseDotted serves both text parsers: leniently for IPv4
   text, strictly for the dotted tail of IPv6 text. The two AddrText functions choose their path by
   the record's family, so it must be set before they are called, for instance by SockaddrInit.
   Nothing is shared between calls; results go into the caller's record or buffer. */
uint16_t SocketNtohs(uint16_t value) {
    const uint8_t* bytes = (const uint8_t*)&value;
    return (uint16_t)((bytes[0] << 8) | bytes[1]);
}

uint16_t SocketHtons(uint16_t value) {
    uint16_t result;
    uint8_t* bytes = (uint8_t*)&result;
    bytes[0] = (uint8_t)(value >> 8);
    bytes[1] = (uint8_t)value;
    return result;
}

uint32_t SocketNtohl(uint32_t value) {
    const uint8_t* bytes = (const uint8_t*)&value;
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | bytes[3];
}

uint32_t SocketHtonl(uint32_t value) {
    uint32_t result;
    uint8_t* bytes = (uint8_t*)&result;
    bytes[0] = (uint8_t)(value >> 24);
    bytes[1] = (uint8_t)(value >> 16);
    bytes[2] = (uint8_t)(value >> 8);
    bytes[3] = (uint8_t)value;
    return result;
}

/* Clears the 16 bytes of the generic record and then sets the family. Bytes 16 to 27 of a longer
   IPv6 record keep their former content. */
void SockaddrInit(SockaddrT* addr, int32_t family) {
    NetLibMemClear(addr, (int32_t)sizeof(*addr));
    addr->family = (uint16_t)family;
}

uint32_t SockaddrInGetAddr(const SockaddrT* addr) {
    const SockaddrInT* in = (const SockaddrInT*)addr;
    return ((uint32_t)in->addr[0] << 24) | ((uint32_t)in->addr[1] << 16) | ((uint32_t)in->addr[2] << 8) |
           in->addr[3];
}

void SockaddrInSetAddr(SockaddrT* addr, uint32_t address) {
    SockaddrInT* in = (SockaddrInT*)addr;
    in->addr[0] = (uint8_t)(address >> 24);
    in->addr[1] = (uint8_t)(address >> 16);
    in->addr[2] = (uint8_t)(address >> 8);
    in->addr[3] = (uint8_t)address;
}

uint16_t SockaddrInGetPort(const SockaddrT* addr) {
    return SocketNtohs(((const SockaddrInT*)addr)->port);
}

void SockaddrInSetPort(SockaddrT* addr, uint16_t port) {
    ((SockaddrInT*)addr)->port = SocketHtons(port);
}

/* Meant for the 16-byte IPv4 form: in an IPv6 record the same offset holds the first address
   bytes. */
uint32_t SockaddrInGetMisc(const SockaddrT* addr) {
    const uint8_t* misc = ((const SockaddrInT*)addr)->zero;
    return ((uint32_t)misc[0] << 24) | ((uint32_t)misc[1] << 16) | ((uint32_t)misc[2] << 8) | misc[3];
}

void SockaddrInSetMisc(SockaddrT* addr, uint32_t value) {
    uint8_t* misc = ((SockaddrInT*)addr)->zero;
    misc[0] = (uint8_t)(value >> 24);
    misc[1] = (uint8_t)(value >> 16);
    misc[2] = (uint8_t)(value >> 8);
    misc[3] = (uint8_t)value;
}

char* SocketInAddrGetText(uint32_t address, char* buffer) {
    NetLibSnprintf(buffer, 16, "%u.%u.%u.%u", (address >> 24) & 0xff, (address >> 16) & 0xff,
                   (address >> 8) & 0xff, address & 0xff);
    return buffer;
}

/* Reads four dotted decimal parts; returns the number of characters used, 0 when not dotted. */
static int32_t SocketParseDotted(const char* text, uint32_t* address, int32_t strict) {
    uint32_t result = 0;
    int32_t pos = 0;
    for (int32_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text[pos] != '.') {
                return 0;
            }
            ++pos;
        }
        /* A part needs at least one digit, so "1..2.3" fails here on the second '.'. */
        if (text[pos] < '0' || text[pos] > '9') {
            return 0;
        }
        uint32_t value = 0;
        for (int32_t digits = 0; text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
            if (digits >= 10) {
                return 0;
            }
            value = value * 10u + (uint32_t)(text[pos] - '0');
        }
        /* Strict callers refuse a part above 255; the others keep its low byte, so 300 becomes 300
           - 256 = 44. */
        if (strict && value > 255) {
            return 0;
        }
        result = (result << 8) | (value & 0xff);
    }
    *address = result;
    return pos;
}

uint32_t SocketInTextGetAddr(const char* text) {
    uint32_t address = 0;
    if (text == NULL) {
        return 0;
    }
    int32_t used = SocketParseDotted(text, &address, 0);
    if (used == 0 || text[used] != '\0') {
        return 0;
    }
    return address;
}

char* SockaddrInGetAddrText(const SockaddrT* addr, char* buffer, int32_t size) {
    if (addr->family == SOCKET_AF_INET) {
        /* The text is built in a local buffer that fits any IPv4 address and then copied with the
           caller's size, which may be smaller. */
        char text[16];
        SocketInAddrGetText(SockaddrInGetAddr(addr), text);
        NetLibStrnzcpy(buffer, text, size);
        return buffer;
    }
    if (addr->family == SOCKET_AF_INET6) {
        return SocketIp6ToText(addr, buffer, size);
    }
    return NULL;
}

int32_t SockaddrInSetAddrText(SockaddrT* addr, const char* text) {
    if (addr->family == SOCKET_AF_INET) {
        uint32_t address = 0;
        /* Null text counts as nothing used, which also keeps the test below from reading
           text[used]. A failure sets the IPv4 address to 0, whereas a failed IPv6 parse leaves the
           record's bytes as they were. */
        int32_t used = text != NULL ? SocketParseDotted(text, &address, 0) : 0;
        if (used == 0 || text[used] != '\0') {
            SockaddrInSetAddr(addr, 0);
            return SOCKERR_FAILED;
        }
        SockaddrInSetAddr(addr, address);
        return 0;
    }
    if (addr->family == SOCKET_AF_INET6) {
        return SocketIp6FromText(addr, text);
    }
    return SOCKERR_FAILED;
}

char* SocketIp6ToText(const void* addr6, char* buffer, int32_t size) {
    const uint8_t* bytes = ((const SockaddrIn6T*)addr6)->addr;
    uint16_t groups[8];
    for (int32_t i = 0; i < 8; ++i) {
        groups[i] = (uint16_t)((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
    /* ::ffff:0:0/96 and the NAT64 prefix 64:ff9b::/96 end in dotted decimal */
    int32_t dotted = (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff) ||
                     (groups[0] == 0x64 && groups[1] == 0xff9b && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0);
    /* With a dotted ending the last two groups are printed from the bytes, so the search for zeros
       must stop at group 6. */
    int32_t count = dotted ? 6 : 8;

    int32_t bestStart = -1, bestLength = 0;
    for (int32_t i = 0; i < count;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int32_t start = i;
        while (i < count && groups[i] == 0) {
            ++i;
        }
        /* The strict comparison keeps the first of equally long runs. In 1:0:0:2:0:0:0:3 the run
           at group 4 wins with length 3 over the one at group 1 with length 2. */
        if (i - start > bestLength) {
            bestStart = start;
            bestLength = i - start;
        }
    }
    /* A single zero group is written as "0" and not shortened to "::". */
    if (bestLength < 2) {
        bestStart = -1;
    }

    char text[64];
    int32_t length = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (i == bestStart) {
            length += NetLibSnprintf(text + length, (int32_t)sizeof(text) - length, "::");
            /* Together with the loop's own increment this lands on the first group after the run. */
            i += bestLength - 1;
            continue;
        }
        /* The "::" already separates the next group. For 2001:db8::1 the run starts at 2 with
           length 5, so group 7 gets no ':' of its own. */
        if (i > 0 && !(bestStart >= 0 && i == bestStart + bestLength)) {
            text[length++] = ':';
        }
        length += NetLibSnprintf(text + length, (int32_t)sizeof(text) - length, "%x", groups[i]);
    }
    if (dotted) {
        /* "::ffff" needs a ':' before the dotted part, while "64:ff9b::" already ends in one. */
        if (length > 0 && text[length - 1] != ':') {
            text[length++] = ':';
        }
        NetLibSnprintf(text + length, (int32_t)sizeof(text) - length, "%u.%u.%u.%u", bytes[12], bytes[13],
                       bytes[14], bytes[15]);
    } else {
        text[length] = '\0';
    }
    NetLibStrnzcpy(buffer, text, size);
    return buffer;
}

static int32_t SocketHexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return SOCKERR_FAILED;
}

/* Hex groups separated by single ':' over len characters; the count, or -1 when malformed. */
static int32_t SocketParseHexGroups(const char* text, int32_t len, uint16_t* groups, int32_t max) {
    int32_t count = 0, pos = 0;
    while (pos < len) {
        int32_t value = 0, digits = 0, hex;
        while (pos < len && (hex = SocketHexValue(text[pos])) >= 0) {
            /* Four digits at most keep a group within 16 bits. An empty range skips the loop and
               counts 0 groups, which is how either side of "::" may be empty. */
            if (++digits > 4) {
                return SOCKERR_FAILED;
            }
            value = (value << 4) | hex;
            ++pos;
        }
        if (digits == 0 || count >= max) {
            return SOCKERR_FAILED;
        }
        groups[count++] = (uint16_t)value;
        if (pos == len) {
            break;
        }
        /* A group must be followed by ':' and then by more text, so a trailing ':' is malformed. */
        if (text[pos] != ':' || pos + 1 == len) {
            return SOCKERR_FAILED;
        }
        ++pos;
    }
    return count;
}

/* Splits the text into groups before and after "::" and an optional dotted tail. The record is
   written after all checks have passed, and then just its address bytes: family, port and scope
   stay the caller's business. */
int32_t SocketIp6FromText(void* addr6, const char* text) {
    if (text == NULL) {
        return SOCKERR_FAILED;
    }
    int32_t length = NetLibStrnLen(text, 64);
    if (text[length] != '\0') {
        return SOCKERR_FAILED;
    }
    /* a dotted IPv4 tail runs back from the first '.' over letters and digits */
    int32_t end = length;
    uint32_t dottedValue = 0;
    int32_t dotted = 0;
    for (int32_t i = 0; i < length; ++i) {
        if (text[i] == '.') {
            int32_t j = i;
            while (j > 0 && text[j - 1] != ':') {
                --j;
            }
            int32_t used = SocketParseDotted(text + j, &dottedValue, 1);
            if (used == 0 || text[j + used] != '\0' || j == 0) {
                return SOCKERR_FAILED;
            }
            dotted = 1;
            end = j;
            /* drop the ':' before the tail unless it is part of a "::" */
            if (!(end >= 2 && text[end - 2] == ':')) {
                --end;
            }
            break;
        }
    }
    int32_t limit = dotted ? 6 : 8;
    int32_t gapAt = -1;
    for (int32_t i = 0; i + 1 < end; ++i) {
        if (text[i] == ':' && text[i + 1] == ':') {
            gapAt = i;
            break;
        }
    }
    uint16_t head[8], tail[8];
    int32_t headCount, tailCount = 0;
    if (gapAt < 0) {
        headCount = SocketParseHexGroups(text, end, head, limit);
        if (headCount != limit) {
            return SOCKERR_FAILED;
        }
    } else {
        headCount = SocketParseHexGroups(text, gapAt, head, limit);
        tailCount = SocketParseHexGroups(text + gapAt + 2, end - gapAt - 2, tail, limit);
        /* The gap must stand for at least one group, so at most limit - 1 may be written out. A
           second "::" falls into the tail and fails there as a group without digits. */
        if (headCount < 0 || tailCount < 0 || headCount + tailCount > limit - 1) {
            return SOCKERR_FAILED;
        }
    }
    uint16_t groups[8];
    int32_t g = 0;
    for (int32_t i = 0; i < headCount; ++i) {
        groups[g++] = head[i];
    }
    for (int32_t i = headCount + tailCount; i < limit; ++i) {
        groups[g++] = 0;
    }
    for (int32_t i = 0; i < tailCount; ++i) {
        groups[g++] = tail[i];
    }
    if (dotted) {
        groups[6] = (uint16_t)(dottedValue >> 16);
        groups[7] = (uint16_t)dottedValue;
    }
    uint8_t* bytes = ((SockaddrIn6T*)addr6)->addr;
    for (int32_t i = 0; i < 8; ++i) {
        bytes[2 * i] = (uint8_t)(groups[i] >> 8);
        bytes[2 * i + 1] = (uint8_t)groups[i];
    }
    return 0;
}
