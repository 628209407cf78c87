/*
 * Checks the HTTP helpers as plain functions over text, with no connection involved. Header lookup
 * comes first, then status codes, URL splitting and percent-encoding, Base64 in both directions,
 * and last the packing of a status into one result word. The tests share no state, so their order
 * is free. Much of the checking is about buffer limits: whether a short output is cut, emptied or
 * left untouched differs between the helpers, and callers depend on that difference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "netsdk/http/httputil.h"

TEST(HttpHeader, FindAndCopyValues) {
    const char* header = "HTTP/1.1 404 Not Found\r\n"
                         "content-length: 5\r\n"
                         "X-Folded: a\r\n b\r\n\tc\r\n"
                         "X-Empty:\r\n"
                         "Server:   vey\r\n\r\n";
    // The name is matched without regard to case. The result points into the header itself, so the
    // value runs on to its line end and is not terminated there.
    const char* value = HttpHeaderFind(header, "Content-Length");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value[0], '5');
    EXPECT_EQ(HttpHeaderFind(header, "Missing"), nullptr);
    // "length" occurs inside "content-length", but a name has to match from the start of its line.
    EXPECT_EQ(HttpHeaderFind(header, "length"), nullptr);
    // A field that is present but empty gives a pointer to its line end, which keeps it distinct
    // from the null of a missing field.
    EXPECT_EQ(HttpHeaderFind(header, "X-Empty")[0], '\r');

    char buffer[32];
    const char* end = nullptr;
    // A folded value is joined without its line breaks and the blanks that follow them: "a", " b"
    // and a tabbed "c" become "abc". The end pointer stops at the CRLF after the last folded line,
    // not after the first.
    EXPECT_EQ(HttpHeaderGetValue(nullptr, header, "x-folded", buffer, sizeof(buffer), &end), 0);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(std::string(end, 2), "\r\n");
    EXPECT_EQ(HttpHeaderGetValue(nullptr, header, "server", buffer, sizeof(buffer), nullptr), 0);
    EXPECT_STREQ(buffer, "vey");
    // Without a buffer the call returns the room needed, terminator included: 3 characters of
    // "vey" and 1 make 4.
    EXPECT_EQ(HttpHeaderGetValue(nullptr, header, "server", nullptr, 0, nullptr), 4);
    EXPECT_EQ(HttpHeaderGetValue(nullptr, header, "nothere", buffer, sizeof(buffer), nullptr), -1);
    // One byte short is a failure, not a cut: the result is -1 and the buffer is left as an empty
    // string. Four bytes, below, fit exactly.
    char small[3];
    EXPECT_EQ(HttpHeaderGetValue(nullptr, header, "server", small, sizeof(small), nullptr), -1);
    EXPECT_STREQ(small, "");
    char exact[4];
    EXPECT_EQ(HttpHeaderGetValue(nullptr, header, "server", exact, sizeof(exact), nullptr), 0);
    EXPECT_STREQ(exact, "vey");
    EXPECT_EQ(HttpHeaderCopyValue(nullptr, buffer, sizeof(buffer), nullptr), -1);
}

TEST(HttpHeader, StatusCode) {
    EXPECT_EQ(HttpParseStatusCode("HTTP/1.1 200 OK\r\n"), 200);
    EXPECT_EQ(HttpParseStatusCode("HTTP/1.0    404 Not Found"), 404);
    EXPECT_EQ(HttpParseStatusCode("HTTP/1.1 OK"), 0);
    EXPECT_EQ(HttpParseStatusCode("garbage"), 0);
    EXPECT_EQ(HttpParseStatusCode(nullptr), 0);
}

TEST(HttpUrl, Splitting) {
    // The given flag is 1 only when the port really comes from the URL. A port of 0, an empty one
    // or 99999, which is out of range, falls back to the scheme's default of 80 or 443 with the
    // flag at 0.
    struct {
        const char *url, *scheme, *host;
        int port, secure, given;
        const char* rest;
    } cases[] = {
        {"https://certs.example.com:8443/a?b", "https", "certs.example.com", 8443, 1, 1, "/a?b"},
        {"certs.example.com/x", "", "certs.example.com", 80, 0, 0, "/x"},
        {"HTTPS://h/", "HTTPS", "h", 443, 1, 0, "/"},
        {"http://h:0/p", "http", "h", 80, 0, 0, "/p"},
        {"https://h:/p", "https", "h", 443, 1, 0, "/p"},
        {"  http://h?q=1", "http", "h", 80, 0, 0, "?q=1"},
        {"ftp://user@h:21", "ftp", "user@h", 21, 0, 1, ""},
        {"http://h:99999/", "http", "h", 80, 0, 0, "/"},
    };
    for (const auto& c : cases) {
        char scheme[16], host[64];
        // Starting at -1, a value none of the cases expects, shows that the parser writes these
        // three outputs even when the URL holds no port.
        int32_t port = -1, secure = -1, given = -1;
        const char* rest =
            HttpUrlParseEx(c.url, scheme, sizeof(scheme), host, sizeof(host), &port, &secure, &given);
        EXPECT_STREQ(scheme, c.scheme) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(secure, c.secure) << c.url;
        EXPECT_EQ(given, c.given) << c.url;
        EXPECT_STREQ(rest, c.rest) << c.url;
    }
    // Unlike a header value, a host that is too long is cut to fit: five bytes keep "long". The
    // rest of the URL is still found behind the full name, and the scheme output may be null.
    char host[5];
    int32_t port = 0, secure = 0;
    EXPECT_STREQ(HttpUrlParse("http://longhostname/x", nullptr, 0, host, sizeof(host), &port, &secure), "/x");
    EXPECT_STREQ(host, "long");
}

TEST(HttpUrl, Encoding) {
    char query[64] = "q?";
    // The text is appended and the result is the new total length: 4 for "q?k=" and 9 for
    // "a%20b%2Fc" make 13. The number below adds 8 more, its minus sign being escaped too.
    EXPECT_EQ(HttpUrlEncodeStr(query, sizeof(query), "k=", "a b/c"), 13);
    EXPECT_STREQ(query, "q?k=a%20b%2Fc");
    EXPECT_EQ(HttpUrlEncodeInt(query, sizeof(query), "&n=", -12), 21);
    EXPECT_STREQ(query, "q?k=a%20b%2Fc&n=%2D12");
    char table[256];
    // The default table is copied before it is changed. An entry that holds its own character lets
    // it pass unescaped, so '-' and '.' stay as they are while 0xFF still becomes %FF.
    memcpy(table, HttpUrlEncodeDefaultTable(), sizeof(table));
    table['-'] = '-';
    table['.'] = '.';
    char fetch[64] = "";
    HttpUrlEncodeStrTable(fetch, sizeof(fetch), "v=", "1.2-x\xff", table);
    EXPECT_STREQ(fetch, "v=1.2-x%FF");
    char digits[32] = "";
    HttpUrlEncodeStr(digits, sizeof(digits), "", "0123456789azAZ_~");
    EXPECT_STREQ(digits, "0123456789azAZ%5F%7E");
    char small[8] = "";
    // The result is the length the whole text would have, 9 for "key=a%20b", though only 7
    // characters fit. A result not below the size therefore means the text was cut, here in the
    // middle of an escape.
    EXPECT_EQ(HttpUrlEncodeStr(small, sizeof(small), "key=", "a b"), 9);
    EXPECT_STREQ(small, "key=a%2");
}

TEST(HttpBase64, Rfc4648Vectors) {
    const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (int i = 0; i < 7; ++i) {
        char out[16];
        EXPECT_EQ(TallisBase64Encode((int32_t)strlen(plain[i]), plain[i], out), (int32_t)strlen(coded[i]));
        EXPECT_STREQ(out, coded[i]);
        uint8_t back[16] = {};
        EXPECT_EQ(Base64DecodedSize((int32_t)strlen(coded[i]), coded[i], back), (int32_t)strlen(plain[i]));
        EXPECT_EQ(memcmp(back, plain[i], strlen(plain[i])), 0);
        // With no output the call only measures, and must give the same size as the real decoding.
        EXPECT_EQ(Base64DecodedSize((int32_t)strlen(coded[i]), coded[i], nullptr), (int32_t)strlen(plain[i]));
    }
    char tight[9];
    // Six bytes make eight characters, and the terminator needs a ninth; with a size of 8 the call
    // fails.
    EXPECT_EQ(Base64EncodeAlphabet((const uint8_t*)"foobar", 6, tight, 9,
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop"
                                   "qrstuvwxyz0123456789+/"),
              8);
    EXPECT_EQ(Base64EncodeAlphabet((const uint8_t*)"foobar", 6, tight, 8,
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop"
                                   "qrstuvwxyz0123456789+/"),
              -1);
}

TEST(HttpBase64, DecodingRejectsMalformedInput) {
    uint8_t out[16];
    EXPECT_EQ(Base64DecodeBounded("TWE=", 4, out, sizeof(out)), 2);
    EXPECT_EQ(memcmp(out, "Ma", 2), 0);
    // Missing padding is an error, whereas line breaks are skipped: the seven characters below
    // hold one group of four and give 3 bytes.
    EXPECT_EQ(Base64DecodeBounded("TWE", 3, out, sizeof(out)), 0);
    EXPECT_EQ(Base64DecodeBounded("TW\r\nFu\n", 7, out, sizeof(out)), 3);
    EXPECT_EQ(Base64DecodeBounded("TWE=\r\n", 6, out, sizeof(out)), 2);
    const char* bad[] = {"TW!u", "T===", "TW=u", "TWE=TWFu", "TWFu~", "TW\x80u", "====", "TWFuT"};
    for (const char* text : bad) {
        EXPECT_EQ(Base64DecodeBounded(text, (int32_t)strlen(text), out, sizeof(out)), 0) << text;
        EXPECT_EQ(Base64DecodeBool((int32_t)strlen(text), text, out), 0) << text;
    }
    // The bound is compared with the decoded size: two full groups give 6 bytes and fail against
    // 5, while one '=' brings the next text down to exactly 5.
    EXPECT_EQ(Base64DecodeBounded("TWFuTWFu", 8, out, 5), 0);
    EXPECT_EQ(Base64DecodeBounded("TWFuTWE=", 8, out, 5), 5);
    EXPECT_EQ(Base64DecodeBool(4, "TWFu", out), 1);
    // With an output the result is 1 for success; without one it is the decoded size, 3.
    EXPECT_EQ(Base64DecodeBool(4, "TWFu", nullptr), 3);
    EXPECT_EQ(Base64DecodeBool(4, nullptr, out), 0);
}

// A text that fails anywhere leaves the output untouched, even after valid groups or with too little room.
TEST(HttpBase64, FailedDecodingWritesNothing) {
    // Most of these begin with a valid group, so a decoder that wrote as it went would already
    // have stored three bytes. The explicit length of 9 keeps the zero byte and what follows it
    // inside the string.
    const std::string bad[] = {"TWFuTW!u", "TWFuTWFuT", "TWFu====", "TWFuTWE=TWFu",
                               std::string("TWFu\0TWFu", 9)};
    for (const std::string& text : bad) {
        uint8_t out[16];
        memset(out, 0xa5, sizeof(out));
        const int32_t length = (int32_t)text.size();
        EXPECT_EQ(Base64DecodeBounded(text.data(), length, out, sizeof(out)), 0) << text;
        EXPECT_EQ(Base64DecodedSize(length, text.data(), out), 0) << text;
        EXPECT_EQ(Base64DecodeBool(length, text.data(), out), 0) << text;
        for (uint8_t b : out) {
            ASSERT_EQ(b, 0xa5) << text;
        }
    }
    // Valid text, but more than the output holds.
    uint8_t small[4];
    memset(small, 0xa5, sizeof(small));
    EXPECT_EQ(Base64DecodeBounded("TWFuTWFu", 8, small, sizeof(small)), 0);
    for (uint8_t b : small) {
        EXPECT_EQ(b, 0xa5);
    }
}

TEST(HttpResult, PackedCodes) {
    // 404 is 0x194 in the low half and the module 0x81 sits above it. 0x20000000 is set in both
    // results, and the last argument adds the top bit.
    EXPECT_EQ(NetLibResultCode(HTTP_RESULT_MODULE, 404, 1), 0xA0810194u);
    EXPECT_EQ(NetLibResultCode(HTTP_RESULT_MODULE, 200, 0), 0x208100C8u);
    // Oversized parts are masked so that they cannot spill into their neighbours: the module keeps
    // 11 bits, 0x7FF, and the code 16 bits, 0x2345.
    EXPECT_EQ(NetLibResultCode(0xFFFF, 0x12345, 0), 0x27FF2345u);
}
