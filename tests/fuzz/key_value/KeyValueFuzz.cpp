// Fuzz target for the "key<sep>value" readers: INI-style lines, launch queries with comments,
// and the other separators the callers use. The first byte picks the form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/kvps/KVPs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) {
        return 0;
    }
    struct Form {
        const char* kvSeparator;
        const char* pairSeparator;
        bool stripComments;
    };
    static const Form forms[] = {
        {"=", "\n", false}, {"=", "&", true}, {":", "\n", true}, {"=", ";", false}, {"", "", false},
    };
    const Form& form = forms[data[0] % (sizeof(forms) / sizeof(forms[0]))];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    vyx::KVPs values;
    vyx::foundation::parseKeyValuePairs(values, text, form.kvSeparator, form.pairSeparator,
                                        form.stripComments);
    for (const auto& [key, value] : values) {
        (void)values.getInt(key, 0);
        (void)values.getBool(key, false);
    }
    (void)values.join("=", "&", true);
    return 0;
}
