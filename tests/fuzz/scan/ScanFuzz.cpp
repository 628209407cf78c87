// Fuzzed input text against the constant formats the code uses.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/stdc/StdCScanf.h"
#include "base/stdc/StdCStrto.h"

// Feeds one input text to a fixed series of Sscanf formats and two number parsers, and ignores
// every result, so a run fails only by a crash or a sanitizer report. Copying into a std::string
// adds the terminating NUL that data lacks, and a NUL inside the input ends the text there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* input = text.c_str();
    uint64_t a = 0;
    uint32_t b = 0, c = 0, d = 0, e = 0;
    int32_t n1 = 0, n2 = 0;
    // Each %s buffer is one longer than its format's width: %2048s needs 2049 with the terminator.
    char name[2049];
    char small[33];
    char ch = 0;
    char16_t wide[65];
    char32_t wide32[65];
    double real = 0;
    float single = 0;
    (void)Vey::StdC::Sscanf(input, "%I64x %x", &a, &b);
    (void)Vey::StdC::Sscanf(input, "%*x:%*x %*s %I64x", &a);
    (void)Vey::StdC::Sscanf(input, "%x:%x %2048s %I64x", &b, &c, name, &a);
    (void)Vey::StdC::Sscanf(input, " for %*[^(](%n%*[^)]%n%c\n", &n1, &n2, &ch);
    (void)Vey::StdC::Sscanf(input, "%u %x:%x %u %x:%x", &b, &c, &d, &e, &b, &c);
    (void)Vey::StdC::Sscanf(input, "%x:%x %xH %*s %32s", &b, &c, &d, small);
    (void)Vey::StdC::Sscanf(input, "%lf %f %i %n", &real, &single, &n1, &n2);
    (void)Vey::StdC::Sscanf(input, "%64ls %64I32[^\n]", wide, wide32);
    (void)Vey::StdC::Sscanf(input, "%32[a-z0-9_] %% %5c", small, small);
    (void)Vey::StdC::StrtoU64(input, nullptr, 0);
    (void)Vey::StdC::StrtoI32(input, nullptr, 10);
    return 0;
}
