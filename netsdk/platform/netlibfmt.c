/* Formatted output of the SDK: a small printf with SDK conversions (C codes, addresses). */
#include <math.h>
#include <string.h>

#include "netsdk/platform/netlib.h"
#include "netsdk/socket/sockaddr.h"

/* Output cursor for one formatting call. The length counts characters produced, not stored, so it
   may pass size and still give the full length of the text. */
typedef struct NetLibFmtOutT {
    char* buffer;
    int32_t size;
    int32_t length;
} NetLibFmtOutT;

static void NetLibFmtPut(NetLibFmtOutT* out, char c) {
    /* The last byte is kept for the terminator: with size 8, indexes 0 to 6 are stored. With size
       0 the test fails from the start, so a null buffer is not touched while the length still
       grows. */
    if (out->length < out->size - 1) {
        out->buffer[out->length] = c;
    }
    ++out->length;
}

static void NetLibFmtPad(NetLibFmtOutT* out, char pad, int32_t count) {
    for (; count > 0; --count) {
        NetLibFmtPut(out, pad);
    }
}

/* Writes prefix (sign or '$') and body into the field; zero padding goes between the two. */
static void NetLibFmtField(NetLibFmtOutT* out, const char* prefix, const char* body, int32_t bodyLength,
                           int32_t width, int32_t left, char pad) {
    int32_t prefixLength = (int32_t)strlen(prefix);
    /* May be negative when the text is wider than the field; NetLibFmtPad then writes nothing and
       the text is not cut. With width 6, "-" and "42" leave a fill of 3, giving "   -42", "-00042"
       with zero padding, or "-42   " when left-aligned. */
    int32_t fill = width - prefixLength - bodyLength;
    if (!left && pad == ' ') {
        NetLibFmtPad(out, ' ', fill);
    }
    for (int32_t i = 0; i < prefixLength; ++i) {
        NetLibFmtPut(out, prefix[i]);
    }
    if (!left && pad == '0') {
        NetLibFmtPad(out, '0', fill);
    }
    for (int32_t i = 0; i < bodyLength; ++i) {
        NetLibFmtPut(out, body[i]);
    }
    if (left) {
        NetLibFmtPad(out, pad, fill);
    }
}

/* Writes the digits without a terminator, so callers must use the returned count. */
static int32_t NetLibFmtUnsigned(char* digits, uint64_t value, uint32_t base, int32_t upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    /* Digits come out lowest first and are turned round below. The longest case, a 64-bit value in
       base 8, needs 22 of these places. */
    char reversed[32];
    int32_t count = 0;
    /* The body runs once even for zero, so 0 gives "0" and not an empty text. */
    do {
        reversed[count++] = set[value % base];
        value /= base;
    } while (value != 0);
    for (int32_t i = 0; i < count; ++i) {
        digits[i] = reversed[count - 1 - i];
    }
    return count;
}

/* Fixed-point text of a finite value below 2^64 in magnitude; returns the length. */
static int32_t NetLibFmtFixed(char* text, int32_t textSize, double value, int32_t precision) {
    /* The conversion is defined only for values from 0 to below 2^64, so the caller passes
       fabs(value) after its range check. */
    uint64_t whole = (uint64_t)value;
    double fraction = value - (double)whole;
    char digits[64];
    int32_t count = 0;
    /* Keeps the digits inside the local array; a higher precision yields 40 decimals. */
    if (precision > 40) {
        precision = 40;
    }
    for (int32_t i = 0; i < precision; ++i) {
        fraction *= 10.0;
        int32_t digit = (int32_t)fraction;
        fraction -= digit;
        digits[count++] = (char)('0' + digit);
    }
    /* round on the next digit, carrying into the whole part */
    if ((int32_t)(fraction * 10.0) >= 5) {
        /* With value 9.996 and precision 2 the digits are "99" and the next one is 6, so both
           nines turn to zero, i falls to -1 and the whole part goes from 9 to 10, giving "10.00".
           With precision 0 there are no digits and the carry goes straight to the whole part: 2.5
           gives "3". */
        int32_t i = count - 1;
        for (; i >= 0; --i) {
            if (digits[i] == '9') {
                digits[i] = '0';
            } else {
                ++digits[i];
                break;
            }
        }
        if (i < 0) {
            ++whole;
        }
    }
    int32_t length = NetLibFmtUnsigned(text, whole, 10, 0);
    /* Without decimals the point is left out too. The text is not terminated; the returned length
       marks its end. */
    if (count > 0 && length + 1 + count < textSize) {
        text[length++] = '.';
        memcpy(text + length, digits, (size_t)count);
        length += count;
    }
    return length;
}

/* Returns the length of the full text without its terminator, even when the buffer was too small,
   so a result of size or more means truncation. */
int32_t NetLibVsnprintf(char* buffer, int32_t size, const char* format, va_list args) {
    /* A null buffer is treated as size 0, which lets a caller measure a text before allocating for
       it. */
    NetLibFmtOutT out = {buffer, buffer != NULL ? size : 0, 0};
    va_list ap;
    /* Arguments are taken from a copy, so the caller's va_list is not advanced and can be used for
       a second pass. */
    va_copy(ap, args);
    if (format == NULL) {
        format = "";
    }
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            NetLibFmtPut(&out, *f);
            continue;
        }
        ++f;
        /* A lone '%' at the end of the format is dropped; going on would step past the terminator. */
        if (*f == '\0') {
            break;
        }
        if (*f == '%') {
            NetLibFmtPut(&out, '%');
            continue;
        }
        int32_t left = 0, plus = 0, width = 0, precision = -1;
        char pad = ' ';
        /* Flags are taken once each in the order '-', '+', '#', '0'. '#' is accepted without
           effect. */
        if (*f == '-') {
            left = 1;
            ++f;
        }
        if (*f == '+') {
            plus = 1;
            ++f;
        }
        if (*f == '#') {
            ++f;
        }
        if (*f == '0') {
            pad = '0';
            ++f;
        }
        if (*f == '*') {
            width = va_arg(ap, int);
            /* A negative width argument means left alignment: -8 acts like "%-8". */
            if (width < 0) {
                left = 1;
                width = -width;
            }
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') {
                width = width * 10 + (*f++ - '0');
                /* The cap after each digit keeps the next multiplication far from overflow,
                   however many digits the format holds. */
                if (width > 4096) {
                    width = 4096;
                }
            }
        }
        if (*f == '.') {
            ++f;
            precision = 0;
            if (*f == '*') {
                precision = va_arg(ap, int);
                ++f;
            } else {
                while (*f >= '0' && *f <= '9') {
                    precision = precision * 10 + (*f++ - '0');
                    if (precision > 4096) {
                        precision = 4096;
                    }
                }
            }
        }
        /* size: 0 = 32-bit, 1 = 64-bit, 2 = 16-bit, 3 = 8-bit */
        int32_t sizeKind = 0, wide = 0;
        /* Two-letter sizes are tested before their one-letter beginnings, or "hh" would be read as
           "h" followed by an unknown conversion. A single 'l' leaves integers at 32 bits and only
           switches %s to 16-bit text. */
        if (f[0] == 'h' && f[1] == 'h') {
            sizeKind = 3;
            f += 2;
        } else if (f[0] == 'h') {
            sizeKind = 2;
            ++f;
        } else if (f[0] == 'l' && f[1] == 'l') {
            sizeKind = 1;
            f += 2;
        } else if (f[0] == 'l') {
            wide = 1;
            ++f;
        } else if (f[0] == 'q') {
            sizeKind = 1;
            ++f;
        } else if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
            sizeKind = 1;
            f += 3;
        } else if (f[0] == 'I' && f[1] == '3' && f[2] == '2') {
            f += 3;
        } else if (f[0] == 'I' || f[0] == 'L' || f[0] == 'j' || f[0] == 't' || f[0] == 'z') {
            ++f;
        }
        if (*f == '\0') {
            break;
        }

        char body[128];
        int32_t bodyLength = 0;
        const char* prefix = "";
        switch (*f) {
        case 'd':
        case 'i': {
            /* Shorter integers reach a variadic call promoted to int, so they are read as int and
               then narrowed: 0x1FF under "hh" prints as -1. */
            int64_t value = sizeKind == 1 ? va_arg(ap, long long) : (int64_t)va_arg(ap, int);
            if (sizeKind == 2) {
                value = (int16_t)value;
            } else if (sizeKind == 3) {
                value = (int8_t)value;
            } else if (sizeKind == 0) {
                value = (int32_t)value;
            }
            /* Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
               magnitude has no signed counterpart. */
            uint64_t magnitude = value < 0 ? (uint64_t)0 - (uint64_t)value : (uint64_t)value;
            prefix = value < 0 ? "-" : (plus ? "+" : "");
            bodyLength = NetLibFmtUnsigned(body, magnitude, 10, 0);
            NetLibFmtField(&out, prefix, body, bodyLength, width, left, pad);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t value =
                sizeKind == 1 ? va_arg(ap, unsigned long long) : (uint64_t)va_arg(ap, unsigned int);
            if (sizeKind == 2) {
                value = (uint16_t)value;
            } else if (sizeKind == 3) {
                value = (uint8_t)value;
            }
            uint32_t base = *f == 'u' ? 10 : (*f == 'o' ? 8 : 16);
            bodyLength = NetLibFmtUnsigned(body, value, base, *f == 'X');
            NetLibFmtField(&out, "", body, bodyLength, width, left, pad);
            break;
        }
        case 'c':
            body[0] = (char)va_arg(ap, int);
            NetLibFmtField(&out, "", body, 1, width, left, pad);
            break;
        case 'S':
            wide = 1;
            /* fall through */
        case 's': {
            if (wide) {
                const uint16_t* text = va_arg(ap, const uint16_t*);
                if (text == NULL) {
                    NetLibFmtField(&out, "", "(null)", 6, width, left, pad);
                    break;
                }
                int32_t length = 0;
                while (text[length] != 0) {
                    ++length;
                }
                /* NetLibFmtField takes char text only, so 16-bit text is padded and written here. */
                if (!left && width > length) {
                    NetLibFmtPad(&out, pad, width - length);
                }
                for (int32_t i = 0; i < length; ++i) {
                    /* Only the low byte of each unit is kept: 0x0141 comes out as 'A' (0x41). */
                    NetLibFmtPut(&out, (char)(text[i] & 0xff));
                }
                if (left && width > length) {
                    NetLibFmtPad(&out, pad, width - length);
                }
                break;
            }
            const char* text = va_arg(ap, const char*);
            if (text == NULL) {
                text = "(null)";
            }
            NetLibFmtField(&out, "", text, (int32_t)strlen(text), width, left, pad);
            break;
        }
        case 'p': {
            const void* pointer = va_arg(ap, const void*);
            if (pointer == NULL) {
                NetLibFmtField(&out, "", "(null)", 6, width, left, pad);
                break;
            }
            bodyLength = NetLibFmtUnsigned(body, (uint64_t)(uintptr_t)pointer, 16, 0);
            /* Flags and width from the format are ignored. The field of 17 is '$' plus 16 hex
               digits, so 0x1234 prints as "$0000000000001234". */
            NetLibFmtField(&out, "$", body, bodyLength, 17, 0, '0');
            break;
        }
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'F':
        case 'G': {
            double value = va_arg(ap, double);
            /* The constant is 2^64, the limit of the integer conversion in NetLibFmtFixed; NaN,
               infinities and larger magnitudes print as "(BIG)" instead. */
            if (isnan(value) || isinf(value) || fabs(value) >= 18446744073709551616.0) {
                NetLibFmtField(&out, "", "(BIG)", 5, width, left, pad);
                break;
            }
            /* The sign comes from the value before rounding, so -0.001 with two decimals prints
               "-0.00", while negative zero itself has no sign. */
            prefix = signbit(value) && value != 0.0 ? "-" : (plus ? "+" : "");
            bodyLength =
                NetLibFmtFixed(body, (int32_t)sizeof(body), fabs(value), precision < 0 ? 6 : precision);
            NetLibFmtField(&out, prefix, body, bodyLength, width, left, pad);
            break;
        }
        case 'C': {
            uint32_t code = va_arg(ap, uint32_t);
            for (int32_t i = 0; i < 4; ++i) {
                /* Takes the bytes from the highest down, with '*' for unprintable ones: 0x41424300
                   prints as "ABC*". */
                uint8_t c = (uint8_t)(code >> (24 - 8 * i));
                body[i] = (c >= 0x20 && c < 0x7f) ? (char)c : '*';
            }
            NetLibFmtField(&out, "", body, 4, width, left, pad);
            break;
        }
        case 'a': {
            uint32_t address = va_arg(ap, uint32_t);
            SocketInAddrGetText(address, body);
            NetLibFmtField(&out, "", body, (int32_t)strlen(body), width, left, pad);
            break;
        }
        case 'A': {
            const SockaddrT* addr = va_arg(ap, const SockaddrT*);
            if (addr == NULL) {
                NetLibFmtField(&out, "", "(null)", 6, width, left, pad);
                break;
            }
            char text[80];
            /* Leaves a valid empty string for the %s below should the address call write nothing. */
            text[0] = '\0';
            SockaddrInGetAddrText(addr, text, (int32_t)sizeof(text));
            uint16_t port = SockaddrInGetPort(addr);
            /* Port 80 adds ":80" after the bracket; port 0 is left out. */
            if (port != 0) {
                NetLibSnprintf(body, (int32_t)sizeof(body), "[%s]:%u", text, port);
            } else {
                NetLibSnprintf(body, (int32_t)sizeof(body), "[%s]", text);
            }
            NetLibFmtField(&out, "", body, (int32_t)strlen(body), width, left, pad);
            break;
        }
        case 'n': {
            int32_t* count = va_arg(ap, int32_t*);
            /* Stores the characters produced so far, including those that did not fit in the
               buffer. */
            if (count != NULL) {
                *count = out.length;
            }
            break;
        }
        /* An unknown conversion prints nothing and takes no argument. */
        default:
            break;
        }
    }
    va_end(ap);
    if (out.size > 0) {
        /* Terminates at the end of the text or, when it was cut, in the last byte: size 8 and
           length 12 put it at index 7. */
        out.buffer[out.length < out.size - 1 ? out.length : out.size - 1] = '\0';
    }
    return out.length;
}

int32_t NetLibSnprintf(char* buffer, int32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t length = NetLibVsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}
