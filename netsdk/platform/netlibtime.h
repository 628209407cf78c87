/* Wall-clock time of the SDK: current time, local time, date texts and their parsing. */
#ifndef NETSDK_PLATFORM_NETLIBTIME_H
#define NETSDK_PLATFORM_NETLIBTIME_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Text forms of NetLibTimeToString. */
#define NETLIB_TIMEFORM_ISO (0)     /* 1994-11-06T08:49:37Z */
#define NETLIB_TIMEFORM_COMPACT (1) /* 19941106T084937Z */
#define NETLIB_TIMEFORM_HTTP (2)    /* Sun,  6 Nov 1994 08:49:37 GMT */

/* Parse forms of NetLibTimeStrParseType. */
#define NETLIB_TIMEPARSE_SEPARATED (0) /* YYYY?MM?DD?HH?MM?SS */
#define NETLIB_TIMEPARSE_UTCTIME (3)   /* YYMMDDHHMMSS */
#define NETLIB_TIMEPARSE_GENTIME (4)   /* YYYYMMDDHHMMSS */

/* Seconds since 1970-01-01 00:00:00 UTC. */
int64_t NetLibTime(void);
int64_t NetLibTimeRaw(void);
struct tm* NetLibLocalTime(struct tm* record, int64_t seconds);
struct tm* NetLibLocalTimeRaw(struct tm* record, int64_t seconds);
/* Local time minus UTC in seconds (computed once). */
int32_t NetLibTimeZoneOffset(void);
/* Null for an unknown form. */
char* NetLibTimeToString(const struct tm* record, int32_t form, int32_t local, char* buffer, int32_t size);
/* Seconds of an HTTP date (RFC 1123, RFC 850 or asctime form); 0 when unreadable. */
int64_t NetLibTimeStrParse(const char* text);
int64_t NetLibTimeStrParseType(const char* text, int32_t form);
/* Seconds of a broken-down UTC time (1970 to 9999); 0 when it names no real time. */
int64_t NetLibTmToEpoch(const struct tm* record);

#ifdef __cplusplus
}
#endif

#endif
