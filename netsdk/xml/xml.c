/* Read-only XML over the received text: every scan stops at the terminating NUL. */
#include "netsdk/xml/xml.h"

#include <string.h>

/* The length below serves both as the compare limit and as the offset to the section's first
   content character, so it must stay equal to the length of this string. */
#define XML_CDATA_START "<![CDATA["
#define XML_CDATA_START_LENGTH (9)
#define XML_CDATA_END "]]>"
/* Written for a '&' that starts no known reference. Only the '&' itself is consumed, so "&foo;"
   decodes to "~foo;". */
#define XML_ENTITY_REPLACEMENT '~'
#define XML_ADDRESS_PARTS (4)
#define XML_ADDRESS_PART_MAX (255)

/* The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and count
   as blanks. NUL is excluded so that skipping stops at the terminator. */
static int32_t XmlIsBlank(char c) {
    return c != '\0' && (unsigned char)c <= ' ';
}

/* '/' ends a name so that a self-closing tag with no space before the slash still yields the bare
   name. */
static int32_t XmlNameEnds(char c) {
    return c == '\0' || (unsigned char)c <= ' ' || c == '/' || c == '>';
}

static const char* XmlSkipBlanks(const char* p) {
    while (XmlIsBlank(*p)) {
        ++p;
    }
    return p;
}

/* The first c at or after p, or the terminating NUL. */
static const char* XmlFindChar(const char* p, char c) {
    while (*p != '\0' && *p != c) {
        ++p;
    }
    return p;
}

/* The '>' that ends the start tag at p (p at '<'), or null when the text ends first. */
static const char* XmlStartTagEnd(const char* p) {
    const char* gt = XmlFindChar(p + 1, '>');
    return *gt == '>' ? gt : NULL;
}

/* gt must come from XmlStartTagEnd, which searches from the character after '<'; gt[-1] is
   therefore still inside the tag. */
static int32_t XmlSelfClosing(const char* gt) {
    return gt[-1] == '/';
}

/* Past a processing instruction, declaration, comment or CDATA section at p; null when the text
   ends first. */
static const char* XmlSkipSpecial(const char* p) {
    /* Tested before the general '!' case, because the content of a CDATA section may hold
       unbalanced '<' or '>' that would upset the depth count below. */
    if (strncmp(p, XML_CDATA_START, XML_CDATA_START_LENGTH) == 0) {
        const char* end = strstr(p + XML_CDATA_START_LENGTH, XML_CDATA_END);
        return end != NULL ? end + strlen(XML_CDATA_END) : NULL;
    }
    if (p[1] == '?') {
        const char* q = p + 2;
        while (*q != '\0' && *q != '?' && *q != '>') {
            ++q;
        }
        if (*q == '\0') {
            return NULL;
        }
        /* Stopped at the '?' of "?>", so step onto the '>' to make the return value land past both
           characters. */
        if (*q == '?' && q[1] == '>') {
            ++q;
        }
        return q + 1;
    }
    /* declarations and comments: nested '<' and '>' are counted */
    int32_t depth = 0;
    /* Starts at p itself, so the opening '<' sets the depth to 1. A DOCTYPE with one ELEMENT
       declaration inside goes 1, 2, 1, 0 and ends at the outer '>'. */
    for (const char* q = p; *q != '\0'; ++q) {
        if (*q == '<') {
            ++depth;
        } else if (*q == '>' && --depth == 0) {
            return q + 1;
        }
    }
    return NULL;
}

static int32_t XmlIsSpecial(const char* p) {
    return p[1] == '?' || p[1] == '!';
}

/* Returns the next non-blank character after the whole construct at position. Null means either
   that the text broke off or that nothing follows; *completed tells the two apart. */
const char* XmlSkip(const char* position, int32_t* completed) {
    if (completed != NULL) {
        *completed = 0;
    }
    if (position == NULL || *position != '<') {
        return NULL;
    }
    const char* p;
    if (XmlIsSpecial(position)) {
        p = XmlSkipSpecial(position);
        if (p == NULL) {
            return NULL;
        }
    } else {
        const char* gt = XmlStartTagEnd(position);
        if (gt == NULL) {
            return NULL;
        }
        p = gt + 1;
        /* Counts open elements without comparing their names. For "<a><b/><c></c></a>" the depth
           runs 1, 1, 2, 1, 0. A self-closing first tag starts at 0 and skips the loop. */
        for (int64_t depth = XmlSelfClosing(gt) ? 0 : 1; depth > 0;) {
            p = XmlFindChar(p, '<');
            if (*p == '\0') {
                return NULL;
            }
            /* Taken as one unit, so tags written inside a CDATA section do not change the depth. */
            if (XmlIsSpecial(p)) {
                p = XmlSkipSpecial(p);
                if (p == NULL) {
                    return NULL;
                }
                continue;
            }
            gt = XmlStartTagEnd(p);
            if (gt == NULL) {
                return NULL;
            }
            if (p[1] == '/') {
                --depth;
            } else if (!XmlSelfClosing(gt)) {
                ++depth;
            }
            p = gt + 1;
        }
    }
    /* Set before the end-of-text test below, so an element that is the last thing in the text
       returns null but still counts as completed. */
    if (completed != NULL) {
        *completed = 1;
    }
    p = XmlSkipBlanks(p);
    return *p != '\0' ? p : NULL;
}

const char* XmlSkipElement(const char* position) {
    return XmlSkip(position, NULL);
}

/* 1 when the element name at name matches the path component at component ("%*" matches any run of
   characters up to the one that follows it); *rest gets the end of the component. */
static int32_t XmlMatchName(const char* name, const char* component, const char** rest) {
    const char* n = name;
    const char* c = component;
    for (;;) {
        if (c[0] == '%' && c[1] == '*') {
            c += 2;
            /* The wildcard runs to the first occurrence of the character after it and is not
               retried further on: "%*:Body" against "soap:Body" stops at ':' and then compares
               ":Body". With nothing after it, stop is NUL and the run takes the rest of the name. */
            char stop = (*c == '.' || *c == '\0') ? '\0' : *c;
            while (!XmlNameEnds(*n) && *n != stop) {
                ++n;
            }
            continue;
        }
        if (*c == '.' || *c == '\0') {
            *rest = c;
            /* Both must end together: component "Body" does not match the name "BodyPart". */
            return XmlNameEnds(*n);
        }
        if (XmlNameEnds(*n) || *n != *c) {
            return 0;
        }
        ++n;
        ++c;
    }
}

/* Compares two names in place within the text, so each may end differently, one at a blank before
   attributes and the other at '>' or '/'. */
static int32_t XmlSameName(const char* a, const char* b) {
    while (!XmlNameEnds(*a) && *a == *b) {
        ++a;
        ++b;
    }
    return XmlNameEnds(*a) && XmlNameEnds(*b);
}

/* The search among the elements of one level, starting at p. */
static const char* XmlFindLevel(const char* p, const char* path) {
    for (;;) {
        p = XmlFindChar(p, '<');
        /* An end tag met here belongs to the parent, since siblings are skipped whole; the level
           is exhausted. */
        if (*p == '\0' || p[1] == '/') {
            return NULL;
        }
        if (XmlIsSpecial(p)) {
            p = XmlSkipSpecial(p);
            if (p == NULL) {
                return NULL;
            }
            continue;
        }
        const char* rest = NULL;
        if (XmlMatchName(p + 1, path, &rest)) {
            /* Last component without a trailing dot: the result is the element's own '<', as the
               attribute and content readers expect. */
            if (*rest == '\0') {
                return p;
            }
            /* a match that does not lead to the rest of the path is final */
            const char* gt = XmlStartTagEnd(p);
            if (gt == NULL || XmlSelfClosing(gt)) {
                return NULL;
            }
            /* A trailing dot asks for the content instead: "a.b" gives the '<' of b, "a.b." the
               character just after b's start tag. Otherwise the search goes one level down with
               the next component. */
            return rest[1] == '\0' ? gt + 1 : XmlFindLevel(gt + 1, rest + 1);
        }
        /* Steps over the element with all its content, so an equally named element nested deeper
           is not found. */
        p = XmlSkip(p, NULL);
        if (p == NULL) {
            return NULL;
        }
    }
}

const char* XmlFind(const char* position, const char* path) {
    if (position == NULL || path == NULL) {
        return NULL;
    }
    /* A leading dot searches inside the element at position; without it, that element is itself
       the first candidate. When position is not at a '<', the dot is just dropped. */
    if (path[0] == '.') {
        ++path;
        if (position[0] == '<') {
            const char* gt = XmlStartTagEnd(position);
            if (gt == NULL || XmlSelfClosing(gt)) {
                return NULL;
            }
            return *path == '\0' ? gt + 1 : XmlFindLevel(gt + 1, path);
        }
    }
    return XmlFindLevel(position, path);
}

const char* XmlNext(const char* element) {
    if (element == NULL || *element != '<') {
        return NULL;
    }
    const char* p = XmlSkip(element, NULL);
    /* Both skip functions return null at the end of the text or when it breaks off, and this test
       covers either case. */
    while (p != NULL) {
        p = XmlFindChar(p, '<');
        if (*p == '\0' || p[1] == '/') {
            return NULL;
        }
        if (XmlIsSpecial(p)) {
            p = XmlSkipSpecial(p);
            continue;
        }
        /* Siblings with other names are passed over, so repeated elements need not be adjacent. */
        if (XmlSameName(p + 1, element + 1)) {
            return p;
        }
        p = XmlSkip(p, NULL);
    }
    return NULL;
}

/* ---- text ---- */

typedef struct XmlEntityT {
    const char* name;
    /* Must equal the length of name, as it is both the compare limit and the distance to the
       character after the name. */
    int32_t length;
    char value;
} XmlEntityT;

/* No name here is a prefix of another, so the first match is the only one and the order does not
   matter. Keep that true when adding entries. */
static const XmlEntityT XmlEntities[] = {
    {"amp", 3, '&'}, {"apos", 4, '\''}, {"quot", 4, '"'}, {"lt", 2, '<'}, {"gt", 2, '>'},
};

/* Returns -1 for a non-digit, which is what ends the digit loop in XmlDecodeChar. */
static int32_t XmlDigitValue(char c, int32_t hex) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (hex && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (hex && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/* One character of text at *p, an entity decoded; *p moves past what was used. */
static char XmlDecodeChar(const char** p) {
    /* The caller must check that *p is not at the terminating NUL, because at least one character
       is always consumed. */
    const char* at = *p;
    if (*at != '&') {
        *p = at + 1;
        return *at;
    }
    if (at[1] == '#') {
        const char* q = at + 2;
        int32_t hex = *q == 'x';
        if (hex) {
            ++q;
        }
        int32_t digits = 0;
        uint32_t value = 0;
        for (int32_t d; (d = XmlDigitValue(*q, hex)) >= 0; ++q, ++digits) {
            /* Masking at each step gives the same result as masking once at the end, and keeps
               long digit runs from overflowing. "&#321;" goes 3, 32, 321 and yields 65, 'A'. */
            value = (value * (hex ? 16u : 10u) + (uint32_t)d) & 0xFFu; /* one byte: modulo 256 */
        }
        /* Without any digit, as in "&#;", this falls through to the replacement character. */
        if (digits > 0) {
            *p = *q == ';' ? q + 1 : q;
            return (char)value;
        }
    } else {
        for (size_t i = 0; i < sizeof(XmlEntities) / sizeof(XmlEntities[0]); ++i) {
            if (strncmp(at + 1, XmlEntities[i].name, (size_t)XmlEntities[i].length) == 0) {
                /* The closing ';' is optional, so "&amp" and "&amp;" both give '&'. */
                const char* q = at + 1 + XmlEntities[i].length;
                *p = *q == ';' ? q + 1 : q;
                return XmlEntities[i].value;
            }
        }
    }
    *p = at + 1;
    return XML_ENTITY_REPLACEMENT;
}

static int32_t XmlCopyDefault(char* buffer, int32_t size, const char* defaultValue) {
    /* The -1 lets the caller tell a missing value from an empty one; the buffer still becomes a
       valid empty string. Callers have already checked that size is at least 1. */
    if (defaultValue == NULL) {
        buffer[0] = '\0';
        return -1;
    }
    int32_t length = 0;
    while (length < size - 1 && defaultValue[length] != '\0') {
        buffer[length] = defaultValue[length];
        ++length;
    }
    buffer[length] = '\0';
    return length;
}

/* The first content character of an element that is not self-closing, blanks skipped; else null. */
static const char* XmlContentStart(const char* element) {
    if (element == NULL || *element != '<') {
        return NULL;
    }
    const char* gt = XmlStartTagEnd(element);
    if (gt == NULL || XmlSelfClosing(gt)) {
        return NULL;
    }
    /* For an element with no text this points at the '<' of the end tag or of the first child. */
    return XmlSkipBlanks(gt + 1);
}

int32_t XmlContentGetString(const char* element, char* buffer, int32_t size, const char* defaultValue) {
    if (buffer == NULL || size < 1) {
        return -1;
    }
    const char* p = XmlContentStart(element);
    /* The default covers only a missing, self-closing or cut-off element. An element with a start
       and end tag but no text gives an empty string and length 0. */
    if (p == NULL) {
        return XmlCopyDefault(buffer, size, defaultValue);
    }
    int32_t length = 0;
    /* Recognised only as the first non-blank content. The section is copied as it stands, with no
       entity decoding. */
    if (strncmp(p, XML_CDATA_START, XML_CDATA_START_LENGTH) == 0) {
        p += XML_CDATA_START_LENGTH;
        while (length < size - 1 && *p != '\0' && strncmp(p, XML_CDATA_END, strlen(XML_CDATA_END)) != 0) {
            buffer[length++] = *p++;
        }
    } else {
        /* Text ends at the first '<', so anything after a child element is not read. */
        while (length < size - 1 && *p != '\0' && *p != '<') {
            buffer[length++] = XmlDecodeChar(&p);
        }
    }
    /* Trims trailing blanks after decoding and truncation, so the returned length may be below
       size - 1 even when the text was cut. The cast keeps bytes from 0x80 up. */
    while (length > 0 && (unsigned char)buffer[length - 1] < '!') {
        --length;
    }
    buffer[length] = '\0';
    return length;
}

uint32_t XmlContentGetAddress(const char* element, uint32_t defaultValue) {
    const char* p = XmlContentStart(element);
    if (p == NULL) {
        return defaultValue;
    }
    uint32_t address = 0;
    for (int32_t part = 0; part < XML_ADDRESS_PARTS; ++part) {
        if (part > 0) {
            if (*p != '.') {
                return defaultValue;
            }
            ++p;
        }
        uint32_t value = 0;
        int32_t digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
            value = value * 10u + (uint32_t)(*p - '0');
            /* Checked after each digit, so value never passes 2559 (255 * 10 + 9) and cannot
               overflow however many digits follow. */
            if (value > XML_ADDRESS_PART_MAX) {
                return defaultValue;
            }
        }
        if (digits == 0) {
            return defaultValue;
        }
        address = (address << 8) | value;
    }
    p = XmlSkipBlanks(p);
    return (*p == '<' || *p == '\0') ? address : defaultValue;
}

int64_t XmlContentGetInteger(const char* element, int64_t defaultValue) {
    const char* p = XmlContentStart(element);
    /* Only absent or empty content gives the default. Reading stops at the first non-digit, so
       "12ab" gives 12 and "ab" gives 0. */
    if (p == NULL || *p == '<' || *p == '\0') {
        return defaultValue;
    }
    if (*p == '+') {
        ++p;
    }
    int32_t negative = *p == '-';
    if (negative) {
        ++p;
    }
    /* saturates instead of overflowing */
    const uint64_t limit = negative ? (uint64_t)INT64_MAX + 1u : (uint64_t)INT64_MAX;
    uint64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        uint64_t digit = (uint64_t)(*p - '0');
        /* Tests before multiplying, so the product cannot wrap. With a limit of 127, adding 8 to
           12 compares 12 with (127 - 8) / 10 = 11 and yields 127. Once at the limit, further
           digits leave it there. */
        magnitude = magnitude > (limit - digit) / 10u ? limit : magnitude * 10u + digit;
    }
    if (!negative) {
        return (int64_t)magnitude;
    }
    /* 2^63 does not fit in int64_t, so it cannot be converted and then negated like the other
       values. */
    return magnitude == (uint64_t)INT64_MAX + 1u ? INT64_MIN : -(int64_t)magnitude;
}

/* ---- attributes ---- */

const char* XmlAttrFind(const char* element, const char* name) {
    if (element == NULL || *element != '<' || name == NULL) {
        return NULL;
    }
    size_t nameLength = strlen(name);
    const char* p = element + 1;
    while (!XmlNameEnds(*p)) {
        ++p;
    }
    for (;;) {
        p = XmlSkipBlanks(p);
        if (*p == '\0' || *p == '>') {
            return NULL;
        }
        const char* start = p;
        while (*p != '\0' && !XmlIsBlank(*p) && *p != '=' && *p != '>' && *p != '/') {
            ++p;
        }
        if (p == start) {
            /* Without this step the loop would stay on the same '/' or '=' forever. */
            ++p; /* a stray character such as '/' */
            continue;
        }
        const char* q = XmlSkipBlanks(p);
        /* A name with no value is passed over, and the scan resumes at whatever follows it. */
        if (*q != '=') {
            p = q;
            continue;
        }
        q = XmlSkipBlanks(q + 1);
        /* The length test keeps "id" from matching "idx". The result points at the opening quote,
           if there is one, and XmlAttribGetString relies on that to choose how the value ends. */
        if ((size_t)(p - start) == nameLength && strncmp(start, name, nameLength) == 0) {
            return q;
        }
        /* The value of another attribute is skipped whole, so in t="x id=1" id="2" a search for id
           finds the second one. */
        if (*q == '"' || *q == '\'') {
            char close = *q++;
            q = XmlFindChar(q, close);
            if (*q == close) {
                ++q;
            }
        } else {
            while (*q != '\0' && !XmlIsBlank(*q) && *q != '>') {
                ++q;
            }
        }
        p = q;
    }
}

int32_t XmlAttribGetString(const char* element, const char* name, char* buffer, int32_t size,
                           const char* defaultValue) {
    if (buffer == NULL || size < 1) {
        return -1;
    }
    const char* p = XmlAttrFind(element, name);
    if (p == NULL) {
        return XmlCopyDefault(buffer, size, defaultValue);
    }
    /* NUL marks an unquoted value, which ends at a blank instead of at a quote. */
    char close = '\0';
    if (*p == '"' || *p == '\'') {
        close = *p++;
    }
    int32_t length = 0;
    /* The end is tested on the raw text before decoding, so &quot; inside a quoted value adds a
       quote without ending it. Unlike element content, the value is not trimmed. */
    while (length < size - 1 && *p != '\0' && *p != '>' && (close != '\0' ? *p != close : !XmlIsBlank(*p))) {
        buffer[length++] = XmlDecodeChar(&p);
    }
    buffer[length] = '\0';
    return length;
}
