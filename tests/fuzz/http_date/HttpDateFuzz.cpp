// Fuzz target for the SDK's date readers: the input as a NUL-terminated date in every parse
// form; a time that reads is written back in every text form.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "netsdk/platform/netlibtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    int64_t seconds = NetLibTimeStrParse(text.c_str());
    for (int32_t form :
         {NETLIB_TIMEPARSE_SEPARATED, NETLIB_TIMEPARSE_UTCTIME, NETLIB_TIMEPARSE_GENTIME, 1, 2, 5}) {
        const int64_t parsed = NetLibTimeStrParseType(text.c_str(), form);
        seconds = parsed != 0 ? parsed : seconds;
    }
    struct tm record {};
    if (NetLibLocalTimeRaw(&record, seconds) != nullptr) {
        (void)NetLibTmToEpoch(&record);
        char buffer[64];
        char tiny[8];
        for (int32_t form : {NETLIB_TIMEFORM_ISO, NETLIB_TIMEFORM_COMPACT, NETLIB_TIMEFORM_HTTP}) {
            (void)NetLibTimeToString(&record, form, 0, buffer, sizeof(buffer));
            (void)NetLibTimeToString(&record, form, 0, tiny, sizeof(tiny));
        }
    }
    return 0;
}
