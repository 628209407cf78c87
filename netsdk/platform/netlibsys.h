/* Operating-system services of the platform layer (clock, sleep, system random source). */
#ifndef NETSDK_PLATFORM_NETLIBSYS_H
#define NETSDK_PLATFORM_NETLIBSYS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Monotonic milliseconds, wrapping at 2^32. */
uint32_t NetLibSysTickMs(void);
/* Monotonic counter and its frequency in counts per second. */
uint64_t NetLibSysCounter(void);
uint64_t NetLibSysCounterFrequency(void);
void NetLibSysSleepMs(uint32_t milliseconds);
/* Fills the buffer from the system's cryptographic source; 0 on success, -1 on failure. */
int32_t NetLibSysRandomBytes(void* buffer, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
