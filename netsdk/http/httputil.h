/* HTTP text helpers: header values, status codes, URLs, URL-encoding, Base64 and result codes. */
#ifndef NETSDK_HTTP_HTTPUTIL_H
#define NETSDK_HTTP_HTTPUTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module number of the HTTP client in packed result codes. */
#define HTTP_RESULT_MODULE (129)

/* Value of a header line "name:" (case-blind, at a line start), after its blanks; null when absent. */
const char* HttpHeaderFind(const char* header, const char* name);
/* -1 when absent; otherwise HttpHeaderCopyValue of the value. The client is not used. */
int32_t HttpHeaderGetValue(const void* client, const char* header, const char* name, char* buffer,
                           int32_t size, const char** end);
/* Copies a value up to its CRLF, joining folded lines. With a buffer: 0, or -1 when it does not fit
   (buffer emptied). Without a buffer: the length + 1. Null value: -1. */
int32_t HttpHeaderCopyValue(const char* value, char* buffer, int32_t size, const char** end);
/* Status code of a status line ("HTTP/1.1 200 OK"), 0 when there is none. */
int32_t HttpParseStatusCode(const char* line);

/* Splits [scheme:][//]host[:port]rest; returns the rest (path and query). Outputs may be null. */
const char* HttpUrlParseEx(const char* url, char* scheme, int32_t schemeSize, char* host, int32_t hostSize,
                           int32_t* port, int32_t* secure, int32_t* portGiven);
const char* HttpUrlParse(const char* url, char* scheme, int32_t schemeSize, char* host, int32_t hostSize,
                         int32_t* port, int32_t* secure);

/* Appends key and URL-encoded text behind the query text; returns the length the full text needs.
   A table entry '0' means "write as %XX"; anything else writes the byte as it is. */
int32_t HttpUrlEncodeStr(char* query, int32_t size, const char* key, const char* text);
int32_t HttpUrlEncodeInt(char* query, int32_t size, const char* key, int32_t number);
int32_t HttpUrlEncodeStrTable(char* query, int32_t size, const char* key, const char* text,
                              const char* table);
/* The default table: ASCII letters and digits kept. */
const char* HttpUrlEncodeDefaultTable(void);

/* Standard Base64 (RFC 4648) with padding, NUL-terminated; returns the encoded length. The output
   holds at least (length + 2) / 3 * 4 + 1 characters. */
int32_t TallisBase64Encode(int32_t length, const char* data, char* output);
/* -1 when outputSize < (length + 2) / 3 * 4 + 1, else the encoded length. */
int32_t Base64EncodeAlphabet(const uint8_t* data, int32_t length, char* output, int32_t outputSize,
                             const char* alphabet);
/* Decoded byte count, 0 on any error (bad character, short group, data after padding, no room). */
int32_t Base64DecodeBounded(const char* text, int32_t length, uint8_t* output, int32_t outputSize);
/* Decoded byte count without an output limit; output may be null to measure. */
int32_t Base64DecodedSize(int32_t length, const char* text, uint8_t* output);
/* With an output: 1 on success, 0 on failure. Without: the decoded size. */
int32_t Base64DecodeBool(int32_t length, const char* text, uint8_t* output);

/* Packed result: bit 31 failure, bit 29 set, bits 16-26 module, bits 0-15 code. */
uint32_t NetLibResultCode(int32_t module, int32_t code, int32_t failure);

#ifdef __cplusplus
}
#endif

#endif
