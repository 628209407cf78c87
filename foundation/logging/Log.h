#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "foundation/logging/ILogger.h"

namespace vyx {

namespace detail {

template <typename T>
decltype(auto) toPrintfArg(const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, std::string>) {
        return value.c_str();
    } else if constexpr (requires {
                             typename D::rep;
                             typename D::period;
                         }) {
        return static_cast<long long>(value.count());
    } else if constexpr (std::is_enum_v<D>) {
        return static_cast<long long>(value);
    } else {
        return value;
    }
}

inline std::string invalidFormatText(const char* format) {
    return fmt::format("[ERROR] LOG or ASSERT may have an invalid format or arguments: fmt[{}]", format);
}

// "void vyx::apps::startBgService(int)" -> "vyx::apps::startBgService"
std::string qualifiedFunctionName(const char* prettyFunction);

} // namespace detail

// A format holding '%' is printf-style (cut at 4094 characters, last line feed removed);
// any other uses "{}" fields. Never throws: a bad format gives a fixed error text.
// Formats are always literals of the caller, never outside text.
template <typename... Args>
std::string formatLogMessage(const char* format, const Args&... args) {
    if (format == nullptr) {
        return std::string();
    }
    try {
        if (std::strchr(format, '%') != nullptr) {
            // Room for 4094 characters and the terminator, as a 4096-byte buffer limited to 4095.
            char buffer[4096];
            buffer[0] = '\0';
            size_t length = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
            if constexpr (sizeof...(Args) == 0) {
                // Without arguments only "%%" is a conversion; anything else stays as written
                // rather than reading arguments that were never passed.
                for (const char* p = format; *p != '\0' && length < 4094; ++p) {
                    if (p[0] == '%' && p[1] == '%') {
                        ++p;
                    }
                    buffer[length++] = *p;
                }
            } else {
                const int written = std::snprintf(buffer, 4095, format, detail::toPrintfArg(args)...);
                buffer[4094] = '\0';
                length =
                    written >= 0 ? std::min<size_t>(static_cast<size_t>(written), 4094) : std::strlen(buffer);
            }
#pragma GCC diagnostic pop
            // The text ends at its first NUL, as a C string would.
            length = ::strnlen(buffer, length);
            const void* lf = ::memrchr(buffer, '\n', length);
            if (lf == nullptr) {
                return std::string(buffer, length);
            }
            const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buffer);
            std::string result;
            result.reserve(length - 1);
            result.append(buffer, at);
            result.append(buffer + at + 1, length - at - 1);
            return result;
        }
        return fmt::format(fmt::runtime(format), args...);
    } catch (const std::exception&) {
        return detail::invalidFormatText(format);
    }
}

template <typename... Args>
void logMessage(ILogger::Severity severity, const char* function, const char* format, const Args&... args) {
    ILogger* logger = gLogger;
    if (logger == nullptr) {
        return;
    }
    const std::string message = formatLogMessage(format, args...);
    logger->log(severity, function, message);
    logger->notifyListeners(severity, function, message);
}

} // namespace vyx

// The caller's qualified function name is worked out once per call site.
#define VYX_LOG(severity, ...)                                                                               \
    do {                                                                                                     \
        if (::vyx::gLogger != nullptr) {                                                                     \
            static const std::string vyxLogFunction_ =                                                       \
                ::vyx::detail::qualifiedFunctionName(__PRETTY_FUNCTION__);                                   \
            ::vyx::logMessage((severity), vyxLogFunction_.c_str(), __VA_ARGS__);                             \
        }                                                                                                    \
    } while (0)

#define VYX_LOG_FATAL(...) VYX_LOG(::vyx::ILogger::Fatal, __VA_ARGS__)
#define VYX_LOG_ERROR(...) VYX_LOG(::vyx::ILogger::Error, __VA_ARGS__)
#define VYX_LOG_WARN(...) VYX_LOG(::vyx::ILogger::Warn, __VA_ARGS__)
#define VYX_LOG_INFO(...) VYX_LOG(::vyx::ILogger::Info, __VA_ARGS__)
#define VYX_LOG_DEBUG(...) VYX_LOG(::vyx::ILogger::Debug, __VA_ARGS__)
#define VYX_LOG_VERBOSE(...) VYX_LOG(::vyx::ILogger::Verbose, __VA_ARGS__)
