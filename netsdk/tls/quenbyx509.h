/* Quenby's DER reader and the object-identifier table, shared by the certificate and key parsers. */
#ifndef NETSDK_TLS_QUENBYX509_H
#define NETSDK_TLS_QUENBYX509_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* DER tags the module reads. */
#define QUENBY_ASN_BOOLEAN (0x01)
#define QUENBY_ASN_INTEGER (0x02)
#define QUENBY_ASN_BIT_STRING (0x03)
#define QUENBY_ASN_OCTET_STRING (0x04)
#define QUENBY_ASN_NULL (0x05)
#define QUENBY_ASN_OID (0x06)
#define QUENBY_ASN_UTF8_STRING (0x0C)
#define QUENBY_ASN_PRINTABLE_STRING (0x13)
#define QUENBY_ASN_T61_STRING (0x14)
#define QUENBY_ASN_UTC_TIME (0x17)
#define QUENBY_ASN_GENERALIZED_TIME (0x18)
#define QUENBY_ASN_SEQUENCE (0x30)
#define QUENBY_ASN_SET (0x31)
#define QUENBY_ASN_CONTEXT_0 (0xA0)
#define QUENBY_ASN_CONTEXT_1 (0xA1)
#define QUENBY_ASN_CONTEXT_2 (0xA2)
#define QUENBY_ASN_CONTEXT_3 (0xA3)
/* dNSName inside a GeneralNames list: context tag 2, primitive. */
#define QUENBY_ASN_DNS_NAME (0x82)
#define QUENBY_ASN_CONSTRUCTED (0x20)

/* Long-form lengths use at most this many bytes. */
#define QUENBY_DER_LENGTH_BYTES_MAX (4)

/* One element: tag, where its value lies and where it ends (offsets into the buffer read). */
typedef struct QuenbyDerT {
    uint8_t tag;
    int32_t start;  /* offset of the tag byte */
    int32_t value;  /* offset of the first value byte */
    int32_t length; /* value length */
    int32_t end;    /* offset just past the value */
} QuenbyDerT;

/* Reads the element at offset pos, which must end by limit (limit <= the buffer's length):
   0, or -1 for a missing, malformed or overrunning element. */
int32_t QuenbyDerRead(const uint8_t* data, int32_t pos, int32_t limit, QuenbyDerT* elem);
/* Same, and the tag must be the one expected. */
int32_t QuenbyDerExpect(const uint8_t* data, int32_t pos, int32_t limit, uint8_t tag, QuenbyDerT* elem);
/* Value of an INTEGER as unsigned bytes: one leading zero byte dropped. */
void QuenbyDerUnsigned(const uint8_t* data, const QuenbyDerT* elem, const uint8_t** bytes, int32_t* length);
/* The table value of an object identifier (the value bytes of an OID element); 0 when not known. */
int32_t QuenbyOidLookup(const uint8_t* bytes, int32_t length);

/* Adds CA records from trusted deployment text without verifying them: PEM blocks, each optionally
   preceded by a line "Quenby-CA-Flags: <n>" (the built-in data file's form; the makers' CAs come this
   way). They are freed with the run-time additions. Returns the number added. */
int32_t QuenbyCACertAddTrusted(const char* text, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
