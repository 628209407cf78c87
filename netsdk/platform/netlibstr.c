/* Memory and string helpers of the platform layer. */
#include <ctype.h>
#include <string.h>

#include "netsdk/platform/netlib.h"

/* A null buffer or a length of zero or less is ignored. The sign test must come before the cast to
   size_t, which would turn -1 into a huge length. */
void NetLibMemClear(void* buffer, int32_t length) {
    if (buffer != NULL && length > 0) {
        memset(buffer, 0, (size_t)length);
    }
}

void NetLibMemSet(void* buffer, int32_t value, int32_t length) {
    if (buffer != NULL && length > 0) {
        memset(buffer, value, (size_t)length);
    }
}

void NetLibMemCopy(void* destination, const void* source, int32_t length) {
    if (destination != NULL && source != NULL && length > 0) {
        /* memmove allows source and destination to overlap. */
        memmove(destination, source, (size_t)length);
    }
}

void NetLibMemCopyBounded(void* destination, int32_t destinationSize, const void* source,
                          int32_t sourceSize) {
    /* Copies the smaller of the two sizes; a negative size copies nothing, and leftover
       destination bytes keep their content. */
    NetLibMemCopy(destination, source, destinationSize < sourceSize ? destinationSize : sourceSize);
}

/* Folds A to Z only, whatever the locale, so protocol words compare the same everywhere. */
static int NetLibFoldAscii(int c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

int32_t NetLibStrnicmp(const char* a, const char* b, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        /* Going through unsigned char ranks bytes from 0x80 up after ASCII instead of as negative
           numbers. */
        int ca = NetLibFoldAscii((unsigned char)a[i]);
        int cb = NetLibFoldAscii((unsigned char)b[i]);
        if (ca != cb) {
            return ca - cb;
        }
        /* Both strings ended together; reading on would pass their terminators. */
        if (ca == 0) {
            break;
        }
    }
    return 0;
}

int32_t NetLibStricmp(const char* a, const char* b) {
    return NetLibStrnicmp(a, b, INT32_MAX);
}

char* NetLibStristr(const char* haystack, const char* needle) {
    /* An empty needle finds nothing, whereas strstr would return the haystack. */
    if (haystack == NULL || needle == NULL || needle[0] == '\0' || haystack[0] == '\0') {
        return NULL;
    }
    for (; *haystack != '\0'; ++haystack) {
        int32_t i = 0;
        /* The needle's character is nonzero here, so the haystack's terminator fails the
           comparison and stops the scan inside the string. */
        while (needle[i] != '\0' &&
               tolower((unsigned char)haystack[i]) == tolower((unsigned char)needle[i])) {
            ++i;
        }
        if (needle[i] == '\0') {
            return (char*)haystack;
        }
    }
    return NULL;
}

/* Returns 0 for a match, like strcmp. Only '*' is special, and only in the pattern; it stands for
   any run of characters, also an empty one. */
int32_t NetLibWildCompare(const char* text, const char* pattern, int32_t fold) {
    for (;; ++text, ++pattern) {
        if (*pattern == '*') {
            /* try the rest of the pattern at every position of the text */
            for (;; ++text) {
                /* "report.txt" against "*.txt" succeeds at offset 6. The end of the text is tried
                   before giving up, so "abc*" matches "abc". Each further '*' nests another
                   search, so patterns with many of them can be slow. */
                if (NetLibWildCompare(text, pattern + 1, fold) == 0) {
                    return 0;
                }
                if (*text == '\0') {
                    return 1;
                }
            }
        }
        int ct = (unsigned char)*text;
        int cp = (unsigned char)*pattern;
        if (fold) {
            ct = NetLibFoldAscii(ct);
            cp = NetLibFoldAscii(cp);
        }
        if (ct != cp) {
            return ct - cp;
        }
        if (ct == 0) {
            return 0;
        }
    }
}

int32_t NetLibStricmpWild(const char* text, const char* pattern) {
    return NetLibWildCompare(text, pattern, 1);
}

int32_t NetLibStrnLen(const char* text, int32_t max) {
    int32_t length = 0;
    /* The bound is tested first, so text[max] is not read and the text need not be terminated
       within max bytes. */
    while (length < max && text[length] != '\0') {
        ++length;
    }
    return length;
}

/* The size includes the terminator: "hello" into 4 bytes gives "hel". A size of zero or less
   leaves the destination untouched. */
char* NetLibStrnzcpy(char* destination, const char* source, int32_t size) {
    if (size <= 0) {
        return destination;
    }
    int32_t i = 0;
    for (; i < size - 1 && source[i] != '\0'; ++i) {
        destination[i] = source[i];
    }
    destination[i] = '\0';
    return destination;
}

int32_t NetLibStrnzcat(char* destination, const char* source, int32_t size) {
    if (size <= 0) {
        return 0;
    }
    /* The bounded search keeps the write position inside the buffer even if the destination has no
       terminator there. Appending "defghi" to "abc" with size 8 gives "abcdefg" and returns 7. */
    int32_t length = NetLibStrnLen(destination, size - 1);
    for (; length < size - 1 && *source != '\0'; ++source) {
        destination[length++] = *source;
    }
    destination[length] = '\0';
    return length;
}

int32_t NetLibStrsubzcpy(char* destination, int32_t size, const char* source, int32_t count) {
    if (size <= 0) {
        return 0;
    }
    int32_t i = 0;
    /* The count is tested before the source is read, so a slice of an unterminated buffer can be
       copied. A negative count gives an empty string. */
    for (; i < count && i < size - 1 && source[i] != '\0'; ++i) {
        destination[i] = source[i];
    }
    destination[i] = '\0';
    return i;
}
