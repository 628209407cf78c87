/* The CA list, chain verification, host-name matching, the validation cache and the server's
   Certificate message. */
#include "netsdk/tls/quenbycert.h"

#include <stddef.h>

#include "netsdk/crypto/hash.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/platform/netlibtime.h"
#include "netsdk/socket/sockaddr.h"
#include "netsdk/tls/quenbyx509.h"

/* ---- names ---- */

static int32_t QuenbyFieldEqual(const char* a, const char* b, int32_t size) {
    for (int32_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) {
            return 0;
        }
        if (a[i] == '\0') {
            return 1;
        }
    }
    return 1;
}

int32_t QuenbyIdentEqual(const QuenbyIdentT* a, const QuenbyIdentT* b, int32_t withUnit) {
    return QuenbyFieldEqual(a->country, b->country, QUENBY_IDENT_FIELD_SIZE) &&
           QuenbyFieldEqual(a->state, b->state, QUENBY_IDENT_FIELD_SIZE) &&
           QuenbyFieldEqual(a->city, b->city, QUENBY_IDENT_FIELD_SIZE) &&
           QuenbyFieldEqual(a->org, b->org, QUENBY_IDENT_FIELD_SIZE) &&
           QuenbyFieldEqual(a->common, b->common, QUENBY_IDENT_COMMON_SIZE) &&
           (!withUnit || QuenbyFieldEqual(a->unit, b->unit, QUENBY_IDENT_UNIT_SIZE));
}

static int32_t QuenbyFoldAscii(int32_t c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

/* A wildcard is allowed once, in the leftmost label, and never for a public suffix: at least two
   labels must follow the label that holds it ("*.com" matches nothing). */
static int32_t QuenbyWildcardAllowed(const char* pattern) {
    const char* star = NULL;
    const char* firstDot = NULL;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '*') {
            if (star != NULL) {
                return 0;
            }
            star = p;
        } else if (*p == '.' && firstDot == NULL) {
            firstDot = p;
        }
    }
    if (star == NULL) {
        return 1;
    }
    if (firstDot == NULL || star > firstDot) {
        return 0;
    }
    /* the rest needs two non-empty labels */
    const char* rest = firstDot + 1;
    int32_t labels = 0;
    int32_t labelLength = 0;
    for (const char* p = rest;; ++p) {
        if (*p == '.' || *p == '\0') {
            if (labelLength == 0) {
                return 0;
            }
            ++labels;
            labelLength = 0;
            if (*p == '\0') {
                break;
            }
        } else {
            ++labelLength;
        }
    }
    return labels >= 2;
}

static int32_t QuenbyMatchPattern(const char* host, const char* pattern) {
    for (;; ++host, ++pattern) {
        if (*pattern == '*') {
            /* one or more characters other than '.', tried at every length */
            for (int32_t n = 1; host[n - 1] != '\0' && host[n - 1] != '.'; ++n) {
                if (QuenbyMatchPattern(host + n, pattern + 1) == 0) {
                    return 0;
                }
            }
            return 1;
        }
        int32_t h = QuenbyFoldAscii((unsigned char)*host);
        int32_t p = QuenbyFoldAscii((unsigned char)*pattern);
        if (h != p) {
            return 1;
        }
        if (h == 0) {
            return 0;
        }
    }
}

int32_t QuenbyMatchHostName(const char* host, const char* pattern) {
    if (host == NULL || pattern == NULL || host[0] == '\0' || pattern[0] == '\0' ||
        !QuenbyWildcardAllowed(pattern)) {
        return 1;
    }
    return QuenbyMatchPattern(host, pattern);
}

#define QUENBY_SAN_SKIP_MAX (32)

/* Starts on a subjectAltName value; an unreadable list ends the names with -1. */
static void QuenbyHostNamesBeginSan(QuenbyHostNamesT* names, const uint8_t* value, int32_t length) {
    QuenbyDerT list;
    NetLibMemClear(names, (int32_t)sizeof(*names));
    names->san = value;
    if (value == NULL || QuenbyDerExpect(value, 0, length, QUENBY_ASN_SEQUENCE, &list) != 0) {
        names->at = -1;
        return;
    }
    names->at = list.value;
    names->end = list.end;
}

void QuenbyHostNamesBegin(QuenbyHostNamesT* names, const QuenbyCertT* cert, const uint8_t* certData,
                          int32_t certLength) {
    if (cert == NULL || cert->subjectAltLength <= 0) {
        NetLibMemClear(names, (int32_t)sizeof(*names));
        names->cert = cert;
        names->at = -2; /* the common name, then the end */
        return;
    }
    if (certData == NULL || cert->subjectAltOffset < 0 || cert->subjectAltOffset > certLength ||
        cert->subjectAltLength > certLength - cert->subjectAltOffset) {
        QuenbyHostNamesBeginSan(names, NULL, 0);
        return;
    }
    QuenbyHostNamesBeginSan(names, certData + cert->subjectAltOffset, cert->subjectAltLength);
}

int32_t QuenbyHostNamesNext(QuenbyHostNamesT* names) {
    if (names->at == -2) {
        /* RFC 6125: with a subjectAltName the common name is not consulted */
        names->at = -3;
        if (names->cert == NULL || names->cert->subject.common[0] == '\0') {
            return 0;
        }
        names->length = NetLibStrnLen(names->cert->subject.common, QUENBY_IDENT_COMMON_SIZE - 1);
        NetLibMemCopy(names->name, names->cert->subject.common, names->length);
        names->name[names->length] = '\0';
        names->kind = QUENBY_HOSTNAME_COMMON;
        return 1;
    }
    while (names->at >= 0 && names->at < names->end) {
        QuenbyDerT entry;
        if (QuenbyDerRead(names->san, names->at, names->end, &entry) != 0) {
            names->at = -1;
            return -1;
        }
        names->at = entry.end;
        if (entry.tag != QUENBY_ASN_DNS_NAME) {
            continue;
        }
        int32_t from = entry.value;
        while (from < entry.end && names->san[from] >= 1 && names->san[from] <= QUENBY_SAN_SKIP_MAX) {
            ++from;
        }
        int32_t count = entry.end - from < QUENBY_CERT_HOST_MAX ? entry.end - from : QUENBY_CERT_HOST_MAX;
        NetLibMemCopy(names->name, names->san + from, count);
        names->name[count] = '\0';
        names->length = count;
        names->kind = QUENBY_HOSTNAME_DNS;
        return 1;
    }
    return names->at == -1 ? -1 : 0;
}

/* A name with a zero byte inside would match only its part before the zero, so it matches nothing. */
int32_t QuenbyHostNamesMatch(const QuenbyHostNamesT* names, const char* host) {
    return NetLibStrnLen(names->name, names->length + 1) == names->length &&
           QuenbyMatchHostName(host, names->name) == 0;
}

int32_t QuenbyMatchSubjectAltName(const char* host, const uint8_t* value, int32_t length) {
    QuenbyHostNamesT names;
    QuenbyHostNamesBeginSan(&names, value, length);
    while (QuenbyHostNamesNext(&names) > 0) {
        if (QuenbyHostNamesMatch(&names, host)) {
            return 1;
        }
    }
    return 0;
}

int32_t QuenbyMatchCertHost(const QuenbyCertT* cert, const uint8_t* certData, int32_t certLength,
                            const char* host) {
    if (cert == NULL || host == NULL) {
        return 0;
    }
    QuenbyHostNamesT names;
    QuenbyHostNamesBegin(&names, cert, certData, certLength);
    while (QuenbyHostNamesNext(&names) > 0) {
        if (QuenbyHostNamesMatch(&names, host)) {
            return 1;
        }
    }
    return 0;
}

/* ---- signature-algorithm names ---- */

typedef struct QuenbySigNameT {
    int32_t sigAlg;
    const char* name;
} QuenbySigNameT;

static const QuenbySigNameT QuenbySigNames[] = {
    {QUENBY_OID_MD5_RSA, "md5WithRSAEncryption"},       {QUENBY_OID_SHA1_RSA, "sha1WithRSAEncryption"},
    {QUENBY_OID_SHA256_RSA, "sha256WithRSAEncryption"}, {QUENBY_OID_SHA384_RSA, "sha384WithRSAEncryption"},
    {QUENBY_OID_SHA512_RSA, "sha512WithRSAEncryption"}, {QUENBY_OID_ECDSA_SHA256, "ecdsa-with-SHA256"},
    {QUENBY_OID_ECDSA_SHA384, "ecdsa-with-SHA384"},     {QUENBY_OID_ECDSA_SHA512, "ecdsa-with-SHA512"},
};

const char* QuenbyCertSigAlgName(int32_t sigAlg) {
    for (size_t i = 0; i < sizeof(QuenbySigNames) / sizeof(QuenbySigNames[0]); ++i) {
        if (QuenbySigNames[i].sigAlg == sigAlg) {
            return QuenbySigNames[i].name;
        }
    }
    return "";
}

/* ---- keys, signatures and name constraints ---- */

int32_t QuenbyKeyAcceptable(int32_t keyType, int32_t keyCurve, const uint8_t* key, int32_t keyLength) {
    if (keyType == QUENBY_KEYTYPE_EC) {
        return keyCurve == QUENBY_OID_P256 || keyCurve == QUENBY_OID_P384;
    }
    if (keyType != QUENBY_KEYTYPE_RSA && keyType != QUENBY_KEYTYPE_RSASSA_PSS) {
        return 0;
    }
    int32_t at = 0;
    while (at < keyLength && key[at] == 0) {
        ++at;
    }
    if (at == keyLength) {
        return 0;
    }
    int32_t bits = (keyLength - at - 1) * 8;
    for (uint32_t top = key[at]; top != 0; top >>= 1) {
        ++bits;
    }
    return bits >= QUENBY_SERVER_RSA_BITS_MIN;
}

int32_t QuenbyCertSigWeak(const QuenbyCertT* cert) {
    return cert->sigHash == QUENBY_OID_MD5 || cert->sigHash == QUENBY_OID_SHA1;
}

#define QUENBY_GN_DNS_NAME (0x82)
#define QUENBY_GN_IP_ADDRESS (0x87)
#define QUENBY_GN_DIRECTORY_NAME (0xA4)
#define QUENBY_NC_PERMITTED (0xA0)
#define QUENBY_NC_EXCLUDED (0xA1)

/* One label of a certificate name against one label of a constraint: all = every label the name's label
   can stand for is that label, else some can be. A "*" stands for one or more characters other than '.';
   a label with two stars is taken to meet every label (host matching uses no such name). */
static int32_t QuenbyLabelMeets(const uint8_t* name, int32_t nameLength, const uint8_t* base,
                                int32_t baseLength, int32_t all) {
    int32_t star = -1;
    for (int32_t i = 0; i < nameLength; ++i) {
        if (name[i] == '*') {
            if (star >= 0 || all) {
                return !all;
            }
            star = i;
        }
    }
    if (star < 0) {
        if (nameLength != baseLength) {
            return 0;
        }
        for (int32_t i = 0; i < nameLength; ++i) {
            if (QuenbyFoldAscii(name[i]) != QuenbyFoldAscii(base[i])) {
                return 0;
            }
        }
        return 1;
    }
    int32_t suffix = nameLength - star - 1;
    if (baseLength < star + suffix + 1) {
        return 0;
    }
    for (int32_t i = 0; i < star; ++i) {
        if (QuenbyFoldAscii(name[i]) != QuenbyFoldAscii(base[i])) {
            return 0;
        }
    }
    for (int32_t i = 0; i < suffix; ++i) {
        if (QuenbyFoldAscii(name[star + 1 + i]) != QuenbyFoldAscii(base[baseLength - suffix + i])) {
            return 0;
        }
    }
    return 1;
}

/* Whether the hosts a certificate name can match fall under a dNSName constraint: all = every one of
   them does (a permission), else at least one may (an exclusion). A star never spans a '.', so the
   hosts have the name's labels and the constraint's labels are compared with its last ones. The
   constraint names itself and every name below it; with a leading dot a permission takes only the names
   below it, while an exclusion is read at its widest and takes the name itself as well. */
static int32_t QuenbyDnsUnder(const uint8_t* name, int32_t nameLength, const uint8_t* base,
                              int32_t baseLength, int32_t all) {
    if (baseLength == 0) {
        return 1;
    }
    int32_t below = base[0] == '.';
    if (below) {
        ++base;
        --baseLength;
    }
    int32_t nameEnd = nameLength;
    int32_t baseEnd = baseLength;
    for (;;) {
        int32_t nameStart = nameEnd;
        while (nameStart > 0 && name[nameStart - 1] != '.') {
            --nameStart;
        }
        int32_t baseStart = baseEnd;
        while (baseStart > 0 && base[baseStart - 1] != '.') {
            --baseStart;
        }
        if (!QuenbyLabelMeets(name + nameStart, nameEnd - nameStart, base + baseStart, baseEnd - baseStart,
                              all)) {
            return 0;
        }
        if (baseStart == 0) {
            /* the constraint's labels are used up: nameStart - 1 bytes stand before them */
            return !(below && all) || nameStart > 1;
        }
        if (nameStart == 0) {
            return 0; /* the name has fewer labels than the constraint */
        }
        nameEnd = nameStart - 1;
        baseEnd = baseStart - 1;
    }
}

static int32_t QuenbyIpWithin(const uint8_t* address, int32_t length, const uint8_t* base,
                              int32_t baseLength) {
    if (baseLength != 2 * length) {
        return 0;
    }
    for (int32_t i = 0; i < length; ++i) {
        if ((address[i] & base[length + i]) != (base[i] & base[length + i])) {
            return 0;
        }
    }
    return 1;
}

/* A directoryName constraint: its relative names begin the subject's, byte for byte. */
static int32_t QuenbyDirWithin(const uint8_t* subject, int32_t subjectLength, const uint8_t* base,
                               int32_t baseLength) {
    QuenbyDerT name, constraint, mine, theirs;
    if (QuenbyDerExpect(subject, 0, subjectLength, QUENBY_ASN_SEQUENCE, &name) != 0 ||
        QuenbyDerExpect(base, 0, baseLength, QUENBY_ASN_SEQUENCE, &constraint) != 0) {
        return 0;
    }
    int32_t at = name.value;
    for (int32_t from = constraint.value; from < constraint.end; from = theirs.end, at = mine.end) {
        if (QuenbyDerRead(base, from, constraint.end, &theirs) != 0 ||
            QuenbyDerRead(subject, at, name.end, &mine) != 0 ||
            mine.end - mine.start != theirs.end - theirs.start) {
            return 0;
        }
        for (int32_t i = 0; i < mine.end - mine.start; ++i) {
            if (subject[mine.start + i] != base[theirs.start + i]) {
                return 0;
            }
        }
    }
    return 1;
}

/* 1 when one name (GeneralName kind and value) passes one nameConstraints SEQUENCE. */
static int32_t QuenbyNameAllowed(const uint8_t* nc, const QuenbyDerT* seq, uint8_t kind, const uint8_t* value,
                                 int32_t length, int32_t* budget) {
    int32_t permittedOfKind = 0;
    int32_t permitted = 0;
    QuenbyDerT list, subtree, base;
    for (int32_t at = seq->value; at < seq->end; at = list.end) {
        if (QuenbyDerRead(nc, at, seq->end, &list) != 0) {
            return 0;
        }
        int32_t excluded = list.tag == QUENBY_NC_EXCLUDED;
        for (int32_t item = list.value; item < list.end; item = subtree.end) {
            /* names times subtrees is what a peer controls: past the budget nothing more is allowed */
            if (--*budget < 0 || QuenbyDerRead(nc, item, list.end, &subtree) != 0 ||
                QuenbyDerRead(nc, subtree.value, subtree.end, &base) != 0) {
                return 0;
            }
            if (base.tag != kind) {
                continue;
            }
            const uint8_t* b = nc + base.value;
            int32_t match;
            if (kind == QUENBY_GN_DNS_NAME) {
                match = QuenbyDnsUnder(value, length, b, base.length, !excluded);
            } else if (kind == QUENBY_GN_IP_ADDRESS) {
                match = QuenbyIpWithin(value, length, b, base.length);
            } else if (kind == QUENBY_GN_DIRECTORY_NAME) {
                match = QuenbyDirWithin(value, length, b, base.length);
            } else {
                return 0; /* a kind the module cannot compare: the constraint is not met */
            }
            if (excluded && match) {
                return 0;
            }
            if (!excluded) {
                permittedOfKind = 1;
                permitted |= match;
            }
        }
    }
    return !permittedOfKind || permitted;
}

/* 1 when every name of the certificate passes every constraints SEQUENCE of the blob. */
static int32_t QuenbyNamePassesAll(const uint8_t* nc, int32_t ncLength, uint8_t kind, const uint8_t* value,
                                   int32_t length, int32_t* budget) {
    QuenbyDerT seq;
    for (int32_t at = 0; at < ncLength; at = seq.end) {
        if (QuenbyDerExpect(nc, at, ncLength, QUENBY_ASN_SEQUENCE, &seq) != 0 ||
            !QuenbyNameAllowed(nc, &seq, kind, value, length, budget)) {
            return 0;
        }
    }
    return 1;
}

/* An address in ::ffff:0:0/96 reaches the IPv4 address in its last four bytes. */
static int32_t QuenbyAddressMappedV4(const uint8_t* address, int32_t length) {
    if (length != QUENBY_HOST_ADDRESS_MAX) {
        return 0;
    }
    for (int32_t i = 0; i < 10; ++i) {
        if (address[i] != 0) {
            return 0;
        }
    }
    return address[10] == 0xFF && address[11] == 0xFF;
}

/* address (hostAddressLength 0 = none): the IP literal the leaf is checked for. */
static int32_t QuenbyNameConstraintsWithin(const uint8_t* constraints, int32_t constraintsLength,
                                           const QuenbyCertT* cert, const uint8_t* certData,
                                           int32_t certLength, int32_t leaf, const uint8_t* address,
                                           int32_t addressLength, int32_t* budget) {
    if (constraintsLength <= 0) {
        return 1;
    }
    if (constraints == NULL || cert == NULL || certData == NULL) {
        return 0;
    }
    /* the subject, unless empty (an empty Name is two bytes) */
    if (cert->subjectLength > 2 && cert->subjectOffset >= 0 &&
        cert->subjectLength <= certLength - cert->subjectOffset &&
        !QuenbyNamePassesAll(constraints, constraintsLength, QUENBY_GN_DIRECTORY_NAME,
                             certData + cert->subjectOffset, cert->subjectLength, budget)) {
        return 0;
    }
    /* subjectAltName entries other than dNSNames, as they are */
    if (cert->subjectAltLength > 0) {
        QuenbyDerT names, entry;
        const uint8_t* value = certData + cert->subjectAltOffset;
        if (cert->subjectAltOffset < 0 || cert->subjectAltLength > certLength - cert->subjectAltOffset ||
            QuenbyDerExpect(value, 0, cert->subjectAltLength, QUENBY_ASN_SEQUENCE, &names) != 0) {
            return 0;
        }
        for (int32_t at = names.value; at < names.end; at = entry.end) {
            if (QuenbyDerRead(value, at, names.end, &entry) != 0) {
                return 0;
            }
            if (entry.tag != QUENBY_GN_DNS_NAME &&
                !QuenbyNamePassesAll(constraints, constraintsLength, entry.tag, value + entry.value,
                                     entry.length, budget)) {
                return 0;
            }
        }
    }
    /* the host names exactly as host matching reads them; the common name is a host name of the leaf only */
    QuenbyHostNamesT hostNames;
    QuenbyHostNamesBegin(&hostNames, cert, certData, certLength);
    int32_t next;
    while ((next = QuenbyHostNamesNext(&hostNames)) > 0) {
        if ((hostNames.kind == QUENBY_HOSTNAME_DNS || leaf) &&
            !QuenbyNamePassesAll(constraints, constraintsLength, QUENBY_GN_DNS_NAME,
                                 (const uint8_t*)hostNames.name, hostNames.length, budget)) {
            return 0;
        }
    }
    if (next < 0) {
        return 0;
    }
    /* an IP-literal host: its address, whichever name matched it */
    if (leaf && addressLength > 0) {
        if (!QuenbyNamePassesAll(constraints, constraintsLength, QUENBY_GN_IP_ADDRESS, address, addressLength,
                                 budget)) {
            return 0;
        }
        if (QuenbyAddressMappedV4(address, addressLength) &&
            !QuenbyNamePassesAll(constraints, constraintsLength, QUENBY_GN_IP_ADDRESS,
                                 address + QUENBY_HOST_ADDRESS_MAX - 4, 4, budget)) {
            return 0;
        }
    }
    return 1;
}

int32_t QuenbyNameConstraintsAllow(const uint8_t* constraints, int32_t constraintsLength,
                                   const QuenbyCertT* cert, const uint8_t* certData, int32_t certLength,
                                   int32_t leaf, const char* host) {
    int32_t budget = QUENBY_NAME_CHECKS_MAX;
    uint8_t address[QUENBY_HOST_ADDRESS_MAX];
    int32_t addressLength = host != NULL ? QuenbyHostAddress(host, address) : 0;
    return QuenbyNameConstraintsWithin(constraints, constraintsLength, cert, certData, certLength, leaf,
                                       address, addressLength, &budget);
}

/* ---- IP-literal hosts ---- */

/* One part of a numeric IPv4 text as the system's resolver reads it: "0x" hexadecimal, a leading 0 octal,
   else decimal. The characters used, 0 when none fit. */
static int32_t QuenbyIpv4Part(const char* text, uint64_t* value) {
    uint32_t radix = 10;
    int32_t at = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        at = 2;
    } else if (text[0] == '0') {
        radix = 8;
    }
    int32_t first = at;
    uint64_t result = 0;
    for (;; ++at) {
        char c = text[at];
        uint32_t digit = c >= '0' && c <= '9'   ? (uint32_t)(c - '0')
                         : c >= 'a' && c <= 'f' ? (uint32_t)(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? (uint32_t)(c - 'A' + 10)
                                                : 16u;
        if (digit >= radix) {
            break;
        }
        result = result * radix + digit;
        if (result > 0xFFFFFFFFu) {
            return 0;
        }
    }
    *value = result;
    return at > first ? at : 0;
}

/* The short forms: "a", "a.b", "a.b.c" and "a.b.c.d", the last part filling the bytes that are left. */
static int32_t QuenbyIpv4Short(const char* text, uint32_t* address) {
    uint64_t parts[4];
    int32_t count = 0;
    int32_t at = 0;
    for (;;) {
        int32_t used = count < 4 ? QuenbyIpv4Part(text + at, &parts[count]) : 0;
        if (used == 0) {
            return 0;
        }
        at += used;
        ++count;
        if (text[at] == '\0') {
            break;
        }
        if (text[at] != '.') {
            return 0;
        }
        ++at;
    }
    uint32_t result = 0;
    for (int32_t i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF) {
            return 0;
        }
        result |= (uint32_t)parts[i] << (24 - 8 * i);
    }
    uint64_t room = count == 1 ? 0xFFFFFFFFu : (1u << (8 * (5 - count))) - 1u;
    if (parts[count - 1] > room) {
        return 0;
    }
    *address = result | (uint32_t)parts[count - 1];
    return 1;
}

int32_t QuenbyHostAddress(const char* host, uint8_t* address) {
    if (host == NULL || host[0] == '\0') {
        return 0;
    }
    /* the lookup reads four dotted parts first (each cut to a byte), then asks the system */
    uint32_t v4 = SocketInTextGetAddr(host);
    if (v4 != 0 || QuenbyIpv4Short(host, &v4)) {
        address[0] = (uint8_t)(v4 >> 24);
        address[1] = (uint8_t)(v4 >> 16);
        address[2] = (uint8_t)(v4 >> 8);
        address[3] = (uint8_t)v4;
        return 4;
    }
    /* IPv6, without a zone */
    char text[QUENBY_CERT_HOST_MAX + 1];
    int32_t length = 0;
    while (host[length] != '\0' && host[length] != '%' && length < QUENBY_CERT_HOST_MAX) {
        text[length] = host[length];
        ++length;
    }
    text[length] = '\0';
    SockaddrStorageT v6;
    NetLibMemClear(&v6, (int32_t)sizeof(v6));
    SockaddrInit(&v6.any, SOCKET_AF_INET6);
    if (SocketIp6FromText(&v6, text) != 0) {
        return 0;
    }
    NetLibMemCopy(address, v6.in6.addr, QUENBY_HOST_ADDRESS_MAX);
    return QUENBY_HOST_ADDRESS_MAX;
}

/* ---- validation cache ---- */

int32_t QuenbyCertCacheLookup(QuenbyCertCacheT* cache, int32_t length, const uint8_t* hash, uint32_t tick,
                              int64_t now) {
    if (cache == NULL || hash == NULL) {
        return 0;
    }
    for (int32_t i = 0; i < QUENBY_CERT_CACHE_ENTRIES; ++i) {
        QuenbyCertCacheEntryT* entry = &cache->entries[i];
        if (entry->tick == 0) {
            continue;
        }
        if ((uint32_t)(tick - entry->tick) > QUENBY_CERT_CACHE_LIFETIME_MS) {
            NetLibMemClear(entry, (int32_t)sizeof(*entry));
            continue;
        }
        if (entry->length != length || (now != 0 && (now < entry->validFrom || now > entry->validUntil))) {
            continue;
        }
        int32_t same = 1;
        for (int32_t k = 0; k < QUENBY_CERT_CACHE_HASH_SIZE && same; ++k) {
            same = entry->hash[k] == hash[k];
        }
        if (same) {
            return 1;
        }
    }
    return 0;
}

void QuenbyCertCacheStore(QuenbyCertCacheT* cache, int32_t length, const uint8_t* hash, uint32_t tick,
                          int64_t validFrom, int64_t validUntil) {
    if (cache == NULL || hash == NULL) {
        return;
    }
    QuenbyCertCacheEntryT* slot = NULL;
    for (int32_t i = 0; i < QUENBY_CERT_CACHE_ENTRIES && slot == NULL; ++i) {
        if (cache->entries[i].tick == 0) {
            slot = &cache->entries[i];
        }
    }
    if (slot == NULL) {
        /* all taken: the oldest goes */
        QuenbyCertCacheEntryT* oldest = &cache->entries[0];
        for (int32_t k = 1; k < QUENBY_CERT_CACHE_ENTRIES; ++k) {
            if ((uint32_t)(tick - cache->entries[k].tick) > (uint32_t)(tick - oldest->tick)) {
                oldest = &cache->entries[k];
            }
        }
        slot = oldest;
    }
    slot->tick = tick != 0 ? tick : 1; /* 0 marks an empty entry */
    slot->length = length;
    slot->validFrom = validFrom;
    slot->validUntil = validUntil;
    NetLibMemCopy(slot->hash, hash, QUENBY_CERT_CACHE_HASH_SIZE);
}

/* ---- the server's Certificate message ---- */

#define QUENBY_CERTMSG_LENGTH_BYTES (3)
#define QUENBY_CERTMSG_EXT_LENGTH_BYTES (2)

static int32_t QuenbyRead24(const uint8_t* data) {
    return ((int32_t)data[0] << 16) | ((int32_t)data[1] << 8) | (int32_t)data[2];
}

static int32_t QuenbyCertMsgFail(QuenbyCertMsgT* msg, int32_t alert, int32_t state) {
    msg->alert = alert;
    return state;
}

/* The certificates of one message and what path building has learnt about them. Allocated for the
   number of certificates the message holds: the records follow the structure. */
typedef struct QuenbyChainT {
    int64_t now;
    /* the validity window of the best path so far (for the cache) */
    int64_t validFrom;
    int64_t validUntil;
    int32_t count;
    int32_t work;
    /* outcome: 1 a path with every certificate in its dates, 2 only paths with one outside them */
    int32_t trusted;
    int32_t refusal; /* a CA of the list refused to vouch (QUENBY_VERIFY_MAKERS_DOMAIN, _FETCH_HOST) */
    int32_t missingPosition; /* of the farthest certificate no CA vouched for, -1 none */
    int32_t nameChecks;      /* name-constraint comparisons left for the whole message */
    /* the address of an IP-literal host (length 0: a host name), read once */
    int32_t hostAddressLength;
    uint8_t hostAddress[QUENBY_HOST_ADDRESS_MAX];
    QuenbyCertRecordT missing;
    const uint8_t* der[QUENBY_CHAIN_CERTS_MAX];
    int32_t derLength[QUENBY_CHAIN_CERTS_MAX];
    uint8_t outOfValidity[QUENBY_CHAIN_CERTS_MAX];
    uint8_t onPath[QUENBY_CHAIN_CERTS_MAX];
    /* may issue another certificate of the message: a v3 CA with a key the module takes */
    uint8_t issuer[QUENBY_CHAIN_CERTS_MAX];
    uint8_t selfIssued[QUENBY_CHAIN_CERTS_MAX];
    /* the path being tried, leaf first */
    int32_t path[QUENBY_CHAIN_DEPTH_MAX + 1];
    /* issued[child][parent]: 0 not checked yet, 1 the parent's key verifies the child, -1 it does not */
    int8_t issued[QUENBY_CHAIN_CERTS_MAX][QUENBY_CHAIN_CERTS_MAX];
    QuenbyCertT* certs; /* [0] is the leaf */
} QuenbyChainT;

/* 1 when certificate parent may issue child standing right below it, parent at issuerPosition. */
static int32_t QuenbyChainIssues(QuenbyChainT* chain, int32_t child, int32_t parent, int32_t issuerPosition) {
    const QuenbyCertT* prev = &chain->certs[child];
    const QuenbyCertT* cert = &chain->certs[parent];
    if (!chain->issuer[parent] || !QuenbyIdentEqual(&cert->subject, &prev->issuer, prev->isCA) ||
        (cert->keyLength != prev->signatureLength && cert->keyType != QUENBY_KEYTYPE_EC) ||
        (cert->pathLimit != 0 && cert->pathLimit < issuerPosition) || QuenbyCertSigWeak(prev)) {
        return 0;
    }
    if (chain->issued[child][parent] == 0) {
        if (chain->work >= QUENBY_CHAIN_WORK_MAX) {
            return 0;
        }
        ++chain->work;
        chain->issued[child][parent] =
            QuenbyVerifyCertSignature(prev, cert->keyType, cert->keyCurve, cert->key, cert->keyLength,
                                      cert->exponent, cert->exponentLength) == 0
                ? 1
                : -1;
    }
    return chain->issued[child][parent] > 0;
}

/* 1 when the name constraints (blob) allow every certificate of the path up to depth. Self-issued
   intermediates are not bound by them. */
static int32_t QuenbyChainNamesAllowed(QuenbyChainT* chain, const uint8_t* nc, int32_t ncLength,
                                       int32_t depth) {
    for (int32_t d = 0; d <= depth && ncLength > 0; ++d) {
        int32_t node = chain->path[d];
        if (d > 0 && chain->selfIssued[node]) {
            continue;
        }
        if (!QuenbyNameConstraintsWithin(nc, ncLength, &chain->certs[node], chain->der[node],
                                         chain->derLength[node], d == 0, chain->hostAddress,
                                         chain->hostAddressLength, &chain->nameChecks)) {
            return 0;
        }
    }
    return 1;
}

/* The CA records that vouch for the node at depth: 1 when one ends a path in its dates. */
static int32_t QuenbyChainAnchor(QuenbyChainT* chain, int32_t node, int32_t depth, int32_t issuerPosition,
                                 int32_t pathOutside, int64_t from, int64_t until) {
    const QuenbyCertT* cert = &chain->certs[node];
    int32_t vouched = 0;
    for (const QuenbyCACertT* ca = QuenbyCAIssuerNext(cert, 0, issuerPosition, NULL, &chain->work);
         ca != NULL; ca = QuenbyCAIssuerNext(cert, 0, issuerPosition, ca, &chain->work)) {
        /* the record's rules judge the server's own names, through every CA below it as well; a CA's own
           names are no host's */
        int32_t result = QuenbyCARulesAllow(ca->flags, &chain->certs[0], chain->der[0], chain->derLength[0]);
        if (result != QUENBY_VERIFY_OK) {
            /* the first record that verifies decides its own rules */
            chain->refusal = chain->refusal != 0 ? chain->refusal : result;
            return 0;
        }
        if (!QuenbyChainNamesAllowed(chain, ca->nameConstraints, ca->nameConstraintsLength, depth)) {
            continue;
        }
        vouched = 1;
        int32_t outside = pathOutside || (chain->now != 0 &&
                                          (chain->now < ca->notBeforeTime || chain->now > ca->notAfterTime));
        if (!outside) {
            chain->trusted = 1;
            chain->validFrom = from > ca->notBeforeTime ? from : ca->notBeforeTime;
            chain->validUntil = until < ca->notAfterTime ? until : ca->notAfterTime;
            return 1;
        }
        chain->trusted = chain->trusted != 0 ? chain->trusted : 2; /* go on looking for a path in its dates */
        if (chain->work >= QUENBY_CHAIN_WORK_MAX) {
            return 0;
        }
    }
    if (!vouched && depth > chain->missingPosition) {
        /* the farthest certificate no CA vouched for: its issuer is what a CA fetch asks for */
        chain->missing.info.ident = cert->issuer;
        chain->missing.info.keySize = cert->signatureLength;
        chain->missing.set = 1;
        chain->missingPosition = depth;
    }
    return 0;
}

/* Depth-first from node at depth (0 = the leaf), a CA issuing it standing at issuerPosition (self-issued
   intermediates do not count): a CA of the list may vouch for it, else each certificate of the message
   that may have issued it is tried in turn, never one already on the path. from and until: the window
   in which every certificate of the path is in its dates. Returns 1 to stop: a path fully in its dates
   was found, or the work budget is spent. */
static int32_t QuenbyChainSearch(QuenbyChainT* chain, int32_t node, int32_t depth, int32_t issuerPosition,
                                 int32_t pathOutside, int64_t from, int64_t until) {
    if (chain->work >= QUENBY_CHAIN_WORK_MAX) {
        return 1;
    }
    ++chain->work;
    const QuenbyCertT* cert = &chain->certs[node];
    pathOutside |= chain->outOfValidity[node];
    from = from > cert->notBeforeTime ? from : cert->notBeforeTime;
    until = until < cert->notAfterTime ? until : cert->notAfterTime;
    chain->path[depth] = node;
    if (QuenbyChainAnchor(chain, node, depth, issuerPosition, pathOutside, from, until)) {
        return 1;
    }
    if (depth >= QUENBY_CHAIN_DEPTH_MAX || chain->work >= QUENBY_CHAIN_WORK_MAX) {
        return chain->work >= QUENBY_CHAIN_WORK_MAX;
    }
    chain->onPath[node] = 1;
    int32_t stop = 0;
    /* certificates in their dates first */
    for (int32_t outside = 0; outside <= 1 && !stop; ++outside) {
        for (int32_t next = 1; next < chain->count && !stop; ++next) {
            if (chain->onPath[next] || chain->outOfValidity[next] != outside ||
                !QuenbyChainIssues(chain, node, next, issuerPosition)) {
                continue;
            }
            const QuenbyCertT* up = &chain->certs[next];
            chain->path[depth + 1] = next;
            if (up->nameConstraintsLength > 0 &&
                !QuenbyChainNamesAllowed(chain, chain->der[next] + up->nameConstraintsOffset,
                                         up->nameConstraintsLength, depth)) {
                continue;
            }
            stop =
                QuenbyChainSearch(chain, next, depth + 1, issuerPosition + (chain->selfIssued[next] ? 0 : 1),
                                  pathOutside, from, until);
        }
    }
    chain->onPath[node] = 0;
    return stop;
}

/* Parses the certificates of the message into the chain; the leaf is checked for what a server's own
   certificate must be. Returns 0, or the failure state with msg->alert set. */
static int32_t QuenbyChainRead(QuenbyCertMsgT* msg, QuenbyChainT* chain) {
    int32_t used = 0;
    for (int32_t index = 0; index < chain->count; ++index) {
        QuenbyCertT* cert = &chain->certs[used];
        const uint8_t* der = chain->der[index];
        int32_t certLength = chain->derLength[index];
        if (QuenbyParseCertificate(cert, der, certLength) != 0) {
            /* a later certificate that does not parse (an algorithm outside the table, say) is left out */
            if (index == 0) {
                return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE,
                                         QUENBY_CERTMSG_FAIL_BAD_CERT);
            }
            continue;
        }
        chain->der[used] = der;
        chain->derLength[used] = certLength;
        chain->outOfValidity[used] =
            msg->now != 0 && (msg->now < cert->notBeforeTime || msg->now > cert->notAfterTime);
        chain->selfIssued[used] = (uint8_t)QuenbyIdentEqual(&cert->subject, &cert->issuer, 1);
        chain->issuer[used] =
            (uint8_t)(cert->isCA && cert->version == 3 && (!cert->keyUsagePresent || cert->keyCertSign) &&
                      (!cert->ekuPresent || cert->ekuServerAuth) &&
                      QuenbyKeyAcceptable(cert->keyType, cert->keyCurve, cert->key, cert->keyLength));
        if (index == 0 && !QuenbyMatchCertHost(cert, der, certLength, msg->hostName)) {
            if (msg->record != NULL && !msg->record->set) {
                msg->record->info.ident = cert->subject;
                msg->record->info.keySize = cert->signatureLength;
                msg->record->set = 1;
            }
            return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_CERTIFICATE_UNKNOWN, QUENBY_CERTMSG_FAIL_HOST);
        }
        ++used;
    }
    chain->count = used;
    const QuenbyCertT* leaf = &chain->certs[0];
    /* a server's own certificate: version 3, a key the module takes, signed with a sound hash, and no
       CA (a CA certificate presented as the leaf would let a CA's key stand in for a server's) */
    if (leaf->version != 3 ||
        !QuenbyKeyAcceptable(leaf->keyType, leaf->keyCurve, leaf->key, leaf->keyLength) ||
        QuenbyCertSigWeak(leaf) || leaf->isCA || (leaf->keyUsagePresent && leaf->keyCertSign)) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
    }
    if (leaf->ekuPresent && !leaf->ekuServerAuth) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_UNSUPPORTED_CERTIFICATE,
                                 QUENBY_CERTMSG_FAIL_UNTRUSTED);
    }
    return 0;
}

static void QuenbyCacheGuard(const QuenbyCertMsgT* msg, int32_t enter) {
    if (msg->cacheCrit == NULL) {
        return;
    }
    if (enter) {
        NetLibCritEnter(*msg->cacheCrit);
    } else {
        NetLibCritLeave(*msg->cacheCrit);
    }
}

static int32_t QuenbyRecvCertificateWith(QuenbyCertMsgT* msg, QuenbyChainT* chain, const uint8_t* list,
                                         int32_t listLength) {
    int32_t failed = QuenbyChainRead(msg, chain);
    if (failed != 0) {
        return failed;
    }
    if (msg->serverCert != NULL) {
        *msg->serverCert = chain->certs[0];
    }

    /* read before anything is judged: a change made while judging leaves the verdict under the old
       count, where no later lookup finds it */
    msg->trustGeneration = QuenbyTrustGeneration();

    /* the key covers every byte of the list, the host it was checked for (the constraints on an
       IP-literal host's address depend on it) and the trust settings it was judged under; the entry
       holds the times its path is valid */
    uint8_t listHash[QUENBY_CERT_CACHE_HASH_SIZE];
    int32_t cached = 0;
    if (msg->cache != NULL) {
        const CryptoHashT* sha256 = CryptoHashGet(CRYPTO_HASH_SHA256);
        CryptoHashStateT hashState;
        uint8_t generation[8];
        for (int32_t i = 0; i < 8; ++i) {
            generation[i] = (uint8_t)(msg->trustGeneration >> (8 * i));
        }
        sha256->Init(&hashState, sha256->hashSize);
        sha256->Update(&hashState, list, listLength);
        sha256->Update(&hashState, generation, (int32_t)sizeof(generation));
        if (msg->hostName != NULL) {
            sha256->Update(&hashState, (const uint8_t*)msg->hostName,
                           NetLibStrnLen(msg->hostName, QUENBY_CERT_HOST_MAX));
        }
        sha256->Final(&hashState, listHash, QUENBY_CERT_CACHE_HASH_SIZE);
        QuenbyCacheGuard(msg, 1);
        cached = QuenbyCertCacheLookup(msg->cache, listLength, listHash, msg->tick, msg->now);
        QuenbyCacheGuard(msg, 0);
    }

    if (cached) {
        chain->trusted = chain->outOfValidity[0] ? 2 : 1;
    } else {
        if (msg->record != NULL) {
            msg->record->set = 0;
        }
        (void)QuenbyChainSearch(chain, 0, 0, 1, 0, INT64_MIN, INT64_MAX);
    }
    msg->work = chain->work;
    msg->verifyResult = chain->trusted != 0   ? QUENBY_VERIFY_OK
                        : chain->refusal != 0 ? chain->refusal
                                              : QUENBY_VERIFY_NO_CA;

    if (chain->trusted != 0) {
        if (chain->trusted != 1) {
            msg->outOfValidity = 1;
            return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_CERTIFICATE_EXPIRED, QUENBY_CERTMSG_FAIL_EXPIRED);
        }
        if (!cached && msg->cache != NULL) {
            QuenbyCacheGuard(msg, 1);
            QuenbyCertCacheStore(msg->cache, listLength, listHash, msg->tick, chain->validFrom,
                                 chain->validUntil);
            QuenbyCacheGuard(msg, 0);
        }
        return QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE;
    }
    /* a CA of the list refused to vouch: fetching another CA does not change that */
    if (chain->refusal != 0 || chain->missingPosition < 0 || msg->record == NULL) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_UNKNOWN_CA, QUENBY_CERTMSG_FAIL_UNTRUSTED);
    }
    *msg->record = chain->missing;
    /* the caller may fetch the missing CA; when it cannot, this alert and 4107 stand */
    msg->alert = QUENBY_CERT_ALERT_UNKNOWN_CA;
    return QUENBY_CERTMSG_STATE_FETCHING_CA;
}

int32_t QuenbyRecvCertificate(QuenbyCertMsgT* msg, const uint8_t* data, int32_t length) {
    if (msg == NULL) {
        return QUENBY_CERTMSG_FAIL_BAD_CERT;
    }
    msg->alert = QUENBY_CERT_ALERT_NONE;
    msg->verifyResult = QUENBY_VERIFY_NO_CA;
    msg->outOfValidity = 0;
    msg->work = 0;
    if (data == NULL || length < 0) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
    }
    int32_t at = 0;
    if (msg->tls13) {
        if (length < 1 || length - 1 < data[0]) {
            return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
        }
        at = 1 + data[0];
    }
    if (length - at < QUENBY_CERTMSG_LENGTH_BYTES) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
    }
    int32_t listLength = QuenbyRead24(data + at);
    at += QUENBY_CERTMSG_LENGTH_BYTES;
    if (listLength <= QUENBY_CERTMSG_LENGTH_BYTES) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_HANDSHAKE_FAILURE, QUENBY_CERTMSG_FAIL_NO_CERT);
    }
    if (length - at != listLength) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
    }
    const uint8_t* list = data + at;

    /* The entries are framed first; those past the first QUENBY_CHAIN_CERTS_MAX are left out of path
       building. */
    const uint8_t* ders[QUENBY_CHAIN_CERTS_MAX];
    int32_t derLengths[QUENBY_CHAIN_CERTS_MAX];
    int32_t count = 0;
    for (int32_t pos = 0; pos < listLength;) {
        if (listLength - pos < QUENBY_CERTMSG_LENGTH_BYTES) {
            return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
        }
        int32_t certLength = QuenbyRead24(list + pos);
        pos += QUENBY_CERTMSG_LENGTH_BYTES;
        if (listLength - pos < certLength) {
            return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE, QUENBY_CERTMSG_FAIL_BAD_CERT);
        }
        if (count < QUENBY_CHAIN_CERTS_MAX) {
            ders[count] = list + pos;
            derLengths[count] = certLength;
            ++count;
        }
        pos += certLength;
        if (msg->tls13) {
            if (listLength - pos < QUENBY_CERTMSG_EXT_LENGTH_BYTES) {
                return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE,
                                         QUENBY_CERTMSG_FAIL_BAD_CERT);
            }
            int32_t extLength = ((int32_t)list[pos] << 8) | list[pos + 1];
            pos += QUENBY_CERTMSG_EXT_LENGTH_BYTES;
            if (listLength - pos < extLength) {
                return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_BAD_CERTIFICATE,
                                         QUENBY_CERTMSG_FAIL_BAD_CERT);
            }
            pos += extLength;
        }
    }
    /* sized to the message: up to 64 parsed records do not belong on a thread's stack */
    uint32_t groupId;
    void* groupData;
    NetLibMemGroupQuery(&groupId, &groupData);
    int32_t size = (int32_t)sizeof(QuenbyChainT) + count * (int32_t)sizeof(QuenbyCertT);
    QuenbyChainT* chain = (QuenbyChainT*)NetLibMemAlloc(size, NETLIB_MEMTAG_TLS, groupId, groupData);
    if (chain == NULL) {
        return QuenbyCertMsgFail(msg, QUENBY_CERT_ALERT_HANDSHAKE_FAILURE, QUENBY_CERTMSG_FAIL_BAD_CERT);
    }
    NetLibMemClear(chain, (int32_t)sizeof(QuenbyChainT));
    chain->certs = (QuenbyCertT*)(chain + 1);
    chain->now = msg->now;
    chain->missingPosition = -1;
    chain->nameChecks = QUENBY_NAME_CHECKS_MAX;
    chain->hostAddressLength = QuenbyHostAddress(msg->hostName, chain->hostAddress);
    chain->count = count;
    NetLibMemCopy(chain->der, ders, count * (int32_t)sizeof(ders[0]));
    NetLibMemCopy(chain->derLength, derLengths, count * (int32_t)sizeof(derLengths[0]));
    int32_t next = QuenbyRecvCertificateWith(msg, chain, list, listLength);
    NetLibMemFree(chain, NETLIB_MEMTAG_TLS, groupId, groupData);
    return next;
}
