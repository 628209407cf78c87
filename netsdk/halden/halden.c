/* Halden: process-wide, reference-counted start and stop of the SDK's modules. */
#include "netsdk/halden/halden.h"

#include "netsdk/certfetch/frettlecert.h"
#include "netsdk/halden/haldensys.h"
#include "netsdk/orrin/orrin.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/socket/socket.h"
#include "netsdk/tls/quenby.h"

/* Brings the SDK's networking modules up on the first start call and takes them down on the last
   matching shutdown, keeping one state block behind a process-wide pointer. A start runs sockets,
   certificate fetching, TLS and then the optional UPnP object, and publishes the block once that
   sequence has succeeded; a failed step undoes the earlier ones. Status queries read the block,
   ask the system layer for adapter and locale, or fall through to the socket module. A static
   table ties language identifiers to packed locale codes. The update list and the cached MAC text
   live outside the block and work without a start. */
typedef struct HaldenRefT {
    /* Kept with the block because it is freed with the same group and group data it was allocated
       with. */
    uint32_t memGroup;
    void* memGroupData;
    /* One for each successful HaldenStartup not yet matched by a HaldenShutdown; the services stop
       when it reaches zero. */
    int32_t refCount;
    NetLibCritT crit;
    int32_t online;
    uint32_t affinity;
    /* NULL when the start parameters contain "-noupnp", so it is tested before use. */
    OrrinRefT* upnp;
} HaldenRefT;

/* A slot is free when function is NULL. Function and argument together identify an entry, so one
   function can be listed several times with different arguments. */
typedef struct HaldenIdleSlotT {
    HaldenIdleFuncT* function;
    void* argument;
} HaldenIdleSlotT;

/* NULL until a start has fully succeeded, and again after the last shutdown; this is the test for
   "started". */
static HaldenRefT* gHalden;
static HaldenIdleSlotT gHaldenIdle[HALDEN_IDLE_SLOTS];
/* Empty until the first successful read. The text needs "$", twelve digits and a terminator, 14 of
   the 16 bytes. */
static char gHaldenMac[16];

/* Both codes are two letters plus a terminator, so they can be passed to string comparison. A row
   whose language is "zz" still gives its country: 0x0464 becomes 'zzPH'. */
typedef struct HaldenLocaleT {
    uint16_t langId;
    char language[3];
    char country[3];
} HaldenLocaleT;

/* Windows language identifiers with their ISO 639-1 language and ISO 3166-1 country. */
static const HaldenLocaleT kHaldenLocales[] = {
    {0x0436, "af", "ZA"}, {0x041C, "sq", "AL"}, {0x045E, "am", "ET"}, {0x1401, "ar", "DZ"},
    {0x3C01, "ar", "BH"}, {0x0C01, "ar", "EG"}, {0x0801, "ar", "IQ"}, {0x2C01, "ar", "JO"},
    {0x3401, "ar", "KW"}, {0x3001, "ar", "LB"}, {0x1001, "ar", "LY"}, {0x1801, "ar", "MA"},
    {0x2001, "ar", "OM"}, {0x4001, "ar", "QA"}, {0x0401, "ar", "SA"}, {0x2801, "ar", "SY"},
    {0x1C01, "ar", "TN"}, {0x3801, "ar", "AE"}, {0x2401, "ar", "YE"}, {0x042B, "hy", "AM"},
    {0x044D, "as", "IN"}, {0x042C, "az", "AZ"}, {0x046D, "ba", "RU"}, {0x042D, "eu", "ES"},
    {0x0423, "be", "BY"}, {0x0445, "bn", "IN"}, {0x0845, "bn", "BD"}, {0x141A, "bs", "BA"},
    {0x047E, "br", "FR"}, {0x0402, "bg", "BG"}, {0x0403, "ca", "ES"}, {0x0804, "zh", "CN"},
    {0x0C04, "zh", "HK"}, {0x1404, "zh", "MO"}, {0x1004, "zh", "SG"}, {0x0404, "zh", "TW"},
    {0x0483, "co", "FR"}, {0x041A, "hr", "HR"}, {0x101A, "hr", "BA"}, {0x0405, "cs", "CZ"},
    {0x0406, "da", "DK"}, {0x0465, "dv", "MV"}, {0x0813, "nl", "BE"}, {0x0413, "nl", "NL"},
    {0x0C09, "en", "AU"}, {0x2809, "en", "BZ"}, {0x1009, "en", "CA"}, {0x4009, "en", "IN"},
    {0x1809, "en", "IE"}, {0x2009, "en", "JM"}, {0x4409, "en", "MY"}, {0x1409, "en", "NZ"},
    {0x3409, "en", "PH"}, {0x4809, "en", "SG"}, {0x1C09, "en", "ZA"}, {0x2C09, "en", "TT"},
    {0x0809, "en", "GB"}, {0x0409, "en", "US"}, {0x3009, "en", "ZW"}, {0x0425, "et", "EE"},
    {0x0438, "fo", "FO"}, {0x0464, "zz", "PH"}, {0x040B, "fi", "FI"}, {0x080C, "fr", "BE"},
    {0x0C0C, "fr", "CA"}, {0x040C, "fr", "FR"}, {0x140C, "fr", "LU"}, {0x180C, "fr", "MC"},
    {0x100C, "fr", "CH"}, {0x0462, "fy", "NL"}, {0x0456, "gl", "ES"}, {0x0437, "ka", "GE"},
    {0x0C07, "de", "AT"}, {0x0407, "de", "DE"}, {0x1407, "de", "LI"}, {0x1007, "de", "LU"},
    {0x0807, "de", "CH"}, {0x0408, "el", "GR"}, {0x046F, "kl", "GL"}, {0x0447, "gu", "IN"},
    {0x0468, "ha", "NG"}, {0x040D, "he", "IL"}, {0x0439, "hi", "IN"}, {0x040E, "hu", "HU"},
    {0x040F, "is", "IS"}, {0x0470, "ig", "NG"}, {0x0421, "id", "ID"}, {0x083C, "ga", "IE"},
    {0x0434, "xh", "ZA"}, {0x0435, "zu", "ZA"}, {0x0410, "it", "IT"}, {0x0810, "it", "CH"},
    {0x0411, "ja", "JP"}, {0x044B, "kn", "IN"}, {0x043F, "kk", "KZ"}, {0x0453, "km", "KH"},
    {0x0487, "rw", "RW"}, {0x0441, "sw", "KE"}, {0x0457, "zz", "IN"}, {0x0412, "ko", "KR"},
    {0x0440, "ky", "KG"}, {0x0454, "lo", "LA"}, {0x0426, "lv", "LV"}, {0x0427, "lt", "LT"},
    {0x046E, "lb", "LU"}, {0x042F, "mk", "MK"}, {0x083E, "ms", "BN"}, {0x043E, "ms", "MY"},
    {0x044C, "ml", "IN"}, {0x043A, "mt", "MT"}, {0x0481, "mi", "NZ"}, {0x044E, "mr", "IN"},
    {0x0450, "mn", "MN"}, {0x0461, "ne", "NP"}, {0x0414, "nb", "NO"}, {0x0814, "nn", "NO"},
    {0x0482, "oc", "FR"}, {0x0448, "or", "IN"}, {0x0463, "ps", "AF"}, {0x0429, "fa", "IR"},
    {0x0415, "pl", "PL"}, {0x0416, "pt", "BR"}, {0x0816, "pt", "PT"}, {0x0446, "pa", "IN"},
    {0x0418, "ro", "RO"}, {0x0417, "rm", "CH"}, {0x0419, "ru", "RU"}, {0x0491, "gd", "GB"},
    {0x0C1A, "sr", "RS"}, {0x081A, "sr", "RS"}, {0x046C, "zz", "ZA"}, {0x0432, "tn", "ZA"},
    {0x045B, "si", "LK"}, {0x041B, "sk", "SK"}, {0x0424, "sl", "SI"}, {0x2C0A, "es", "AR"},
    {0x400A, "es", "BO"}, {0x340A, "es", "CL"}, {0x240A, "es", "CO"}, {0x140A, "es", "CR"},
    {0x1C0A, "es", "DO"}, {0x300A, "es", "EC"}, {0x440A, "es", "SV"}, {0x100A, "es", "GT"},
    {0x480A, "es", "HN"}, {0x080A, "es", "MX"}, {0x4C0A, "es", "NI"}, {0x180A, "es", "PA"},
    {0x3C0A, "es", "PY"}, {0x280A, "es", "PE"}, {0x500A, "es", "PR"}, {0x0C0A, "es", "ES"},
    {0x040A, "es", "ES"}, {0x540A, "es", "US"}, {0x380A, "es", "UY"}, {0x200A, "es", "VE"},
    {0x081D, "sv", "FI"}, {0x041D, "sv", "SE"}, {0x045A, "zz", "SY"}, {0x0428, "tg", "TJ"},
    {0x0449, "ta", "IN"}, {0x0444, "tt", "RU"}, {0x044A, "te", "IN"}, {0x041E, "th", "TH"},
    {0x0451, "bo", "CN"}, {0x041F, "tr", "TR"}, {0x0442, "tk", "TM"}, {0x0480, "ug", "CN"},
    {0x0422, "uk", "UA"}, {0x0420, "ur", "PK"}, {0x0443, "uz", "UZ"}, {0x042A, "vi", "VN"},
    {0x0452, "cy", "GB"}, {0x0488, "wo", "SN"}, {0x0485, "zz", "RU"}, {0x0478, "ii", "CN"},
    {0x046A, "yo", "NG"}, {0x082C, "az", "AZ"}, {0x201A, "bs", "BA"}, {0x048C, "zz", "AF"},
    {0x045D, "iu", "CA"}, {0x085D, "iu", "CA"}, {0x0486, "zz", "GT"}, {0x082E, "zz", "DE"},
    {0x047A, "zz", "CL"}, {0x047C, "zz", "CA"}, {0x0850, "mn", "CN"}, {0x046B, "qu", "BO"},
    {0x086B, "qu", "EC"}, {0x0C6B, "qu", "PE"}, {0x243B, "zz", "FI"}, {0x103B, "zz", "NO"},
    {0x143B, "zz", "SE"}, {0x0C3B, "se", "FI"}, {0x043B, "se", "NO"}, {0x083B, "se", "SE"},
    {0x203B, "zz", "FI"}, {0x183B, "zz", "NO"}, {0x1C3B, "zz", "SE"}, {0x044F, "sa", "IN"},
    {0x1C1A, "sr", "BA"}, {0x181A, "sr", "BA"}, {0x2C1A, "sr", "ME"}, {0x301A, "sr", "ME"},
    {0x241A, "sr", "RS"}, {0x281A, "sr", "RS"}, {0x085F, "zz", "DZ"}, {0x042E, "zz", "DE"},
    {0x0843, "uz", "UZ"}, {0x0484, "zz", "FR"}, {0x0492, "ku", "IQ"}, {0x0473, "ti", "ET"},
    {0x0873, "ti", "ER"}, {0x0477, "so", "SO"},
};

/* Derived from the table, so a new row needs no other change; signed to match the loop counters. */
#define HALDEN_LOCALE_ROWS ((int32_t)(sizeof(kHaldenLocales) / sizeof(kHaldenLocales[0])))

/* Packs the two letters of each code into 32 bits: "en" and "US" give 0x656E5553, the same as
   'enUS' with its first character highest. The casts to uint8_t keep a char with its top bit set
   from being sign-extended over the other letters. */
static int32_t HaldenLocaleCode(const char* language, const char* country) {
    return (int32_t)(((uint32_t)(uint8_t)language[0] << 24) | ((uint32_t)(uint8_t)language[1] << 16) |
                     ((uint32_t)(uint8_t)country[0] << 8) | (uint32_t)(uint8_t)country[1]);
}

/* Linear search, because the rows are not sorted by identifier. */
static const HaldenLocaleT* HaldenLocaleFind(uint16_t langId) {
    for (int32_t i = 0; i < HALDEN_LOCALE_ROWS; i++) {
        if (kHaldenLocales[i].langId == langId) {
            return &kHaldenLocales[i];
        }
    }
    return NULL;
}

int32_t HaldenLocaleFromLangId(uint16_t langId) {
    const HaldenLocaleT* row = HaldenLocaleFind(langId);
    /* The low 10 bits hold the language and the upper 6 the sublanguage. An unlisted sublanguage
       falls back to number 1: 0x2409 has no row, so it becomes 0x009 | 0x400 = 0x0409 and gives
       'enUS'. Identifiers up to 1023 have no sublanguage bits and get no second search. */
    if (row == NULL && langId > 1023) {
        row = HaldenLocaleFind((uint16_t)((langId & 0x3FF) | 0x400));
    }
    return row != NULL ? HaldenLocaleCode(row->language, row->country) : 'zzZZ';
}

/* The user's language identifier: the row of language and country, else the language's primary row. */
static uint16_t HaldenUserLangId(void) {
    char language[3];
    char country[3];
    /* No row has identifier 0, so an unknown locale ends as 'zzZZ' in HaldenLocaleFromLangId. */
    if (HaldenSysLocale(language, country) != 0) {
        return 0;
    }
    uint16_t primary = 0;
    for (int32_t i = 0; i < HALDEN_LOCALE_ROWS; i++) {
        const HaldenLocaleT* row = &kHaldenLocales[i];
        if (NetLibStricmp(row->language, language) != 0) {
            continue;
        }
        /* The first row wins where a pair occurs twice: "es" with "ES" gives 0x0C0A, which stands
           before 0x040A. */
        if (NetLibStricmp(row->country, country) == 0) {
            return row->langId;
        }
        /* Remembered rather than returned, since a later row may still match the country. "en"
           with "DE" ends as 0x0409; "sr" has no row with sublanguage 1, so an unlisted country
           leaves 0. */
        if ((row->langId & 0xFC00) == 0x0400) {
            primary = row->langId;
        }
    }
    return primary;
}

/* Looks for the key as plain text anywhere in the parameters and copies what follows it, so the
   key has to carry its own dash and equals sign. From "-affinity=0x3 -noupnp" the key "-affinity="
   gives "0x3" and the length 3. */
int32_t HaldenParamGet(char* destination, int32_t size, const char* key, const char* parameters,
                       const char* defaultValue) {
    if (destination == NULL || size < 1) {
        return 0;
    }
    const char* found = parameters != NULL && key != NULL ? NetLibStristr(parameters, key) : NULL;
    /* The default is for a key that is not found, NULL parameters included. A key followed
       directly by a blank counts as found and gives an empty value. */
    if (found == NULL) {
        NetLibStrnzcpy(destination, defaultValue != NULL ? defaultValue : "", size);
        return NetLibStrnLen(destination, size);
    }
    found += NetLibStrnLen(key, 256);
    int32_t length = 0;
    while (length < size - 1 && found[length] != '\0' && found[length] != ' ' && found[length] != '\t') {
        destination[length] = found[length];
        length++;
    }
    destination[length] = '\0';
    return length;
}

/* Reads digits, with or without "0x", up to the first character that is not hexadecimal: "0x1F"
   gives (1 << 4) | 15 = 31, and a text without digits gives 0. Past eight digits the highest ones
   are shifted out. */
static uint32_t HaldenParseHex(const char* text) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    uint32_t value = 0;
    for (; *text != '\0'; text++) {
        char c = *text;
        int32_t digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
        if (digit < 0) {
            break;
        }
        value = (value << 4) | (uint32_t)digit;
    }
    return value;
}

/* Stops what was started, newest first; used by shutdown and by a failed start-up. */
static void HaldenStopServices(HaldenRefT* ref, int32_t socketStarted, int32_t fetchStarted,
                               int32_t tlsStarted) {
    /* The pointer serves as the started flag for this service, which is why there are three flags
       for four services. */
    if (ref->upnp != NULL) {
        OrrinDestroy(ref->upnp);
    }
    ref->upnp = NULL;
    if (tlsStarted) {
        QuenbyShutdown();
    }
    if (fetchStarted) {
        (void)FrettleCertDestroy();
    }
    /* Drops the listed updates, so their users have to add them again after a restart. */
    NetLibMemClear(gHaldenIdle, (int32_t)sizeof(gHaldenIdle));
    ref->online = 0;
    /* Sockets were started first and so go last, once the other modules are down. */
    if (socketStarted) {
        SocketDestroy(0);
    }
}

/* The critical section lives inside the block, so it is destroyed before the memory goes. A block
   whose NetLibCritInit failed must not come here. */
static void HaldenStateFree(HaldenRefT* ref) {
    NetLibCritKill(&ref->crit);
    NetLibMemFree(ref, 'hldn', ref->memGroup, ref->memGroupData);
}

int32_t HaldenStartup(const char* parameters) {
    /* Later callers share the running services: their parameters are ignored, but each one owes a
       HaldenShutdown of its own. */
    if (gHalden != NULL) {
        gHalden->refCount += 1;
        return 0;
    }
    if (parameters == NULL) {
        parameters = "";
    }
    uint32_t group = 0;
    void* groupData = NULL;
    NetLibMemGroupQuery(&group, &groupData);
    HaldenRefT* ref = (HaldenRefT*)NetLibMemAlloc((int32_t)sizeof(*ref), 'hldn', group, groupData);
    if (ref == NULL) {
        return HALDEN_ERR_MEMORY;
    }
    /* Zeroing sets upnp to NULL, which HaldenStopServices depends on when a later step fails
       before the UPnP object exists. */
    NetLibMemClear(ref, (int32_t)sizeof(*ref));
    ref->memGroup = group;
    ref->memGroupData = groupData;
    ref->refCount = 1;
    if (NetLibCritInit(&ref->crit, "haldenCrit") != 0) {
        /* Freed directly, since HaldenStateFree would destroy a critical section that was not
           initialised. */
        NetLibMemFree(ref, 'hldn', group, groupData);
        return HALDEN_ERR_MEMORY;
    }
    /* Holds 15 characters, enough for "0x" and the eight digits of a 32-bit mask. */
    char affinity[16];
    (void)HaldenParamGet(affinity, (int32_t)sizeof(affinity), "-affinity=", parameters, "0x0");
    ref->affinity = HaldenParseHex(affinity);
    /* The affinity is an argument here, so it has to be parsed first. On failure no service is
       running yet and releasing the block is enough. */
    if (SocketCreate(2, 0, (int32_t)ref->affinity) != 0) {
        HaldenStateFree(ref);
        return HALDEN_ERR_SOCKET;
    }
    int32_t fetchStarted = 1;
    if (FrettleCertCreate() != 0) {
        HaldenStopServices(ref, 1, 0, 0);
        HaldenStateFree(ref);
        return HALDEN_ERR_CERTFETCH;
    }
    /* Without the parameter no name is sent at all, rather than an empty one. The control call
       comes after FrettleCertCreate, and the name is cut to 127 characters. */
    if (NetLibStristr(parameters, "-servicename=") != NULL) {
        char name[128];
        (void)HaldenParamGet(name, (int32_t)sizeof(name), "-servicename=", parameters, "");
        (void)FrettleCertControl('snam', 0, 0, name);
    }
    if (QuenbyStartup() != 0) {
        HaldenStopServices(ref, 1, fetchStarted, 0);
        HaldenStateFree(ref);
        return HALDEN_ERR_TLS;
    }
    /* A bare switch: its presence anywhere in the parameters counts and it takes no value. */
    if (NetLibStristr(parameters, "-noupnp") == NULL) {
        ref->upnp = OrrinCreate();
        if (ref->upnp == NULL) {
            HaldenStopServices(ref, 1, fetchStarted, 1);
            HaldenStateFree(ref);
            return HALDEN_ERR_UPNP;
        }
    }
    /* Published last, so a failed start leaves gHalden NULL and the next call begins from nothing. */
    gHalden = ref;
    return 0;
}

/* Gives back one start. After two starts the first call returns -1 with everything still running,
   the second stops the services and returns 0, and a third returns -2. */
int32_t HaldenShutdown(uint32_t reserved) {
    (void)reserved;
    HaldenRefT* ref = gHalden;
    if (ref == NULL) {
        return -2;
    }
    ref->refCount -= 1;
    if (ref->refCount > 0) {
        return -1;
    }
    /* The flags are all 1 because a published block means those three steps succeeded; UPnP is
       judged by its pointer. */
    HaldenStopServices(ref, 1, 1, 1);
    /* Unlinked before the block is freed, so the global does not point at released memory. */
    gHalden = NULL;
    HaldenStateFree(ref);
    return 0;
}

/* Returns the system layer's result and works as a plain probe when buffer is NULL. The whole
   buffer is zeroed first, so a failure leaves zeros and a size above 6 leaves a zero tail; a
   smaller size receives just the leading bytes. */
static int32_t HaldenMacAddress(int32_t requireAddress, void* buffer, int32_t size) {
    uint8_t address[6] = {0};
    if (buffer != NULL && size > 0) {
        NetLibMemClear(buffer, size);
    }
    int32_t result = HaldenSysMacAddress(address, requireAddress);
    if (result == 0 && buffer != NULL && size > 0) {
        NetLibMemCopy(buffer, address, size < 6 ? size : 6);
    }
    return result;
}

int32_t HaldenStatus(int32_t selector, int32_t value, void* buffer, int32_t size) {
    /* 'open' and 'vers' are answered before the started check; the other selectors give -1 while
       nothing is started. */
    if (selector == 'open') {
        return gHalden != NULL ? 1 : 0;
    }
    if (selector == 'vers') {
        return HALDEN_VERSION;
    }
    HaldenRefT* ref = gHalden;
    if (ref == NULL) {
        return -1;
    }
    switch (selector) {
    case 'addr':
        return SocketInfo(NULL, 'addr', 0, NULL, 0);
    case 'affn':
        return (int32_t)ref->affinity;
    case 'bbnd':
        return 1;
    case 'conn':
        return ref->online == 1 ? '+onl' : '-dsc';
    /* For both selectors, a nonzero value asks for an adapter that has an IPv4 address. */
    case 'ethr':
    case 'macx':
        return HaldenMacAddress(value, buffer, size);
    case 'locl':
        return HaldenLocaleFromLangId(HaldenUserLangId());
    /* Packs the user's own country under a neutral "zz" without going through the table: "en" with
       "DE" gives 'zzDE' here, but 'enUS' from 'locl'. The country "XX" counts as unknown. */
    case 'locn': {
        char language[3];
        char country[3];
        if (HaldenSysLocale(language, country) != 0 || NetLibStricmp(country, "XX") == 0) {
            return 'zzZZ';
        }
        return HaldenLocaleCode("zz", country);
    }
    case 'onln':
        return ref->online == 1 ? 1 : 0;
    case 'type':
        return 4;
    case 'upnp':
        /* 'extp' is passed on while the mapped bit is set in 'stat'; with UPnP turned off or no
           mapping the answer is -1. */
        if (ref->upnp != NULL && (OrrinStatus(ref->upnp, 'stat', NULL, 0) & ORRIN_STAT_MAPPED) != 0) {
            return OrrinStatus(ref->upnp, 'extp', NULL, 0);
        }
        return -1;
    default:
        /* Selectors not handled above belong to the socket module and go there with the caller's
           arguments unchanged. */
        return SocketInfo(NULL, selector, value, buffer, size);
    }
}

uint32_t HaldenTick(void) {
    return NetLibTick();
}

void HaldenSleep(uint32_t milliseconds) {
    NetLibSleep(milliseconds);
}

/* Returns static storage that the caller must not free. A successful read is kept for the life of
   the process, so later adapter changes do not show. */
const char* HaldenMacAddressString(void) {
    if (gHaldenMac[0] == '\0') {
        uint8_t address[6];
        if (HaldenSysMacAddress(address, 0) != 0) {
            /* A failure is not cached, so the next call asks the system again. */
            return "";
        }
        (void)NetLibSnprintf(gHaldenMac, (int32_t)sizeof(gHaldenMac), "$%02x%02x%02x%02x%02x%02x", address[0],
                             address[1], address[2], address[3], address[4], address[5]);
    }
    return gHaldenMac;
}

int32_t HaldenIdleAdd(HaldenIdleFuncT* function, void* argument) {
    for (int32_t i = 0; i < HALDEN_IDLE_SLOTS; i++) {
        if (gHaldenIdle[i].function == NULL) {
            gHaldenIdle[i].function = function;
            gHaldenIdle[i].argument = argument;
            return 0;
        }
        if (gHaldenIdle[i].function == function && gHaldenIdle[i].argument == argument) {
            return -1;
        }
    }
    return -2;
}

int32_t HaldenIdleDel(HaldenIdleFuncT* function, void* argument) {
    for (int32_t i = 0; i < HALDEN_IDLE_SLOTS; i++) {
        if (gHaldenIdle[i].function == function && gHaldenIdle[i].argument == argument) {
            /* Emptied in place without moving the others, so an update may remove itself while
               HaldenIdleRun is walking the list. */
            gHaldenIdle[i].function = NULL;
            gHaldenIdle[i].argument = NULL;
            return 0;
        }
    }
    return -1;
}

/* Calls in slot order and looks at each slot when it gets there: an entry removed by an earlier
   update is skipped, and one added to a later slot still runs in this pass. */
void HaldenIdleRun(void) {
    for (int32_t i = 0; i < HALDEN_IDLE_SLOTS; i++) {
        if (gHaldenIdle[i].function != NULL) {
            gHaldenIdle[i].function(gHaldenIdle[i].argument);
        }
    }
}
