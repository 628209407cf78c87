/* Halden: the SDK's connection manager. Starts and stops the networking modules in order, reference
   counted and process-wide, and answers the machine's network identity. */
#ifndef NETSDK_HALDEN_HALDEN_H
#define NETSDK_HALDEN_HALDEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALDEN_NODISCARD __attribute__((warn_unused_result))

/* HaldenStartup results. */
#define HALDEN_ERR_MEMORY (-2)
#define HALDEN_ERR_SOCKET (-3)
#define HALDEN_ERR_CERTFETCH (-4)
#define HALDEN_ERR_TLS (-5)
#define HALDEN_ERR_UPNP (-6)

/* The SDK version 15.1.5.0.1 ('vers'). */
#define HALDEN_VERSION (1501050001)
/* Slots of the update list. */
#define HALDEN_IDLE_SLOTS (32)

typedef void(HaldenIdleFuncT)(void* argument);

/* 0 started (or already started: the reference count grows); a negative HALDEN_ERR_ code otherwise. */
HALDEN_NODISCARD int32_t HaldenStartup(const char* parameters);
/* -2 not started; -1 other users remain; 0 stopped. */
int32_t HaldenShutdown(uint32_t reserved);
int32_t HaldenStatus(int32_t selector, int32_t value, void* buffer, int32_t size);
uint32_t HaldenTick(void);
void HaldenSleep(uint32_t milliseconds);
/* "$" and twelve lower-case hex digits; empty when no MAC address could be read. */
const char* HaldenMacAddressString(void);
/* 0 added; -1 already listed; -2 list full. */
int32_t HaldenIdleAdd(HaldenIdleFuncT* function, void* argument);
/* 0 removed; -1 not listed. */
int32_t HaldenIdleDel(HaldenIdleFuncT* function, void* argument);
/* Runs every listed update once (nothing in the SDK calls it on its own). */
void HaldenIdleRun(void);
/* Value of key up to a blank (at most size - 1 characters), else the default; returns the length. */
int32_t HaldenParamGet(char* destination, int32_t size, const char* key, const char* parameters,
                       const char* defaultValue);
/* Four characters language (lower) and country (upper), first in the most significant byte; 'zzZZ'. */
int32_t HaldenLocaleFromLangId(uint16_t langId);

#ifdef __cplusplus
}
#endif

#endif
