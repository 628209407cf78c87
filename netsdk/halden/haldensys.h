/* What the connection manager needs from the system: network adapters and the user's language. */
#ifndef NETSDK_HALDEN_HALDENSYS_H
#define NETSDK_HALDEN_HALDENSYS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 6-byte physical address of the first Ethernet or wireless adapter (with requireAddress, only one
   that carries a unicast IPv4 address). 0 found; -1 the list could not be read; -3 no such adapter. */
int32_t HaldenSysMacAddress(uint8_t address[6], int32_t requireAddress);
/* The user's language and country as two letters each ("en", "US"); 0, or -1 when unknown. */
int32_t HaldenSysLocale(char language[3], char country[3]);

#ifdef __cplusplus
}
#endif

#endif
