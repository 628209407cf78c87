// Fuzz target for the printf engines. Formats are constants of the programs, so the formats here
// are a fixed set covering every conversion, flag and size; the input supplies the arguments
// (numbers, '*' widths and precisions, strings of every width) and the output capacity.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/stdc/StdCPrintf.h"

namespace {

using Vey::StdC::Snprintf;

// Draws every argument first and only then picks one of 14 formats, so the same input bytes give
// the same values whichever case runs. Each case passes arguments whose order must match its
// format, '*' widths and precisions included.
void formatNarrow(FuzzedDataProvider& in, char* buffer, size_t capacity) {
    const std::string text = in.ConsumeRandomLengthString(256);
    // Each char is widened by value. Where char is signed, byte 0x80 becomes 0xFF80 here and
    // 0xFFFFFF80 in the 32-bit copy, so the wide conversions also meet units that are not valid
    // text.
    const std::u16string wide(text.begin(), text.end());
    const std::u32string wider(text.begin(), text.end());
    // A negative '*' width means left-justified at the absolute width, and a negative '*'
    // precision counts as none given, so both ranges reach below zero on purpose.
    const int width = in.ConsumeIntegralInRange<int>(-5000, 5000);
    const int precision = in.ConsumeIntegralInRange<int>(-5000, 5000);
    const int32_t i32 = in.ConsumeIntegral<int32_t>();
    const int64_t i64 = in.ConsumeIntegral<int64_t>();
    const uint64_t u64 = in.ConsumeIntegral<uint64_t>();
    const double real = in.ConsumeFloatingPoint<double>();
    const auto character = static_cast<int>(in.ConsumeIntegral<uint8_t>());
    switch (in.ConsumeIntegralInRange<int>(0, 13)) {
    case 0:
        (void)Snprintf(buffer, capacity, "%d %i %u %x %X %o %b %c %%", i32, i32, i32, i32, i32, i32, i32,
                       character);
        break;
    case 1:
        (void)Snprintf(buffer, capacity, "%lld %llu %llx %'lld %'llu %I64d %I64x", i64, u64, u64, i64, u64,
                       i64, u64);
        break;
    case 2:
        (void)Snprintf(buffer, capacity, "%-*.*s|%*s|%.*s", width, precision, text.c_str(), width,
                       text.c_str(), precision, text.c_str());
        break;
    case 3:
        (void)Snprintf(buffer, capacity, "%f %.3f %e %E %g %G %a %A", real, real, real, real, real, real,
                       real, real);
        break;
    // The remainder keeps the sign: 4999 becomes 199 and -4999 becomes -199, which still counts as
    // no precision. The first conversion takes the full range.
    case 4:
        (void)Snprintf(buffer, capacity, "%*.*f %'.*f %+*e %#g", width, precision, real, precision % 400,
                       real, width, real, real);
        break;
    case 5:
        // `L` reads a double, as long double is one on the programs' first platform.
        (void)Snprintf(buffer, capacity, "%Lf %Le %Lg", real, real, real);
        break;
    case 6:
        (void)Snprintf(buffer, capacity, "%ls %S %I16s %I32s %.*ls", wide.c_str(), wide.c_str(), wide.c_str(),
                       wider.c_str(), precision, wide.c_str());
        break;
    case 7:
        (void)Snprintf(buffer, capacity, "%hhd %hd %hu %hhx %zd %zu %td %jd", i32, i32, i32, i32,
                       static_cast<ptrdiff_t>(i64), static_cast<size_t>(u64), static_cast<ptrdiff_t>(i64),
                       static_cast<intmax_t>(i64));
        break;
    case 8:
        (void)Snprintf(buffer, capacity, "%#x %#o %#b %+d % d %05d %-5d| %0*d %.*d", i32, i32, i32, i32, i32,
                       i32, i32, width, i32, precision, i32);
        break;
    // The pointers are arbitrary numbers, which is enough because %p prints the address and not
    // what it points to.
    case 9:
        (void)Snprintf(buffer, capacity, "%p %#p %20p", reinterpret_cast<void*>(u64),
                       reinterpret_cast<void*>(u64), reinterpret_cast<void*>(u64));
        break;
    // The signed product cannot overflow: its largest magnitude, 2^63 * (2^64 - 1), is below
    // 2^127. In the unsigned value u64 fills the high half, and the uint64_t cast keeps a negative
    // i64 from sign-extending over it.
    case 10:
        (void)Snprintf(buffer, capacity, "%I8d %I16d %I32d %I128d %I128x %*I7d %s", i32, i32, i32,
                       static_cast<__int128>(i64) * static_cast<__int128>(u64),
                       (static_cast<unsigned __int128>(u64) << 64) | static_cast<uint64_t>(i64), width, i32,
                       text.c_str());
        break;
    case 11:
        (void)Snprintf(buffer, capacity, "%lc %c %5c %-3c|", character, character, character, character);
        break;
    case 12:
        (void)Snprintf(buffer, capacity, "%s %hs %-20.5s %lu %ld", text.c_str(), text.c_str(), text.c_str(),
                       i32, i32);
        break;
    default:
        (void)Snprintf(buffer, capacity, "%'*.*lld %'*.*llx", width, precision, i64, width, precision, u64);
        break;
    }
}

// Counterpart of formatNarrow for the char16_t overload, with one format for all arguments. Here
// plain %s takes the wide string, while %S and %hs take the narrow one. %c gets 'x' when the text
// is empty, as there is no first unit to pass.
void formatWide(FuzzedDataProvider& in, char16_t* buffer, size_t capacity) {
    const std::string text = in.ConsumeRandomLengthString(256);
    const std::u16string wide(text.begin(), text.end());
    const int width = in.ConsumeIntegralInRange<int>(-5000, 5000);
    const int precision = in.ConsumeIntegralInRange<int>(-5000, 5000);
    const int64_t i64 = in.ConsumeIntegral<int64_t>();
    const double real = in.ConsumeFloatingPoint<double>();
    (void)Snprintf(buffer, capacity, u"%s|%*.*s|%S|%hs|%lld|%'*.*f|%#x|%c", wide.c_str(), width, precision,
                   wide.c_str(), text.c_str(), text.c_str(), i64, width, precision % 400, real,
                   static_cast<int32_t>(i64), static_cast<int>(wide.empty() ? u'x' : wide[0]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Half the choices give a capacity of 0 to 64, where most output is cut short; the other is
    // 8192, more than the widest single field of 5000.
    const size_t capacity = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 64) : 8192;
    std::vector<char> narrow(capacity + 1);
    std::vector<char16_t> wide(capacity + 1);
    // Capacity 0 goes with a null buffer, the pair with which the C standard lets snprintf only
    // measure.
    if (in.ConsumeBool()) {
        formatWide(in, capacity == 0 ? nullptr : wide.data(), capacity);
    } else {
        formatNarrow(in, capacity == 0 ? nullptr : narrow.data(), capacity);
    }
    return 0;
}
