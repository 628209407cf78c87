/* Wall-clock conversions and date parsing. */
#include "netsdk/platform/netlibtime.h"

#include <stdatomic.h>

#include "netsdk/platform/netlib.h"

/* The closing NULL ends the search in NetLibFindName and is also the entry the HTTP form picks for
   a bad weekday (index 7) or month (index 12). */
static const char* const NetLib_WeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", NULL};
static const char* const NetLib_MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                                "Aug", "Sep", "Oct", "Nov", "Dec", NULL};

static _Atomic int32_t NetLib_iTimeZoneOffset = -1;
/* Set only after the offset is stored, so a thread that sees 1 also sees the offset. Two first
   callers may both compute it, which does no harm beyond the repeated work. */
static atomic_int NetLib_bTimeZoneKnown = 0;

int64_t NetLibTimeRaw(void) {
    return (int64_t)time(NULL);
}

int64_t NetLibTime(void) {
    return NetLibTimeRaw();
}

struct tm* NetLibLocalTimeRaw(struct tm* record, int64_t seconds) {
    time_t value = (time_t)seconds;
    /* On failure the caller gets a zeroed record, not a null pointer. */
    if (localtime_r(&value, record) == NULL) {
        NetLibMemClear(record, (int32_t)sizeof(*record));
    }
    return record;
}

struct tm* NetLibLocalTime(struct tm* record, int64_t seconds) {
    return NetLibLocalTimeRaw(record, seconds);
}

/* Seconds to add to UTC to get local time. It is worked out on the first call, and later calls
   return that same value. */
int32_t NetLibTimeZoneOffset(void) {
    if (!atomic_load(&NetLib_bTimeZoneKnown)) {
        time_t now = time(NULL);
        struct tm local, utc;
        localtime_r(&now, &local);
        gmtime_r(&now, &utc);
        local.tm_isdst = -1;
        utc.tm_isdst = -1;
        /* mktime reads both records as local time, so their difference is the zone offset: 14:00
           local against 12:00 UTC gives 7200. */
        int32_t offset = (int32_t)(mktime(&local) - mktime(&utc));
        atomic_store(&NetLib_iTimeZoneOffset, offset);
        atomic_store(&NetLib_bTimeZoneKnown, 1);
    }
    return atomic_load(&NetLib_iTimeZoneOffset);
}

/* Prints the fields as they are, without converting between zones; local only drops the "Z". The
   HTTP form says GMT regardless, so its record must hold UTC. An unknown form returns NULL and
   leaves the buffer alone. */
char* NetLibTimeToString(const struct tm* record, int32_t form, int32_t local, char* buffer, int32_t size) {
    const char* suffix = local ? "" : "Z";
    switch (form) {
    case NETLIB_TIMEFORM_ISO:
        NetLibSnprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d%s", record->tm_year + 1900,
                       record->tm_mon + 1, record->tm_mday, record->tm_hour, record->tm_min, record->tm_sec,
                       suffix);
        return buffer;
    case NETLIB_TIMEFORM_COMPACT:
        NetLibSnprintf(buffer, size, "%04d%02d%02dT%02d%02d%02d%s", record->tm_year + 1900,
                       record->tm_mon + 1, record->tm_mday, record->tm_hour, record->tm_min, record->tm_sec,
                       suffix);
        return buffer;
    case NETLIB_TIMEFORM_HTTP: {
        /* out-of-range fields select the list's null entry, printed as "(null)" */
        uint32_t weekday = (uint32_t)record->tm_wday > 6 ? 7 : (uint32_t)record->tm_wday;
        uint32_t month = (uint32_t)record->tm_mon > 11 ? 12 : (uint32_t)record->tm_mon;
        NetLibSnprintf(buffer, size, "%s, %2d %s %4d %02d:%02d:%02d GMT", NetLib_WeekdayNames[weekday],
                       record->tm_mday, NetLib_MonthNames[month], record->tm_year + 1900, record->tm_hour,
                       record->tm_min, record->tm_sec);
        return buffer;
    }
    default:
        return NULL;
    }
}

static int32_t NetLibIsLeap(int64_t year) {
    /* 2000 is a leap year through the last test; 2100 is not. */
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static int32_t NetLibDaysInMonth(int64_t year, int32_t month) {
    static const int32_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    /* The month counts from 0 and indexes the table unchecked, so callers must have limited it to
       0 to 11. */
    return days[month] + (month == 1 && NetLibIsLeap(year));
}

int64_t NetLibTmToEpoch(const struct tm* record) {
    /* the same answer a search over 1970..9999 by calendar comparison gives: 0 for no match */
    int64_t year = (int64_t)record->tm_year + 1900;
    /* The month is tested before it reaches NetLibDaysInMonth. Fields left at -1 by NetLibTmClear
       fail here, which is how incomplete dates are refused. The result 0 also stands for
       1970-01-01 00:00:00 itself. */
    if (year < 1970 || year > 9999 || record->tm_mon < 0 || record->tm_mon > 11 || record->tm_mday < 1 ||
        record->tm_mday > NetLibDaysInMonth(year, record->tm_mon) || record->tm_hour < 0 ||
        record->tm_hour > 23 || record->tm_min < 0 || record->tm_min > 59 || record->tm_sec < 0 ||
        record->tm_sec > 59) {
        return 0;
    }
    int64_t days = 0;
    /* For 1 March 1972 the years give 730 days, January and February 60, and the day 0, so 790
       days or 68256000 seconds. */
    for (int64_t y = 1970; y < year; ++y) {
        days += 365 + NetLibIsLeap(y);
    }
    for (int32_t m = 0; m < record->tm_mon; ++m) {
        days += NetLibDaysInMonth(year, m);
    }
    days += record->tm_mday - 1;
    return ((days * 24 + record->tm_hour) * 60 + record->tm_min) * 60 + record->tm_sec;
}

/* Marks the fields as not found. Zero would not do, since it is a valid hour, minute, second and
   month. */
static void NetLibTmClear(struct tm* record) {
    record->tm_sec = record->tm_min = record->tm_hour = -1;
    record->tm_mday = record->tm_mon = record->tm_year = -1;
    record->tm_wday = record->tm_yday = record->tm_isdst = -1;
}

static int32_t NetLibIsDigit(char c) {
    return c >= '0' && c <= '9';
}

static int32_t NetLibIsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* Reads up to maxDigits decimal digits; -1 when there is none. */
static int32_t NetLibReadNumber(const char** text, int32_t maxDigits) {
    const char* s = *text;
    int32_t value = 0, digits = 0;
    /* Stops at the limit even when more digits follow. The callers ask for at most 9, which fits
       in 32 bits. */
    while (digits < maxDigits && NetLibIsDigit(*s)) {
        value = value * 10 + (*s++ - '0');
        ++digits;
    }
    *text = s;
    return digits > 0 ? value : -1;
}

static int32_t NetLibFindName(const char* text, const char* const* names) {
    for (int32_t i = 0; names[i] != NULL; ++i) {
        /* Three letters decide, in either case, so "Sunday" and "sun" both find "Sun". */
        if (NetLibStrnicmp(text, names[i], 3) == 0) {
            return i;
        }
    }
    return -1;
}

/* Accepts "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37
   1994" and "11/06/1994 08:49:37", all giving 784111777. The steps share one cursor, s, so their
   order matters. Zone text is not interpreted and the time counts as UTC; 0 means no valid date. */
int64_t NetLibTimeStrParse(const char* text) {
    struct tm tm;
    NetLibTmClear(&tm);
    if (text == NULL) {
        return 0;
    }
    const char* s = text;
    while (*s != '\0' && (unsigned char)*s < '!') {
        ++s;
    }
    int32_t weekday = NetLibFindName(s, NetLib_WeekdayNames);
    if (weekday >= 0) {
        /* Kept in the record but not used for the result; a weekday that contradicts the date is
           not noticed. */
        tm.tm_wday = weekday;
        while (NetLibIsAlpha(*s)) {
            ++s;
        }
        while (*s == ',' || *s == ' ') {
            ++s;
        }
    }
    if (*s != '\0' && !NetLibIsDigit(*s)) {
        /* asctime form: month name, then the day */
        tm.tm_mon = NetLibFindName(s, NetLib_MonthNames);
        if (tm.tm_mon < 0) {
            return 0;
        }
        while (*s != '\0' && !NetLibIsDigit(*s)) {
            ++s;
        }
        tm.tm_mday = NetLibReadNumber(&s, 2);
    }
    if (tm.tm_mon < 0 && NetLibIsDigit(s[0])) {
        int32_t letterNear = 0;
        /* A letter within the next three characters means day before month name: "6 Nov" has it at
           index 2, "06-Nov" at 3, "11/06" has none. Testing the previous character first keeps the
           scan from passing the terminator. */
        for (int32_t i = 1; i <= 3 && s[i - 1] != '\0'; ++i) {
            if (NetLibIsAlpha(s[i])) {
                letterNear = 1;
                break;
            }
        }
        if (letterNear) {
            tm.tm_mday = NetLibReadNumber(&s, 2);
            while (*s != '\0' && !NetLibIsAlpha(*s)) {
                ++s;
            }
            tm.tm_mon = NetLibFindName(s, NetLib_MonthNames);
            if (tm.tm_mon < 0) {
                return 0;
            }
            /* only the name: the RFC 850 form goes on with "-94" */
            while (NetLibIsAlpha(*s)) {
                ++s;
            }
        }
    }
    if (tm.tm_mon < 0 && NetLibIsDigit(*s)) {
        int32_t month = NetLibReadNumber(&s, 2);
        /* A year-first date such as "1994-11-06" is refused here, since its first two digits give
           month 19. The end test also protects the step over the separator below. */
        if (month < 1 || month > 12 || *s == '\0') {
            return 0;
        }
        tm.tm_mon = month - 1;
        ++s;
        tm.tm_mday = NetLibReadNumber(&s, 2);
    }
    while (*s != '\0' && !NetLibIsDigit(*s)) {
        ++s;
    }
    int32_t year = -1;
    /* A colon after one or two digits shows that this number is the hour, as in "08:49:37 1994";
       the year is then looked for after the time. */
    if (NetLibIsDigit(*s) && !(s[1] == ':' || (s[1] != '\0' && s[2] == ':'))) {
        year = NetLibReadNumber(&s, 9);
        /* Two-digit years split at 50: 49 becomes 2049 and 94 becomes 1994. */
        if (year < 1000) {
            year += year < 50 ? 2000 : 1900;
        }
        while (*s != '\0' && !NetLibIsDigit(*s)) {
            ++s;
        }
    }
    /* A missing hour, minute or second stays at -1, so "08:49" without seconds makes the whole
       result 0. */
    tm.tm_hour = NetLibReadNumber(&s, 2);
    if (*s == ':') {
        ++s;
        tm.tm_min = NetLibReadNumber(&s, 2);
        if (*s == ':') {
            ++s;
            tm.tm_sec = NetLibReadNumber(&s, 2);
        }
    }
    if (year < 0) {
        /* asctime form: the year follows the time */
        while (*s != '\0') {
            while (*s != '\0' && !NetLibIsDigit(*s)) {
                ++s;
            }
            const char* start = s;
            int32_t number = NetLibReadNumber(&s, 9);
            /* At least four digits are required, so shorter numbers after the time are not taken
               for the year. */
            if (number >= 0 && s - start >= 4) {
                year = number;
                break;
            }
        }
    }
    /* Otherwise tm_year stays at -1, meaning 1899, which NetLibTmToEpoch refuses. */
    if (year > 1900) {
        tm.tm_year = year - 1900;
    }
    return NetLibTmToEpoch(&tm);
}

/* Exactly count digits; -1 otherwise. */
static int32_t NetLibReadFixed(const char* text, int32_t count) {
    int32_t value = 0;
    for (int32_t i = 0; i < count; ++i) {
        /* Stopping at the first non-digit also stops at a terminator, so a short text is not read
           past its end. */
        if (!NetLibIsDigit(text[i])) {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int64_t NetLibTimeStrParseType(const char* text, int32_t form) {
    struct tm tm;
    NetLibTmClear(&tm);
    if (text == NULL) {
        return 0;
    }
    int32_t year, month, day, hour, minute, second;
    if (form == NETLIB_TIMEPARSE_SEPARATED) {
        /* All 19 characters of a text like "1994-11-06T08:49:37" must be present before the fixed
           offsets below are used. The separators are not checked and anything after the seconds is
           ignored. */
        if (NetLibStrnLen(text, 19) < 19) {
            return 0;
        }
        year = NetLibReadFixed(text, 4);
        month = NetLibReadFixed(text + 5, 2);
        day = NetLibReadFixed(text + 8, 2);
        hour = NetLibReadFixed(text + 11, 2);
        minute = NetLibReadFixed(text + 14, 2);
        second = NetLibReadFixed(text + 17, 2);
    } else if (form == NETLIB_TIMEPARSE_UTCTIME || form == NETLIB_TIMEPARSE_GENTIME) {
        /* The two forms differ only in the year: "941106084937Z" needs 12 digits and
           "19941106084937Z" needs 14. The suffix is not read. */
        int32_t yearDigits = form == NETLIB_TIMEPARSE_UTCTIME ? 2 : 4;
        if (NetLibStrnLen(text, yearDigits + 10) < yearDigits + 10) {
            return 0;
        }
        year = NetLibReadFixed(text, yearDigits);
        if (year >= 0 && yearDigits == 2) {
            /* The same split at 50 as in NetLibTimeStrParse; years that become 1950 to 1969 are
               later refused as being before 1970. */
            year += year < 50 ? 2000 : 1900;
        }
        text += yearDigits;
        month = NetLibReadFixed(text, 2);
        day = NetLibReadFixed(text + 2, 2);
        hour = NetLibReadFixed(text + 4, 2);
        minute = NetLibReadFixed(text + 6, 2);
        second = NetLibReadFixed(text + 8, 2);
    } else {
        return NetLibTimeStrParse(text);
    }
    /* Catches the -1 of NetLibReadFixed before it enters the arithmetic. Upper limits and day 0
       are left to NetLibTmToEpoch. */
    if (year < 0 || month < 1 || day < 0 || hour < 0 || minute < 0 || second < 0) {
        return 0;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return NetLibTmToEpoch(&tm);
}
