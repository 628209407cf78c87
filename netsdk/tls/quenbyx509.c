/* DER reading and the X.509 certificate parser (only the fields the module uses). */
#include "netsdk/tls/quenbyx509.h"

#include "netsdk/platform/netlib.h"
#include "netsdk/platform/netlibtime.h"
#include "netsdk/tls/quenbycert.h"

/* ---- DER elements ---- */

int32_t QuenbyDerRead(const uint8_t* data, int32_t pos, int32_t limit, QuenbyDerT* elem) {
    /* Positions here are absolute offsets into data and limit is exclusive, so a child element is
       read by passing its parent's value and end. The smallest element is two bytes, a tag and a
       length. On failure elem may already hold a new start and tag, so callers must not use it. */
    if (data == NULL || pos < 0 || limit - pos < 2) {
        return -1;
    }
    elem->start = pos;
    elem->tag = data[pos++];
    uint32_t first = data[pos++];
    int64_t length = 0;
    /* A first length byte below 0x80 is the length itself. Otherwise its low seven bits say how
       many big-endian length bytes follow: 30 82 01 0A gives count 2 and length 0x010A, which is
       266, with value four bytes after start. */
    if (first < 0x80) {
        length = first;
    } else {
        int32_t count = (int32_t)(first & 0x7F);
        /* A count of 0 is the indefinite form, which DER does not allow. The upper bound keeps the
           shifts below within the int64_t, and the last test keeps the length bytes themselves
           inside limit. */
        if (count < 1 || count > QUENBY_DER_LENGTH_BYTES_MAX || limit - pos < count) {
            return -1;
        }
        for (int32_t i = 0; i < count; ++i) {
            length = (length << 8) | data[pos++];
        }
    }
    /* a length of four bytes can exceed what an int32_t holds: that is a negative length */
    if (length < 0 || length > (int64_t)(limit - pos)) {
        return -1;
    }
    /* From here value <= end <= limit holds, and the narrowing casts lose nothing because length
       was checked against an int32_t difference. The other readers rely on this when they index
       data without further bounds checks. */
    elem->value = pos;
    elem->length = (int32_t)length;
    elem->end = pos + (int32_t)length;
    return 0;
}

/* Fails both on a malformed element and on a well-formed one with another tag. Callers that have
   to tell these apart, as for optional fields, use QuenbyDerRead and look at the tag themselves. */
int32_t QuenbyDerExpect(const uint8_t* data, int32_t pos, int32_t limit, uint8_t tag, QuenbyDerT* elem) {
    if (QuenbyDerRead(data, pos, limit, elem) != 0 || elem->tag != tag) {
        return -1;
    }
    return 0;
}

/* Drops the zero byte that DER puts before a positive INTEGER whose top bit is set: content 00 80
   gives the single byte 80. Just one zero is removed, and a lone 00 stays as one byte, so the
   number zero keeps length 1. The result points into data and lives only as long as that buffer. */
void QuenbyDerUnsigned(const uint8_t* data, const QuenbyDerT* elem, const uint8_t** bytes, int32_t* length) {
    const uint8_t* value = data + elem->value;
    int32_t count = elem->length;
    if (count > 1 && value[0] == 0) {
        ++value;
        --count;
    }
    *bytes = value;
    *length = count;
}

/* ---- object identifiers ---- */

typedef struct QuenbyOidRowT {
    /* The QUENBY_OID_* constant handed to callers. Several encodings may share one value, as the
       three QUENBY_OID_SHA1_RSA rows do. */
    int32_t value;
    /* Number of bytes of der in use; the zero-filled rest is not compared. */
    uint8_t length;
    /* A row with more than 11 identifier bytes needs a larger array here. */
    uint8_t der[11];
} QuenbyOidRowT;

/* Matched in order: the first row whose bytes begin the identifier wins. */
static const QuenbyOidRowT QuenbyOidTable[] = {
    {QUENBY_OID_COUNTRY, 3, {0x55, 0x04, 0x06}},
    {QUENBY_OID_CITY, 3, {0x55, 0x04, 0x07}},
    {QUENBY_OID_STATE, 3, {0x55, 0x04, 0x08}},
    {QUENBY_OID_ORGANIZATION, 3, {0x55, 0x04, 0x0A}},
    {QUENBY_OID_UNIT, 3, {0x55, 0x04, 0x0B}},
    {QUENBY_OID_COMMON_NAME, 3, {0x55, 0x04, 0x03}},
    {QUENBY_OID_SUBJECT_ALT_NAME, 3, {0x55, 0x1D, 0x11}},
    {QUENBY_OID_BASIC_CONSTRAINTS, 3, {0x55, 0x1D, 0x13}},
    {QUENBY_OID_MD5, 8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}},
    {QUENBY_OID_SHA1, 5, {0x2B, 0x0E, 0x03, 0x02, 0x1A}},
    {QUENBY_OID_SHA256, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
    {QUENBY_OID_SHA384, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
    {QUENBY_OID_SHA512, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
    {QUENBY_OID_RSA, 9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}},
    {QUENBY_OID_MD5_RSA, 9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04}},
    {QUENBY_OID_SHA1_RSA, 9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}},
    {QUENBY_OID_SHA1_RSA, 5, {0x2B, 0x0E, 0x03, 0x02, 0x1D}},
    {QUENBY_OID_SHA1_RSA, 5, {0x2B, 0x24, 0x03, 0x03, 0x01}},
    {QUENBY_OID_MGF1, 9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08}},
    {QUENBY_OID_RSASSA_PSS, 9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A}},
    {QUENBY_OID_SHA256_RSA, 9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}},
    {QUENBY_OID_SHA384_RSA, 9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C}},
    {QUENBY_OID_SHA512_RSA, 9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D}},
    {QUENBY_OID_EC_KEY, 7, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}},
    {QUENBY_OID_P256, 8, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
    {QUENBY_OID_ECDSA_SHA256, 8, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}},
    {QUENBY_OID_ECDSA_SHA384, 8, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03}},
    {QUENBY_OID_ECDSA_SHA512, 8, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04}},
    {QUENBY_OID_P384, 5, {0x2B, 0x81, 0x04, 0x00, 0x22}},
    {QUENBY_OID_P521, 5, {0x2B, 0x81, 0x04, 0x00, 0x23}},
};

/* Takes the identifier's content bytes, without tag and length. A new row must not begin with the
   bytes of an earlier row, or the earlier one would hide it. */
int32_t QuenbyOidLookup(const uint8_t* bytes, int32_t length) {
    for (size_t i = 0; i < sizeof(QuenbyOidTable) / sizeof(QuenbyOidTable[0]); ++i) {
        const QuenbyOidRowT* row = &QuenbyOidTable[i];
        /* Rows longer than the input are passed over first, so the comparison below cannot read
           beyond the identifier. An empty identifier therefore matches no row and gives
           QUENBY_OID_NONE. */
        if (length < row->length) {
            continue;
        }
        int32_t same = 1;
        for (int32_t k = 0; k < row->length && same; ++k) {
            same = bytes[k] == row->der[k];
        }
        if (same) {
            return row->value;
        }
    }
    return QUENBY_OID_NONE;
}

static int32_t QuenbyOidOf(const uint8_t* data, const QuenbyDerT* elem) {
    return QuenbyOidLookup(data + elem->value, elem->length);
}

/* Extensions the module recognises besides subjectAltName and basicConstraints: these may be
   critical; any other critical extension refuses the certificate. */
static const uint8_t QuenbyExtKeyUsage[] = {0x55, 0x1D, 0x0F};
static const uint8_t QuenbyExtExtendedKeyUsage[] = {0x55, 0x1D, 0x25};
static const uint8_t QuenbyExtSubjectKeyId[] = {0x55, 0x1D, 0x0E};
static const uint8_t QuenbyExtAuthorityKeyId[] = {0x55, 0x1D, 0x23};
/* Left out of QuenbyExtensionKnown because QuenbyReadExtensions handles it in a branch of its own,
   ahead of the test for critical extensions. */
static const uint8_t QuenbyExtNameConstraints[] = {0x55, 0x1D, 0x1E};

/* Exact comparison: the lengths must agree as well, unlike the prefix match of QuenbyOidLookup. It
   serves identifiers that have no QUENBY_OID_* value, and QuenbyExtensionRepeated uses it to
   compare two identifiers of the same certificate. */
static int32_t QuenbyOidEquals(const uint8_t* data, const QuenbyDerT* elem, const uint8_t* der,
                               int32_t length) {
    if (elem->length != length) {
        return 0;
    }
    for (int32_t i = 0; i < length; ++i) {
        if (data[elem->value + i] != der[i]) {
            return 0;
        }
    }
    return 1;
}

/* Only decides whether a critical extension may stay. Both usage extensions are caught by earlier
   branches in QuenbyReadExtensions, so in that call it is the two key identifiers that matter;
   their contents are not read. */
static int32_t QuenbyExtensionKnown(const uint8_t* data, const QuenbyDerT* oid) {
    return QuenbyOidEquals(data, oid, QuenbyExtKeyUsage, sizeof(QuenbyExtKeyUsage)) ||
           QuenbyOidEquals(data, oid, QuenbyExtExtendedKeyUsage, sizeof(QuenbyExtExtendedKeyUsage)) ||
           QuenbyOidEquals(data, oid, QuenbyExtSubjectKeyId, sizeof(QuenbyExtSubjectKeyId)) ||
           QuenbyOidEquals(data, oid, QuenbyExtAuthorityKeyId, sizeof(QuenbyExtAuthorityKeyId));
}

/* ---- names ---- */

#define QUENBY_NAME_DEPTH_MAX (8)
/* Placed between organisational units when a name has several, since they share one field. */
#define QUENBY_UNIT_SEPARATOR ", "

/* Maps an attribute to its buffer inside ident and reports the buffer's full size, terminator
   included. An attribute without a field gives null and size 0, which makes QuenbyIdentStore drop
   the string. */
static char* QuenbyIdentField(QuenbyIdentT* ident, int32_t oid, int32_t* size) {
    switch (oid) {
    case QUENBY_OID_COUNTRY:
        *size = (int32_t)sizeof(ident->country);
        return ident->country;
    case QUENBY_OID_STATE:
        *size = (int32_t)sizeof(ident->state);
        return ident->state;
    case QUENBY_OID_CITY:
        *size = (int32_t)sizeof(ident->city);
        return ident->city;
    case QUENBY_OID_ORGANIZATION:
        *size = (int32_t)sizeof(ident->org);
        return ident->org;
    case QUENBY_OID_UNIT:
        *size = (int32_t)sizeof(ident->unit);
        return ident->unit;
    case QUENBY_OID_COMMON_NAME:
        *size = (int32_t)sizeof(ident->common);
        return ident->common;
    default:
        *size = 0;
        return NULL;
    }
}

static void QuenbyIdentStore(QuenbyIdentT* ident, int32_t oid, const uint8_t* value, int32_t length) {
    int32_t size = 0;
    char* field = QuenbyIdentField(ident, oid, &size);
    if (field == NULL) {
        return;
    }
    /* The whole value is scanned before anything is written, so a zero byte near the end cannot
       leave a partial name behind. A refused value also wipes what an earlier attribute of the
       same kind had stored, except for the unit field, which keeps the units gathered so far. */
    for (int32_t i = 0; i < length; ++i) {
        if (value[i] == 0) {
            /* kept as text it would read as its part before the zero: "good.test\0.evil.test" */
            if (oid != QUENBY_OID_UNIT) {
                field[0] = '\0';
            }
            return;
        }
    }
    int32_t used = 0;
    /* Units accumulate: "Sales" followed by "West" becomes "Sales, West". Every other field starts
       again from empty, so when an attribute is repeated the last value stays. */
    if (oid == QUENBY_OID_UNIT && field[0] != '\0') {
        used = NetLibStrnzcat(field, QUENBY_UNIT_SEPARATOR, size);
    } else {
        field[0] = '\0';
    }
    /* Stops one byte short of the field size to leave room for the terminator. A longer value is
       cut without an error, so a stored name may be just the beginning of the encoded one. */
    for (int32_t i = 0; i < length && used < size - 1; ++i) {
        field[used++] = (char)value[i];
    }
    field[used] = '\0';
}

/* Every SEQUENCE and SET is entered; an attribute identifier chooses the field the next string fills. */
static int32_t QuenbyReadName(const uint8_t* data, int32_t pos, int32_t limit, QuenbyIdentT* ident,
                              int32_t* oid, int32_t depth) {
    /* Bounds the recursion, whose depth is otherwise set by the input. The content of the name
       itself is depth 0, a relative name's SET content is depth 1 and the attribute's SEQUENCE
       content is depth 2, so ordinary names stay well below 8. */
    if (depth > QUENBY_NAME_DEPTH_MAX) {
        return -1;
    }
    while (pos < limit) {
        QuenbyDerT elem;
        if (QuenbyDerRead(data, pos, limit, &elem) != 0) {
            return -1;
        }
        switch (elem.tag) {
        case QUENBY_ASN_SEQUENCE:
        case QUENBY_ASN_SET:
            /* The same oid pointer goes down and comes back up, so a pending attribute identifier
               survives a change of nesting level. The walk does not insist on the exact Name
               structure. */
            if (QuenbyReadName(data, elem.value, elem.end, ident, oid, depth + 1) != 0) {
                return -1;
            }
            break;
        case QUENBY_ASN_OID:
            *oid = QuenbyOidOf(data, &elem);
            break;
        case QUENBY_ASN_PRINTABLE_STRING:
        case QUENBY_ASN_T61_STRING:
        case QUENBY_ASN_UTF8_STRING:
            /* The identifier is used up by the string that follows it. Without the reset, a second
               string with no identifier of its own would overwrite or extend the same field. */
            QuenbyIdentStore(ident, *oid, data + elem.value, elem.length);
            *oid = QUENBY_OID_NONE;
            break;
        default:
            *oid = QUENBY_OID_NONE;
            break;
        }
        pos = elem.end;
    }
    return 0;
}

/* Clearing first makes an attribute that is absent from the name read as an empty string. The
   name's own header is skipped: reading starts at its content with no attribute pending. */
static int32_t QuenbyReadNameElement(const uint8_t* data, const QuenbyDerT* name, QuenbyIdentT* ident) {
    int32_t oid = QUENBY_OID_NONE;
    NetLibMemClear(ident, (int32_t)sizeof(*ident));
    return QuenbyReadName(data, name->value, name->end, ident, &oid, 0);
}

/* ---- validity ---- */

static int32_t QuenbyReadTime(const uint8_t* data, const QuenbyDerT* elem, char* text, int64_t* seconds) {
    /* Picks the parse form from the tag, because the two time types differ in how many digits the
       year has. Any other tag is refused, and the caller turns that into its own error code for
       the start or the end date. */
    int32_t form;
    if (elem->tag == QUENBY_ASN_UTC_TIME) {
        form = NETLIB_TIMEPARSE_UTCTIME;
    } else if (elem->tag == QUENBY_ASN_GENERALIZED_TIME) {
        form = NETLIB_TIMEPARSE_GENTIME;
    } else {
        return -1;
    }
    /* text must have room for QUENBY_CERT_DATE_SIZE bytes. Longer content is cut to leave a place
       for the terminator, which the DER string lacks and the text parser needs. */
    int32_t count = elem->length < QUENBY_CERT_DATE_SIZE - 1 ? elem->length : QUENBY_CERT_DATE_SIZE - 1;
    NetLibMemCopy(text, data + elem->value, count);
    text[count] = '\0';
    *seconds = NetLibTimeStrParseType(text, form);
    return 0;
}

/* ---- algorithms ---- */

static int32_t QuenbySigHashOf(int32_t sigAlg) {
    /* Names the hash implied by a combined signature identifier, whichever key type signs.
       RSASSA-PSS is not listed since its hash comes from the parameters (see QuenbyReadPssParams).
       QUENBY_OID_NONE makes QuenbyParseCertificate refuse the certificate. */
    switch (sigAlg) {
    case QUENBY_OID_MD5_RSA:
        return QUENBY_OID_MD5;
    case QUENBY_OID_SHA1_RSA:
        return QUENBY_OID_SHA1;
    case QUENBY_OID_SHA256_RSA:
    case QUENBY_OID_ECDSA_SHA256:
        return QUENBY_OID_SHA256;
    case QUENBY_OID_SHA384_RSA:
    case QUENBY_OID_ECDSA_SHA384:
        return QUENBY_OID_SHA384;
    case QUENBY_OID_SHA512_RSA:
        return QUENBY_OID_SHA512;
    default:
        return QUENBY_OID_NONE;
    }
}

static CryptoHashTypeE QuenbyHashIdOf(int32_t hashOid) {
    /* Translates from this parser's identifier numbers to those of the crypto library.
       CRYPTO_HASH_NONE means that the value is not a digest, and QuenbyReadPssParams uses it to
       reject parameters naming something else. */
    switch (hashOid) {
    case QUENBY_OID_MD5:
        return CRYPTO_HASH_MD5;
    case QUENBY_OID_SHA1:
        return CRYPTO_HASH_SHA1;
    case QUENBY_OID_SHA256:
        return CRYPTO_HASH_SHA256;
    case QUENBY_OID_SHA384:
        return CRYPTO_HASH_SHA384;
    case QUENBY_OID_SHA512:
        return CRYPTO_HASH_SHA512;
    default:
        return CRYPTO_HASH_NONE;
    }
}

/* The hash OID of an AlgorithmIdentifier SEQUENCE. */
static int32_t QuenbyReadHashAlg(const uint8_t* data, const QuenbyDerT* seq) {
    /* Works on an element that has already been read, so the tag is tested here. Failure and an
       unknown algorithm both give QUENBY_OID_NONE; parameters after the identifier are ignored. */
    QuenbyDerT oid;
    if (seq->tag != QUENBY_ASN_SEQUENCE ||
        QuenbyDerExpect(data, seq->value, seq->end, QUENBY_ASN_OID, &oid) != 0) {
        return QUENBY_OID_NONE;
    }
    return QuenbyOidOf(data, &oid);
}

/* The standard's default salt length, equal to the size of a SHA-1 digest, which is the default
   hash. */
#define QUENBY_PSS_DEFAULT_SALT (20)

/* RSASSA-PSS parameters: [0] hash, [1] MGF1 with its hash, [2] salt length. */
static int32_t QuenbyReadPssParams(const uint8_t* data, int32_t pos, int32_t limit, QuenbyCertT* cert) {
    /* Each parameter is optional, so the defaults go in first and a field that is present replaces
       its own. Empty parameters and an ASN.1 NULL leave them all standing: SHA-1, MGF1 with SHA-1
       and 20 salt bytes. */
    cert->sigHash = QUENBY_OID_SHA1;
    cert->pssMgfHash = QUENBY_OID_SHA1;
    cert->pssSaltLen = QUENBY_PSS_DEFAULT_SALT;
    QuenbyDerT params;
    if (pos >= limit) {
        return 0;
    }
    if (QuenbyDerRead(data, pos, limit, &params) != 0) {
        return -1;
    }
    if (params.tag == QUENBY_ASN_NULL) {
        return 0;
    }
    if (params.tag != QUENBY_ASN_SEQUENCE) {
        return -1;
    }
    for (int32_t at = params.value; at < params.end;) {
        QuenbyDerT field, inner;
        /* The context tags are explicit: each wraps a complete element of its own, so two headers
           are read before the tag decides how inner is understood. */
        if (QuenbyDerRead(data, at, params.end, &field) != 0 ||
            QuenbyDerRead(data, field.value, field.end, &inner) != 0) {
            return -1;
        }
        if (field.tag == QUENBY_ASN_CONTEXT_0) {
            cert->sigHash = QuenbyReadHashAlg(data, &inner);
        } else if (field.tag == QUENBY_ASN_CONTEXT_1) {
            QuenbyDerT oid, hash;
            /* MGF1 is the one mask function accepted. Its hash AlgorithmIdentifier must follow the
               identifier directly and may differ from the message hash, which is why it has a
               field of its own. */
            if (inner.tag != QUENBY_ASN_SEQUENCE ||
                QuenbyDerExpect(data, inner.value, inner.end, QUENBY_ASN_OID, &oid) != 0 ||
                QuenbyOidOf(data, &oid) != QUENBY_OID_MGF1 ||
                QuenbyDerRead(data, oid.end, inner.end, &hash) != 0) {
                return -1;
            }
            cert->pssMgfHash = QuenbyReadHashAlg(data, &hash);
        } else if (field.tag == QUENBY_ASN_CONTEXT_2) {
            /* The salt length has to fit one content byte: 02 01 20 gives 32. */
            if (inner.tag != QUENBY_ASN_INTEGER || inner.length != 1) {
                return -1;
            }
            cert->pssSaltLen = data[inner.value];
        }
        at = field.end;
    }
    /* Checked once after the loop, because QuenbyReadHashAlg reports an unknown or malformed hash
       only as QUENBY_OID_NONE. The test covers both hashes, whatever order the fields came in. */
    if (QuenbyHashIdOf(cert->sigHash) == CRYPTO_HASH_NONE ||
        QuenbyHashIdOf(cert->pssMgfHash) == CRYPTO_HASH_NONE) {
        return -1;
    }
    return 0;
}

/* ---- extensions ---- */

#define QUENBY_PATHLEN_BYTES_MAX (4)

static int32_t QuenbyReadBasicConstraints(const uint8_t* data, const QuenbyDerT* value, QuenbyCertT* cert) {
    QuenbyDerT seq, item;
    if (QuenbyDerExpect(data, value->value, value->end, QUENBY_ASN_SEQUENCE, &seq) != 0) {
        return -1;
    }
    int32_t at = seq.value;
    /* The CA flag defaults to false and may be left out, so an empty SEQUENCE is valid and leaves
       isCA at 0. If the first element is something other than a BOOLEAN, at stays in front of it
       for the path length step. */
    if (at < seq.end && QuenbyDerRead(data, at, seq.end, &item) == 0 && item.tag == QUENBY_ASN_BOOLEAN) {
        if (item.length != 1) {
            return -1;
        }
        cert->isCA = data[item.value] != 0;
        at = item.end;
    } else if (at < seq.end && QuenbyDerRead(data, at, seq.end, &item) != 0) {
        return -1;
    }
    /* A path length has a meaning just for a CA, so whatever follows in the certificate of a
       non-CA is not looked at. */
    if (cert->isCA && at < seq.end) {
        if (QuenbyDerExpect(data, at, seq.end, QUENBY_ASN_INTEGER, &item) != 0 || item.length < 1) {
            return -1;
        }
        if ((data[item.value] & 0x80) != 0) {
            return -1; /* negative path length */
        }
        /* With the sign bit already excluded, four bytes reach at most 0x7FFFFFFF. A longer number
           leaves pathLimit at the 0 set when the certificate was cleared, which again stands for
           no limit. */
        if (item.length <= QUENBY_PATHLEN_BYTES_MAX) {
            int64_t limit = 0;
            for (int32_t i = 0; i < item.length; ++i) {
                limit = (limit << 8) | data[item.value + i];
            }
            /* kept plus one; a limit too large to count is no limit */
            cert->pathLimit = limit < INT32_MAX ? (int32_t)limit + 1 : 0;
        }
    }
    return 0;
}

/* extendedKeyUsage: a non-empty SEQUENCE of purposes; serverAuth or anyExtendedKeyUsage lets the
   certificate take part in a server's chain. */
static const uint8_t QuenbyEkuServerAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
static const uint8_t QuenbyEkuAny[] = {0x55, 0x1D, 0x25, 0x00};

static int32_t QuenbyReadExtendedKeyUsage(const uint8_t* data, const QuenbyDerT* value, QuenbyCertT* cert) {
    QuenbyDerT seq, purpose;
    /* The SEQUENCE must fill the extension value exactly, so trailing bytes are refused along with
       an empty list. */
    if (QuenbyDerExpect(data, value->value, value->end, QUENBY_ASN_SEQUENCE, &seq) != 0 ||
        seq.end != value->end || seq.length == 0) {
        return -1;
    }
    /* Presence is recorded apart from the result, so that a certificate without the extension can
       be told from one whose purposes do not include servers. */
    cert->ekuPresent = 1;
    for (int32_t at = seq.value; at < seq.end; at = purpose.end) {
        if (QuenbyDerExpect(data, at, seq.end, QUENBY_ASN_OID, &purpose) != 0 || purpose.length == 0) {
            return -1;
        }
        /* A match does not end the loop: the remaining purposes still have to be well formed for
           the certificate to be accepted. */
        if (QuenbyOidEquals(data, &purpose, QuenbyEkuServerAuth, sizeof(QuenbyEkuServerAuth)) ||
            QuenbyOidEquals(data, &purpose, QuenbyEkuAny, sizeof(QuenbyEkuAny))) {
            cert->ekuServerAuth = 1;
        }
    }
    return 0;
}

/* keyUsage: a BIT STRING; bit 5 is keyCertSign. */
#define QUENBY_KEY_USAGE_CERT_SIGN (0x04)

static int32_t QuenbyReadKeyUsage(const uint8_t* data, const QuenbyDerT* value, QuenbyCertT* cert) {
    QuenbyDerT bits;
    /* The first content byte of a BIT STRING counts the unused bits at its end, so it must exist
       and be at most 7. */
    if (QuenbyDerExpect(data, value->value, value->end, QUENBY_ASN_BIT_STRING, &bits) != 0 ||
        bits.end != value->end || bits.length < 1 || data[bits.value] > 7) {
        return -1;
    }
    cert->keyUsagePresent = 1;
    /* Bits are numbered from the top, so bit 5 is 0x80 >> 5 = 0x04. Content 01 06 has one unused
       bit and flag byte 06, and 06 & 04 is set, so keyCertSign becomes 1. Content with no flag
       byte gives 0. */
    cert->keyCertSign = bits.length >= 2 && (data[bits.value + 1] & QUENBY_KEY_USAGE_CERT_SIGN) != 0;
    return 0;
}

/* GeneralName kinds inside name constraints (context tags). */
#define QUENBY_GN_IP_ADDRESS (0x87)
#define QUENBY_GN_DIRECTORY_NAME (0xA4)
#define QUENBY_NC_PERMITTED (0xA0)
#define QUENBY_NC_EXCLUDED (0xA1)
/* An address followed by a mask of equal size: 4 + 4 bytes here, 16 + 16 for IPv6 below. */
#define QUENBY_NC_IPV4_SIZE (8)
#define QUENBY_NC_IPV6_SIZE (32)

/* nameConstraints: SEQUENCE { [0] permitted, [1] excluded }, each a SEQUENCE OF GeneralSubtree whose
   base is a GeneralName. Checked whole here so that the path builder reads it without doubt. */
static int32_t QuenbyReadNameConstraints(const uint8_t* data, const QuenbyDerT* value, QuenbyCertT* cert) {
    QuenbyDerT seq, list, subtree, base;
    if (QuenbyDerExpect(data, value->value, value->end, QUENBY_ASN_SEQUENCE, &seq) != 0 ||
        seq.end != value->end || seq.length == 0) {
        return -1;
    }
    /* The increment uses list.end, which is valid only because a failed read returns before the
       loop can step. The inner loop depends on subtree in the same way. */
    for (int32_t at = seq.value; at < seq.end; at = list.end) {
        if (QuenbyDerRead(data, at, seq.end, &list) != 0 ||
            (list.tag != QUENBY_NC_PERMITTED && list.tag != QUENBY_NC_EXCLUDED)) {
            return -1;
        }
        for (int32_t item = list.value; item < list.end; item = subtree.end) {
            if (QuenbyDerExpect(data, item, list.end, QUENBY_ASN_SEQUENCE, &subtree) != 0 ||
                QuenbyDerRead(data, subtree.value, subtree.end, &base) != 0) {
                return -1;
            }
            if (base.tag == QUENBY_GN_IP_ADDRESS && base.length != QUENBY_NC_IPV4_SIZE &&
                base.length != QUENBY_NC_IPV6_SIZE) {
                return -1;
            }
            /* A directory name is wrapped explicitly, so the Name SEQUENCE inside is checked too.
               Reading into base while passing its own offsets works because they are handed over
               by value before base is overwritten. */
            if (base.tag == QUENBY_GN_DIRECTORY_NAME &&
                QuenbyDerExpect(data, base.value, base.end, QUENBY_ASN_SEQUENCE, &base) != 0) {
                return -1;
            }
        }
    }
    /* Stored with the SEQUENCE header, unlike subjectAltOffset, which points at the content of its
       OCTET STRING. Both are offsets into the caller's DER, so that buffer is needed again to read
       them. */
    cert->nameConstraintsOffset = seq.start;
    cert->nameConstraintsLength = seq.end - seq.start;
    return 0;
}

/* 1 when an earlier extension of the list has the same identifier. */
static int32_t QuenbyExtensionRepeated(const uint8_t* data, const QuenbyDerT* seen, int32_t count,
                                       const QuenbyDerT* oid) {
    /* Compares raw identifier bytes rather than QUENBY_OID_* values, so repeats of extensions that
       the module does not know are found as well. */
    for (int32_t i = 0; i < count; ++i) {
        if (QuenbyOidEquals(data, &seen[i], data + oid->value, oid->length)) {
            return 1;
        }
    }
    return 0;
}

/* Returns 0 or the parse code to report, which keeps an unsupported critical extension
   (QUENBY_CERTPARSE_CRITICAL) apart from a malformed list (QUENBY_CERTPARSE_EXTENSIONS). */
static int32_t QuenbyReadExtensions(const uint8_t* data, const QuenbyDerT* wrapper, QuenbyCertT* cert) {
    QuenbyDerT list;
    QuenbyDerT seen[QUENBY_CERT_EXTENSIONS_MAX];
    int32_t seenCount = 0;
    if (QuenbyDerExpect(data, wrapper->value, wrapper->end, QUENBY_ASN_SEQUENCE, &list) != 0) {
        return QUENBY_CERTPARSE_EXTENSIONS;
    }
    for (int32_t at = list.value; at < list.end;) {
        QuenbyDerT ext, oid, item;
        if (QuenbyDerExpect(data, at, list.end, QUENBY_ASN_SEQUENCE, &ext) != 0 ||
            QuenbyDerExpect(data, ext.value, ext.end, QUENBY_ASN_OID, &oid) != 0 ||
            QuenbyDerRead(data, oid.end, ext.end, &item) != 0) {
            return QUENBY_CERTPARSE_EXTENSIONS;
        }
        /* the same extension twice would let two readers see two different certificates */
        if (seenCount >= QUENBY_CERT_EXTENSIONS_MAX || QuenbyExtensionRepeated(data, seen, seenCount, &oid)) {
            return QUENBY_CERTPARSE_EXTENSIONS;
        }
        seen[seenCount++] = oid;
        int32_t critical = 0;
        /* DER leaves out a value equal to its default, so a critical flag written as false is
           itself an encoding error. It is remembered separately to let basicConstraints refuse
           that form while accepting a missing flag. */
        int32_t criticalEncoded = 0;
        if (item.tag == QUENBY_ASN_BOOLEAN) {
            if (item.length != 1) {
                return QUENBY_CERTPARSE_EXTENSIONS;
            }
            criticalEncoded = 1;
            critical = data[item.value] != 0;
            /* Steps over the flag, so item is the extension value from here on, whether or not a
               flag was present. */
            if (QuenbyDerRead(data, item.end, ext.end, &item) != 0) {
                return QUENBY_CERTPARSE_EXTENSIONS;
            }
        }
        if (item.tag != QUENBY_ASN_OCTET_STRING) {
            return QUENBY_CERTPARSE_EXTENSIONS;
        }
        int32_t which = QuenbyOidOf(data, &oid);
        if (which == QUENBY_OID_SUBJECT_ALT_NAME) {
            /* Only the location is kept; the alternative names are not decoded here. A length of 0
               also stands for a certificate without this extension. */
            cert->subjectAltOffset = item.value;
            cert->subjectAltLength = item.length;
        } else if (which == QUENBY_OID_BASIC_CONSTRAINTS) {
            if ((criticalEncoded && !critical) || QuenbyReadBasicConstraints(data, &item, cert) != 0) {
                return QUENBY_CERTPARSE_EXTENSIONS;
            }
        } else if (QuenbyOidEquals(data, &oid, QuenbyExtExtendedKeyUsage,
                                   sizeof(QuenbyExtExtendedKeyUsage))) {
            if (QuenbyReadExtendedKeyUsage(data, &item, cert) != 0) {
                return QUENBY_CERTPARSE_EXTENSIONS;
            }
        } else if (QuenbyOidEquals(data, &oid, QuenbyExtKeyUsage, sizeof(QuenbyExtKeyUsage))) {
            if (QuenbyReadKeyUsage(data, &item, cert) != 0) {
                return QUENBY_CERTPARSE_EXTENSIONS;
            }
        } else if (QuenbyOidEquals(data, &oid, QuenbyExtNameConstraints, sizeof(QuenbyExtNameConstraints))) {
            if (QuenbyReadNameConstraints(data, &item, cert) != 0) {
                return QUENBY_CERTPARSE_EXTENSIONS;
            }
        } else if (critical && !QuenbyExtensionKnown(data, &oid)) {
            /* RFC 5280: a critical extension that is not understood refuses the certificate */
            return QUENBY_CERTPARSE_CRITICAL;
        }
        /* Moves on by the extension's own end, not by the end of its value. An unknown extension
           that is not critical arrives here with nothing stored except its identifier in seen. */
        at = ext.end;
    }
    return 0;
}

/* ---- the certificate ---- */

int32_t QuenbyParseCertificate(QuenbyCertT* cert, const uint8_t* data, int32_t length) {
    /* The fields are read in their encoded order, with at standing where the next one must begin.
       The first failure returns the code of its step and leaves cert partly filled, so the
       contents count only when the result is 0. */
    QuenbyDerT outer, tbs, elem, alg, oid;
    if (cert == NULL) {
        return QUENBY_CERTPARSE_OUTER;
    }
    /* Clearing comes before the input checks. The extension readers depend on it: they write only
       what they find, and zero means absent for flags, lengths and pathLimit. */
    NetLibMemClear(cert, (int32_t)sizeof(*cert));
    if (data == NULL || length <= 0 || QuenbyDerExpect(data, 0, length, QUENBY_ASN_SEQUENCE, &outer) != 0) {
        return QUENBY_CERTPARSE_OUTER;
    }
    if (QuenbyDerExpect(data, outer.value, outer.end, QUENBY_ASN_SEQUENCE, &tbs) != 0) {
        return QUENBY_CERTPARSE_TBS;
    }
    int32_t at = tbs.value;
    if (QuenbyDerRead(data, at, tbs.end, &elem) != 0) {
        return QUENBY_CERTPARSE_VERSION;
    }
    /* Version 1 certificates omit the version field, so a leading INTEGER is already the serial
       number. at is not moved in that case, and the same element is read again below. */
    cert->version = 1;
    if (elem.tag != QUENBY_ASN_INTEGER) {
        /* explicit version: [0] { INTEGER 0 | 1 | 2 } */
        QuenbyDerT number;
        if (elem.tag != QUENBY_ASN_CONTEXT_0 ||
            QuenbyDerExpect(data, elem.value, elem.end, QUENBY_ASN_INTEGER, &number) != 0 ||
            number.length != 1 || data[number.value] > 2) {
            return QUENBY_CERTPARSE_VERSION;
        }
        /* The encoded number is one less than the version: 2 means version 3. */
        cert->version = data[number.value] + 1;
        at = elem.end;
    }
    /* The serial is kept as its raw content bytes, including a leading zero if there is one. The
       size test protects the fixed array that the copy below fills. */
    if (QuenbyDerExpect(data, at, tbs.end, QUENBY_ASN_INTEGER, &elem) != 0 ||
        elem.length > QUENBY_CERT_SERIAL_MAX) {
        return QUENBY_CERTPARSE_SERIAL;
    }
    NetLibMemCopy(cert->serial, data + elem.value, elem.length);
    cert->serialLength = elem.length;
    at = elem.end;

    if (QuenbyDerExpect(data, at, tbs.end, QUENBY_ASN_SEQUENCE, &alg) != 0) {
        return QUENBY_CERTPARSE_TBS_ALG;
    }
    if (QuenbyDerExpect(data, alg.value, alg.end, QUENBY_ASN_OID, &oid) != 0) {
        return QUENBY_CERTPARSE_TBS_ALG_OID;
    }
    if (QuenbyOidOf(data, &oid) == QUENBY_OID_NONE) {
        return QUENBY_CERTPARSE_TBS_ALG_UNKNOWN;
    }
    at = alg.end;

    if (QuenbyDerExpect(data, at, tbs.end, QUENBY_ASN_SEQUENCE, &elem) != 0 ||
        QuenbyReadNameElement(data, &elem, &cert->issuer) != 0) {
        return QUENBY_CERTPARSE_ISSUER;
    }
    at = elem.end;

    QuenbyDerT validity, when;
    if (QuenbyDerExpect(data, at, tbs.end, QUENBY_ASN_SEQUENCE, &validity) != 0) {
        return QUENBY_CERTPARSE_VALIDITY;
    }
    if (QuenbyDerRead(data, validity.value, validity.end, &when) != 0 ||
        QuenbyReadTime(data, &when, cert->notBefore, &cert->notBeforeTime) != 0) {
        return QUENBY_CERTPARSE_NOT_BEFORE;
    }
    /* when supplies the starting offset and receives the result. That works because when.end is
       passed by value before the call changes the structure. */
    if (QuenbyDerRead(data, when.end, validity.end, &when) != 0 ||
        QuenbyReadTime(data, &when, cert->notAfter, &cert->notAfterTime) != 0) {
        return QUENBY_CERTPARSE_NOT_AFTER;
    }
    at = validity.end;

    if (QuenbyDerExpect(data, at, tbs.end, QUENBY_ASN_SEQUENCE, &elem) != 0 ||
        QuenbyReadNameElement(data, &elem, &cert->subject) != 0) {
        return QUENBY_CERTPARSE_SUBJECT;
    }
    /* The subject is kept twice: as decoded text, which may be cut short, and as the exact range
       of its encoding with header, which loses nothing. */
    cert->subjectOffset = elem.start;
    cert->subjectLength = elem.end - elem.start;
    at = elem.end;

    QuenbyDerT spki, keyAlg, keyBits;
    if (QuenbyDerExpect(data, at, tbs.end, QUENBY_ASN_SEQUENCE, &spki) != 0) {
        return QUENBY_CERTPARSE_SPKI;
    }
    if (QuenbyDerExpect(data, spki.value, spki.end, QUENBY_ASN_SEQUENCE, &keyAlg) != 0) {
        return QUENBY_CERTPARSE_SPKI_ALG;
    }
    if (QuenbyDerExpect(data, keyAlg.value, keyAlg.end, QUENBY_ASN_OID, &oid) != 0) {
        return QUENBY_CERTPARSE_KEY_OID;
    }
    /* The lookup result is compared directly with the QUENBY_KEYTYPE_* constants, so these must
       have the same values as the matching QUENBY_OID_* ones. An unsupported type is not refused
       until the key is copied further down, after the signature has been read. */
    cert->keyType = QuenbyOidOf(data, &oid);
    if (cert->keyType == QUENBY_KEYTYPE_EC) {
        QuenbyDerT curve;
        /* For EC keys the algorithm parameters must name a curve by identifier. One that is
           missing from the table is recorded as QUENBY_OID_NONE and is no parse error. */
        if (QuenbyDerExpect(data, oid.end, keyAlg.end, QUENBY_ASN_OID, &curve) != 0) {
            return QUENBY_CERTPARSE_KEY_OID;
        }
        cert->keyCurve = QuenbyOidOf(data, &curve);
    }
    /* The length test guarantees the leading unused-bits byte, which is skipped with value + 1
       when the key is read below. keyBits is only located here; its use depends on keyType. */
    if (QuenbyDerExpect(data, keyAlg.end, spki.end, QUENBY_ASN_BIT_STRING, &keyBits) != 0 ||
        keyBits.length < 1) {
        return QUENBY_CERTPARSE_KEY_BITS;
    }
    at = spki.end;

    cert->subjectAltOffset = 0;
    cert->subjectAltLength = 0;
    int32_t extensionsRead = 0;
    while (at < tbs.end) {
        if (QuenbyDerRead(data, at, tbs.end, &elem) != 0) {
            return QUENBY_CERTPARSE_EXTENSIONS;
        }
        if (elem.tag == QUENBY_ASN_CONTEXT_3) {
            if (extensionsRead) {
                return QUENBY_CERTPARSE_EXTENSIONS; /* a second list would repeat extensions unseen */
            }
            extensionsRead = 1;
            int32_t rc = QuenbyReadExtensions(data, &elem, cert);
            if (rc != 0) {
                return rc;
            }
        }
        at = elem.end; /* issuer and subject unique identifiers are passed over */
    }

    QuenbyDerT sigAlg, sigBits;
    /* The signature algorithm and the signature follow the signed part as its siblings, so reading
       resumes at tbs.end with outer.end as the limit. */
    if (QuenbyDerExpect(data, tbs.end, outer.end, QUENBY_ASN_SEQUENCE, &sigAlg) != 0) {
        return QUENBY_CERTPARSE_SIG_ALG;
    }
    if (QuenbyDerExpect(data, sigAlg.value, sigAlg.end, QUENBY_ASN_OID, &oid) != 0) {
        return QUENBY_CERTPARSE_SIG_ALG_OID;
    }
    cert->sigAlg = QuenbyOidOf(data, &oid);
    if (cert->sigAlg == QUENBY_OID_RSASSA_PSS) {
        /* The parameter range runs from the end of the identifier to the end of the SEQUENCE and
           may be empty, which selects the defaults. */
        if (QuenbyReadPssParams(data, oid.end, sigAlg.end, cert) != 0) {
            return QUENBY_CERTPARSE_SIG_ALG_OID;
        }
    } else {
        cert->sigHash = QuenbySigHashOf(cert->sigAlg);
        if (cert->sigHash == QUENBY_OID_NONE) {
            return QUENBY_CERTPARSE_SIG_ALG_OID;
        }
    }

    /* Affects nothing but the error code for a bad signature field. */
    int32_t ecdsa = cert->sigAlg == QUENBY_OID_ECDSA_SHA256 || cert->sigAlg == QUENBY_OID_ECDSA_SHA384;
    if (QuenbyDerExpect(data, sigAlg.end, outer.end, QUENBY_ASN_BIT_STRING, &sigBits) != 0 ||
        sigBits.length < 1) {
        return ecdsa ? QUENBY_CERTPARSE_SIG_ECDSA : QUENBY_CERTPARSE_SIG;
    }
    /* The unused-bits byte is not part of the signature: 257 content bytes hold the 256-byte
       signature of a 2,048-bit RSA key. */
    int32_t sigLength = sigBits.length - 1;
    if (sigLength > QUENBY_CERT_SIGNATURE_MAX) {
        return ecdsa ? QUENBY_CERTPARSE_SIG_ECDSA : QUENBY_CERTPARSE_SIG;
    }
    NetLibMemCopy(cert->signature, data + sigBits.value + 1, sigLength);
    cert->signatureLength = sigLength;

    if (cert->keyType == QUENBY_KEYTYPE_RSA || cert->keyType == QUENBY_KEYTYPE_RSASSA_PSS) {
        QuenbyDerT keySeq, modulus, exponent;
        const uint8_t* bytes;
        int32_t count;
        /* An RSA key is itself DER inside the BIT STRING: a SEQUENCE of modulus and exponent. Both
           are stored without the sign byte, so keyLength is the modulus size in bytes, such as 256
           for 2,048 bits. */
        if (QuenbyDerExpect(data, keyBits.value + 1, keyBits.end, QUENBY_ASN_SEQUENCE, &keySeq) != 0) {
            return QUENBY_CERTPARSE_RSA_KEY;
        }
        if (QuenbyDerExpect(data, keySeq.value, keySeq.end, QUENBY_ASN_INTEGER, &modulus) != 0 ||
            modulus.length < 1) {
            return QUENBY_CERTPARSE_RSA_MODULUS;
        }
        QuenbyDerUnsigned(data, &modulus, &bytes, &count);
        /* The limit applies after the sign byte is removed, so a modulus of exactly
           QUENBY_CERT_KEY_MAX bytes still fits although its INTEGER is one byte longer. */
        if (count > QUENBY_CERT_KEY_MAX) {
            return QUENBY_CERTPARSE_RSA_MODULUS;
        }
        NetLibMemCopy(cert->key, bytes, count);
        cert->keyLength = count;
        if (QuenbyDerExpect(data, modulus.end, keySeq.end, QUENBY_ASN_INTEGER, &exponent) != 0 ||
            exponent.length < 1) {
            return QUENBY_CERTPARSE_RSA_EXPONENT;
        }
        QuenbyDerUnsigned(data, &exponent, &bytes, &count);
        if (count > QUENBY_CERT_EXPONENT_MAX) {
            return QUENBY_CERTPARSE_RSA_EXPONENT;
        }
        NetLibMemCopy(cert->exponent, bytes, count);
        cert->exponentLength = count;
    } else if (cert->keyType == QUENBY_KEYTYPE_EC) {
        /* An EC key is the encoded point itself with no DER around it. An uncompressed P-256 point
           has 65 bytes, from 66 bytes of BIT STRING content. */
        int32_t count = keyBits.length - 1;
        if (count > QUENBY_CERT_KEY_MAX) {
            return QUENBY_CERTPARSE_KEY_TYPE;
        }
        NetLibMemCopy(cert->key, data + keyBits.value + 1, count);
        cert->keyLength = count;
    } else {
        return QUENBY_CERTPARSE_KEY_TYPE;
    }

    cert->hashId = QuenbyHashIdOf(cert->sigHash);
    const CryptoHashT* hash = CryptoHashGet(cert->hashId);
    /* Reached when the crypto library offers no implementation for a hash that the parser itself
       recognises. */
    if (hash == NULL) {
        return QUENBY_CERTPARSE_HASH;
    }
    CryptoHashStateT state;
    hash->Init(&state, hash->hashSize);
    /* The signature covers the complete encoding of the signed part, so hashing starts at
       tbs.start with its tag and length, not at tbs.value. The digest is stored so that the
       signature can be checked later without hashing the certificate again. */
    hash->Update(&state, data + tbs.start, tbs.end - tbs.start);
    hash->Final(&state, cert->tbsHash, hash->hashSize);
    cert->tbsHashLength = hash->hashSize;
    return 0;
}
