/* Socket address records of the SDK and their text forms. */
#ifndef NETSDK_SOCKET_SOCKADDR_H
#define NETSDK_SOCKET_SOCKADDR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Address families as the SDK numbers them. */
#define SOCKET_AF_INET (2)
#define SOCKET_AF_INET6 (23)

#define SOCKET_ADDR_IN_LEN (16)
#define SOCKET_ADDR_IN6_LEN (28)

/* Generic 16-byte socket address: family (host order) followed by family-specific bytes. */
typedef struct SockaddrT {
    uint16_t family;
    uint8_t data[14];
} SockaddrT;

/* IPv4: port and address in network order, then 8 bytes (bytes 8 to 11 carry a receive tick). */
typedef struct SockaddrInT {
    uint16_t family;
    uint16_t port;
    uint8_t addr[4];
    uint8_t zero[8];
} SockaddrInT;

/* IPv6: port in network order, flow information, 16 address bytes, scope. */
typedef struct SockaddrIn6T {
    uint16_t family;
    uint16_t port;
    uint32_t flowInfo;
    uint8_t addr[16];
    uint32_t scopeId;
} SockaddrIn6T;

/* Big enough for either kind. */
typedef union SockaddrStorageT {
    SockaddrT any;
    SockaddrInT in;
    SockaddrIn6T in6;
} SockaddrStorageT;

uint16_t SocketNtohs(uint16_t value);
uint16_t SocketHtons(uint16_t value);
uint32_t SocketNtohl(uint32_t value);
uint32_t SocketHtonl(uint32_t value);

/* IPv4 socket address helpers (address in host order). */
void SockaddrInit(SockaddrT* addr, int32_t family);
uint32_t SockaddrInGetAddr(const SockaddrT* addr);
void SockaddrInSetAddr(SockaddrT* addr, uint32_t address);
uint16_t SockaddrInGetPort(const SockaddrT* addr);
void SockaddrInSetPort(SockaddrT* addr, uint16_t port);
uint32_t SockaddrInGetMisc(const SockaddrT* addr);
void SockaddrInSetMisc(SockaddrT* addr, uint32_t value);

/* Dotted decimal of a host-order address; the buffer holds at least 16 characters. */
char* SocketInAddrGetText(uint32_t address, char* buffer);
/* Four decimal parts separated by '.', each taken modulo 256; 0 otherwise. */
uint32_t SocketInTextGetAddr(const char* text);
/* Address text of an IPv4 or IPv6 socket address; null for other families. */
char* SockaddrInGetAddrText(const SockaddrT* addr, char* buffer, int32_t size);
/* Sets the address from text; 0 or -1. */
int32_t SockaddrInSetAddrText(SockaddrT* addr, const char* text);

/* Canonical IPv6 text of an IPv6 socket address (RFC 5952 style). */
char* SocketIp6ToText(const void* addr6, char* buffer, int32_t size);
/* Parses IPv6 text into the socket address's 16 address bytes; 0, or -1 when malformed. */
int32_t SocketIp6FromText(void* addr6, const char* text);

#ifdef __cplusplus
}
#endif

#endif
