/*
 * Turns raw text into XML or JSON text piece by piece, so that long values pass through a small
 * fixed buffer. EscapeChunk does the work: ASCII bytes go through the rules of the chosen mode,
 * higher bytes are checked as UTF-8 and replaced when they do not fit. EscapedLength and
 * WriteEscaped run the same loop over it, one counting and the other writing, so for unchanged
 * text the count equals the bytes written. No state is kept between calls; the loops advance by
 * the consumed count.
 */
#include "crashreporter/kelvry/ReportText.h"

#include <cstring>

namespace Vey::Kelvry {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at text, 0 when the bytes there are not one.
size_t validSequence(const uint8_t* text, size_t available) {
    const uint8_t lead = text[0];
    if (lead < 0x80) {
        return 1;
    }
    size_t need = 0;
    // These bounds apply to the second byte alone; later bytes take the full range 0x80 to 0xBF.
    // They shut out overlong forms after E0 and F0, and values above U+10FFFF after F4.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (available < need || text[1] < low || text[1] > high) {
        return 0;
    }
    for (size_t i = 2; i < need; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) {
            return 0;
        }
    }
    // U+FFFE and U+FFFF are not characters of an XML document.
    if (need == 3 && lead == 0xEF && text[1] == 0xBF && (text[2] == 0xBE || text[2] == 0xBF)) {
        return 0;
    }
    return need;
}

// The escape of a single ASCII byte, or null when it stands for itself.
const char* asciiEscape(TextEscape mode, uint8_t c, char* scratch) {
    if (mode == TextEscape::kXml) {
        switch (c) {
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '&':
            return "&amp;";
        case '"':
            return "&quot;";
        case '\'':
            return "&apos;";
        case '\t':
            return "&#9;";
        case '\n':
            return "&#10;";
        case '\r':
            return "&#13;";
        default:
            return c < 0x20 ? kReplacement : nullptr; // other controls cannot appear in XML 1.0
        }
    }
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    default:
        if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            std::memcpy(scratch, "\\u00", 4);
            scratch[4] = kHex[c >> 4];
            scratch[5] = kHex[c & 15];
            scratch[6] = '\0';
            return scratch;
        }
        return nullptr;
    }
}

} // namespace

size_t EscapeChunk(TextEscape mode, const char* text, size_t length, size_t* consumed, char* out,
                   size_t capacity) {
    const auto* in = reinterpret_cast<const uint8_t*>(text);
    size_t used = 0;
    size_t produced = 0;
    char scratch[8];
    while (used < length) {
        const char* piece = nullptr;
        size_t pieceLength = 0;
        size_t take = 1;
        if (in[used] < 0x80) {
            piece = asciiEscape(mode, in[used], scratch);
            if (piece == nullptr) {
                piece = reinterpret_cast<const char*>(in + used);
                pieceLength = 1;
            } else {
                pieceLength = std::strlen(piece);
            }
        } else {
            take = validSequence(in + used, length - used);
            if (take == 0) {
                // Only one byte is skipped, so that a valid character right after a bad byte
                // survives. A cut sequence E2 82 at the end of the text gives two replacements.
                take = 1;
                piece = kReplacement;
                pieceLength = 3;
            } else {
                piece = reinterpret_cast<const char*>(in + used);
                pieceLength = take;
            }
        }
        // A piece goes out whole or not at all. With 3 bytes of room left, the 5 bytes of an
        // escaped ampersand wait for the next call.
        if (produced + pieceLength > capacity) {
            break;
        }
        std::memcpy(out + produced, piece, pieceLength);
        produced += pieceLength;
        used += take;
    }
    if (consumed != nullptr) {
        *consumed = used;
    }
    return produced;
}

size_t EscapedLength(TextEscape mode, const char* text, size_t length) {
    char block[1024];
    size_t total = 0;
    while (length > 0) {
        size_t consumed = 0;
        // The block is larger than the longest piece of 6 bytes, so each round consumes at least
        // one byte and the loop ends.
        total += EscapeChunk(mode, text, length, &consumed, block, sizeof(block));
        text += consumed;
        length -= consumed;
    }
    return total;
}

bool WriteEscaped(IReportWriter& writer, TextEscape mode, const char* text, size_t length) {
    char block[1024];
    while (length > 0) {
        size_t consumed = 0;
        const size_t produced = EscapeChunk(mode, text, length, &consumed, block, sizeof(block));
        if (!writer.write(block, static_cast<int32_t>(produced))) {
            return false;
        }
        text += consumed;
        length -= consumed;
    }
    return true;
}

} // namespace Vey::Kelvry
