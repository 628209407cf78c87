#include "base/stdc/LocaleTime.h"

#include <locale.h>
#include <time.h>

namespace Vey::StdC {

namespace {

// The user's LC_TIME locale from the environment, created once; the C locale when it cannot be loaded.
locale_t userTimeLocale() {
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0)) {
            l = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
        }
        return l;
    }();
    return locale;
}

bool formatWith(const char* pattern, const std::tm& time, char* out, size_t capacity) {
    const locale_t locale = userTimeLocale();
    if (locale == static_cast<locale_t>(0) || capacity == 0) {
        return false;
    }
    return strftime_l(out, capacity, pattern, &time, locale) != 0;
}

} // namespace

bool FormatLocaleDate(const std::tm& time, bool /*shortForm*/, char* out, size_t capacity) {
    // The C library knows a single date form per locale.
    return formatWith("%x", time, out, capacity);
}

bool FormatLocaleTime(const std::tm& time, char* out, size_t capacity) {
    return formatWith("%X", time, out, capacity);
}

const char* LocalTimeZoneName(bool daylight) {
    tzset();
    const char* name = tzname[daylight ? 1 : 0];
    return name != nullptr ? name : "";
}

long LocalStandardOffsetMinutes() {
    tzset();
    return -timezone / 60;
}

} // namespace Vey::StdC
