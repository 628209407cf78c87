/* Stateless HTTP text helpers; they work on caller buffers and never allocate. */
#include "netsdk/http/httputil.h"

#include "netsdk/platform/netlib.h"

/* Finds and copies header values, reads status codes, splits URLs, percent-encodes query text, and
   converts to and from Base64. Header lookup returns a pointer into the caller's text, which the
   copy step then unfolds and bounds. The encoders share one routine per format, with thin wrappers
   choosing table or limit. Decoding checks and measures the complete text in one pass before a
   second pass writes it. Several functions accept a null output to report a length. */
static const char Http_Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Searches for a line break, the name and a colon, so "Length" does not match inside
   "Content-Length:". A name at the very start of the text has no line break before it and is not
   found. The result points into header and is not terminated at the end of its line;
   HttpHeaderCopyValue finds that end. */
const char* HttpHeaderFind(const char* header, const char* name) {
    char pattern[256];
    if (header == NULL || name == NULL || name[0] == '\0') {
        return NULL;
    }
    /* A name too long for the pattern gives NULL instead of a search for a shortened name. */
    if (NetLibSnprintf(pattern, (int32_t)sizeof(pattern), "\n%s:", name) >= (int32_t)sizeof(pattern)) {
        return NULL;
    }
    const char* found = NetLibStristr(header, pattern);
    if (found == NULL) {
        return NULL;
    }
    const char* value = found + NetLibStrnLen(pattern, (int32_t)sizeof(pattern));
    while (*value == ' ' || *value == '\t') {
        ++value;
    }
    return value;
}

/* Has two kinds of result. With a NULL buffer it returns the size needed, terminator included;
   otherwise 0 for copied or -1 for failure. For "text/html" before a line break the first call
   returns 10, and a copy then succeeds with size 10 and fails with 9. */
int32_t HttpHeaderCopyValue(const char* value, char* buffer, int32_t size, const char** end) {
    if (value == NULL) {
        return -1;
    }
    int32_t length = 0;
    int32_t overflow = 0;
    const char* s = value;
    while (*s != '\0') {
        if (s[0] == '\r' && s[1] == '\n') {
            /* A line break followed by a blank continues the value: "a", a line break, a blank and
               "b" come out as "ab". A lone '\r' or '\n' is copied as data. */
            if (s[2] != ' ' && s[2] != '\t') {
                break;
            }
            /* folded line: drop the line break and the blanks that follow it */
            s += 2;
            while (*s == ' ' || *s == '\t') {
                ++s;
            }
            continue;
        }
        if (buffer != NULL) {
            if (length < size - 1) {
                buffer[length] = *s;
            } else {
                overflow = 1;
            }
        }
        /* Counted even when the character did not fit, so the scan still reaches the real end of
           the value for *end. */
        ++length;
        ++s;
    }
    if (end != NULL) {
        *end = s;
    }
    if (buffer == NULL) {
        return length + 1;
    }
    if (size <= 0) {
        return -1;
    }
    /* A cut value is not handed out: the buffer becomes an empty string. */
    if (overflow) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[length] = '\0';
    return 0;
}

/* The result means what it does in HttpHeaderCopyValue, so a NULL buffer measures. When the header
   is missing it is -1 and *end is not written. */
int32_t HttpHeaderGetValue(const void* client, const char* header, const char* name, char* buffer,
                           int32_t size, const char** end) {
    (void)client;
    const char* value = HttpHeaderFind(header, name);
    if (value == NULL) {
        return -1;
    }
    return HttpHeaderCopyValue(value, buffer, size, end);
}

/* Skips the first word and the spaces after it, then reads digits: "HTTP/1.1 404 Not Found" gives
   404. A line without a number there gives 0. */
int32_t HttpParseStatusCode(const char* line) {
    if (line == NULL) {
        return 0;
    }
    while (*line != '\0' && *line != ' ' && *line != '\r' && *line != '\n') {
        ++line;
    }
    while (*line == ' ') {
        ++line;
    }
    int32_t code = 0;
    /* Nine digits at most keep the value within int32_t. */
    for (int32_t digits = 0; *line >= '0' && *line <= '9' && digits < 9; ++digits) {
        code = code * 10 + (*line++ - '0');
    }
    return code;
}

static int32_t HttpIsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

/* The ranges leave out '?' (0x3F), which lies between '>' and '@'. A host therefore ends at '/',
   ':', '?', a blank, a control character below the blank, or a byte above 0x7F. */
static int32_t HttpIsHostChar(unsigned char c) {
    return (c >= '!' && c <= '>' && c != '/' && c != ':') || (c >= '@' && c <= 0x7f);
}

/* Moves url forward part by part and returns what is left, the path or query, as a pointer into
   the caller's text. Each output may be NULL, and NULL for url is treated as empty text. With
   scheme "https" and ":8443" after the host, the port is 8443 and *secure and *portGiven are 1;
   without the port part they are 443, 1 and 0. */
const char* HttpUrlParseEx(const char* url, char* scheme, int32_t schemeSize, char* host, int32_t hostSize,
                           int32_t* port, int32_t* secure, int32_t* portGiven) {
    char schemeText[32];
    int32_t schemeLength = 0;
    if (url == NULL) {
        url = "";
    }
    while (*url != '\0' && (unsigned char)*url < '!') {
        ++url;
    }
    int32_t run = 0;
    while (HttpIsSchemeChar(url[run])) {
        ++run;
    }
    if (run > 0 && url[run] == ':') {
        /* A scheme beyond 31 characters is cut for the comparison and the output, while url still
           moves past all of it. */
        schemeLength = run < (int32_t)sizeof(schemeText) - 1 ? run : (int32_t)sizeof(schemeText) - 1;
        NetLibMemCopy(schemeText, url, schemeLength);
        url += run + 1;
    }
    schemeText[schemeLength] = '\0';
    if (scheme != NULL && schemeSize > 0) {
        NetLibStrnzcpy(scheme, schemeText, schemeSize);
    }
    int32_t isSecure = NetLibStricmp(schemeText, "https") == 0;
    if (secure != NULL) {
        *secure = isSecure;
    }

    while (*url != '\0' && (unsigned char)*url < '!') {
        ++url;
    }
    if (url[0] == '/' && url[1] == '/') {
        url += 2;
    }
    int32_t hostLength = 0;
    while (HttpIsHostChar((unsigned char)*url)) {
        /* an overlong host is cut to the buffer; the rest of it is still passed over */
        if (host != NULL && hostLength < hostSize - 1) {
            host[hostLength] = *url;
        }
        ++hostLength;
        ++url;
    }
    if (host != NULL && hostSize > 0) {
        /* hostLength may have counted past the buffer, so the terminator goes at the smaller of
           the two positions. */
        host[hostLength < hostSize - 1 ? hostLength : hostSize - 1] = '\0';
    }

    int32_t portValue = 0, given = 0;
    if (*url == ':') {
        ++url;
        int32_t digits = 0;
        while (*url >= '0' && *url <= '9') {
            /* Accumulation stops once the value passes 65535, so it peaks at 655359 and cannot
               overflow; the remaining digits are still skipped. */
            if (portValue <= 65535) {
                portValue = portValue * 10 + (*url - '0');
            }
            ++url;
            ++digits;
        }
        given = digits > 0 && portValue > 0 && portValue <= 65535;
    }
    /* A missing, zero or too large port is replaced by the scheme's default: ":70000" after an
       http host gives 80 and *portGiven 0. */
    if (!given) {
        portValue = isSecure ? 443 : 80;
    }
    if (port != NULL) {
        *port = portValue;
    }
    if (portGiven != NULL) {
        *portGiven = given;
    }
    while (*url == ' ') {
        ++url;
    }
    return url;
}

const char* HttpUrlParse(const char* url, char* scheme, int32_t schemeSize, char* host, int32_t hostSize,
                         int32_t* port, int32_t* secure) {
    return HttpUrlParseEx(url, scheme, schemeSize, host, hostSize, port, secure, NULL);
}

/* Letters and digits are written as they are ('k'); every other byte as %XX ('0'). */
static const char Http_DefaultTable[256] = {
    '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
    '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
    '0', '0', '0', '0', '0', '0', '0', '0', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', '0', '0',
    '0', '0', '0', '0', '0', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k',
    'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', '0', '0', '0', '0', '0', '0', 'k', 'k', 'k',
    'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k',
    'k', 'k', 'k', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
    '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
    '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
    '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
    '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
    '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
    '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
};

const char* HttpUrlEncodeDefaultTable(void) {
    return Http_DefaultTable;
}

/* Appends to the text already in query. The key goes in as it is, so it has to bring its own
   separators; text is escaped through the table. "a=1" with key "&b=" and text "x y" becomes
   "a=1&b=x%20y" and returns 11. The result is the full length even when the output was cut, so a
   value of size or more means truncation. A NULL query measures key and text. */
int32_t HttpUrlEncodeStrTable(char* query, int32_t size, const char* key, const char* text,
                              const char* table) {
    static const char hex[] = "0123456789ABCDEF";
    if (table == NULL) {
        table = HttpUrlEncodeDefaultTable();
    }
    if (query == NULL) {
        size = 0;
    }
    int32_t length = size > 0 ? NetLibStrnLen(query, size) : 0;
    /* No terminator was found within size, so the last byte is given up for one. */
    if (size > 0 && length >= size) {
        length = size - 1;
    }
#define HTTP_PUT(ch)                                                                                         \
    do {                                                                                                     \
        if (length < size - 1) {                                                                             \
            query[length] = (ch);                                                                            \
        }                                                                                                    \
        ++length;                                                                                            \
    } while (0)
    for (const char* k = key != NULL ? key : ""; *k != '\0'; ++k) {
        HTTP_PUT(*k);
    }
    /* Read as unsigned because the byte indexes the 256-entry table; a negative char would reach
       before its start. */
    for (const unsigned char* t = (const unsigned char*)(text != NULL ? text : ""); *t != '\0'; ++t) {
        if (table[*t] != '0') {
            HTTP_PUT((char)*t);
        } else {
            HTTP_PUT('%');
            HTTP_PUT(hex[*t >> 4]);
            HTTP_PUT(hex[*t & 15]);
        }
    }
#undef HTTP_PUT
    if (size > 0) {
        query[length < size - 1 ? length : size - 1] = '\0';
    }
    return length;
}

int32_t HttpUrlEncodeStr(char* query, int32_t size, const char* key, const char* text) {
    return HttpUrlEncodeStrTable(query, size, key, text, HttpUrlEncodeDefaultTable());
}

/* The longest number, "-2147483648", fits with its terminator. The default table escapes the minus
   sign, so -5 is written as "%2D5". */
int32_t HttpUrlEncodeInt(char* query, int32_t size, const char* key, int32_t number) {
    char text[16];
    NetLibSnprintf(text, (int32_t)sizeof(text), "%d", number);
    return HttpUrlEncodeStr(query, size, key, text);
}

/* Turns each three bytes into four characters and returns the length without the terminator, or -1
   with nothing written. alphabet must hold 64 characters; the padding is '=' whatever the
   alphabet. The single byte 0x4D becomes group 0x4D0000, indexes 19 and 16, and "TQ==" in the
   standard alphabet. */
int32_t Base64EncodeAlphabet(const uint8_t* data, int32_t length, char* output, int32_t outputSize,
                             const char* alphabet) {
    /* The length limit keeps needed + 1 within int32_t: 1610612730 bytes need 2147483640
       characters. */
    if (length < 0 || output == NULL || (data == NULL && length > 0) || length > (INT32_MAX / 4) * 3 - 3) {
        return -1;
    }
    int32_t needed = (length + 2) / 3 * 4;
    if (outputSize < needed + 1) {
        return -1;
    }
    int32_t out = 0;
    for (int32_t i = 0; i < length; i += 3) {
        uint32_t group = (uint32_t)data[i] << 16;
        if (i + 1 < length) {
            group |= (uint32_t)data[i + 1] << 8;
        }
        if (i + 2 < length) {
            group |= data[i + 2];
        }
        output[out++] = alphabet[(group >> 18) & 63];
        output[out++] = alphabet[(group >> 12) & 63];
        output[out++] = i + 1 < length ? alphabet[(group >> 6) & 63] : '=';
        output[out++] = i + 2 < length ? alphabet[group & 63] : '=';
    }
    output[out] = '\0';
    return out;
}

/* No output size is passed in, so the caller must provide (length + 2) / 3 * 4 + 1 bytes. A
   refused input and an empty one both return 0. */
int32_t TallisBase64Encode(int32_t length, const char* data, char* output) {
    int32_t result =
        Base64EncodeAlphabet((const uint8_t*)data, length, output, INT32_MAX, Http_Base64Alphabet);
    return result < 0 ? 0 : result;
}

static int32_t Base64IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* '=' also gives -1; the group loop decides whether it is padding or an error. */
static int32_t Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

/* One pass over the groups. outputSize < 0 means unlimited; output null only measures. */
static int32_t Base64DecodeGroups(const char* text, int32_t length, uint8_t* output, int32_t outputSize) {
    if (text == NULL || length < 0) {
        return 0;
    }
    int32_t pos = 0, count = 0, ended = 0;
    while (pos < length && !ended) {
        char group[4];
        int32_t have = 0;
        /* Collects four characters that are not blanks, so a group may be split across lines. */
        while (have < 4 && pos < length) {
            char c = text[pos++];
            if (Base64IsSpace(c)) {
                continue;
            }
            if (c == '\0') {
                return 0;
            }
            group[have++] = c;
        }
        if (have == 0) {
            break;
        }
        /* Missing padding is an error: the last group has to be complete. */
        if (have < 4) {
            return 0;
        }
        int32_t values[4], bytes = 3;
        for (int32_t i = 0; i < 4; ++i) {
            values[i] = Base64Value(group[i]);
            if (values[i] < 0) {
                /* Padding is accepted in the third and fourth places and counts as zero bits;
                   anywhere else it fails the whole text. */
                if (group[i] != '=' || i < 2) {
                    return 0;
                }
                values[i] = 0;
            }
        }
        /* A padded third place requires a padded fourth. "TQ==" leaves one byte: the values 19,
           16, 0, 0 form 0x4D0000 and its top byte 0x4D is kept. */
        if (group[2] == '=') {
            if (group[3] != '=') {
                return 0;
            }
            bytes = 1;
            ended = 1;
        } else if (group[3] == '=') {
            bytes = 2;
            ended = 1;
        }
        if (output != NULL) {
            if (outputSize >= 0 && count + bytes > outputSize) {
                return 0;
            }
            uint32_t word = ((uint32_t)values[0] << 18) | ((uint32_t)values[1] << 12) |
                            ((uint32_t)values[2] << 6) | (uint32_t)values[3];
            output[count] = (uint8_t)(word >> 16);
            if (bytes > 1) {
                output[count + 1] = (uint8_t)(word >> 8);
            }
            if (bytes > 2) {
                output[count + 2] = (uint8_t)word;
            }
        }
        count += bytes;
    }
    /* trailing line breaks after the padding are allowed; any other data is not */
    while (pos < length && Base64IsSpace(text[pos])) {
        ++pos;
    }
    /* Zero stands for a rejected text as well as for an empty one; Base64DecodeBool tells them
       apart. */
    return pos == length ? count : 0;
}

/* Common decoder: the whole text is checked before the first byte is written, so a text that fails leaves
   the output as it was. */
static int32_t Base64DecodeTable(const char* text, int32_t length, uint8_t* output, int32_t outputSize) {
    int32_t count = Base64DecodeGroups(text, length, NULL, -1);
    if (output == NULL || count == 0) {
        return count;
    }
    if (outputSize >= 0 && count > outputSize) {
        return 0;
    }
    return Base64DecodeGroups(text, length, output, outputSize);
}

/* Rejects a NULL output instead of measuring, and returns 0 with the output untouched when the
   decoded bytes do not fit. */
int32_t Base64DecodeBounded(const char* text, int32_t length, uint8_t* output, int32_t outputSize) {
    if (output == NULL || outputSize < 0) {
        return 0;
    }
    return Base64DecodeTable(text, length, output, outputSize);
}

/* With a NULL output it returns the decoded size. Otherwise it writes without a limit, so output
   must have room for that many bytes. */
int32_t Base64DecodedSize(int32_t length, const char* text, uint8_t* output) {
    return Base64DecodeTable(text, length, output, -1);
}

/* With a NULL output the result is the decoded size; with a buffer it is 1 or 0 for success or
   failure. */
int32_t Base64DecodeBool(int32_t length, const char* text, uint8_t* output) {
    if (output == NULL) {
        return Base64DecodeTable(text, length, NULL, -1);
    }
    if (text == NULL) {
        return 0;
    }
    /* an empty input decodes to nothing successfully */
    int32_t count = Base64DecodeTable(text, length, output, -1);
    if (count > 0) {
        return 1;
    }
    /* A count of 0 is ambiguous, so the text is looked at again: nothing but blanks is a success,
       anything else was rejected. */
    for (int32_t i = 0; i < length; ++i) {
        if (!Base64IsSpace(text[i])) {
            return 0;
        }
    }
    return 1;
}

/* Packs the failure flag into bit 31, a fixed bit 29, 11 bits of module from bit 16 and 16 bits of
   code. Module 5, code 3 with failure set gives 0xA0050003; wider values are masked so they cannot
   spill into neighbouring fields, and code -1 becomes 0xFFFF. */
uint32_t NetLibResultCode(int32_t module, int32_t code, int32_t failure) {
    return (failure ? 0x80000000u : 0u) | 0x20000000u | (((uint32_t)module & 0x7ffu) << 16) |
           ((uint32_t)code & 0xffffu);
}
