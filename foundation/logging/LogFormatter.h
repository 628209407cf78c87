#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/logging/ILogger.h"

namespace vyx {

// One record as the logger hands it to its formatter.
struct LogRecord {
    uint32_t lineNumber = 0;
    int64_t time = 0; // 100-ns ticks since 1970-01-01 UTC
    int32_t localTime = 0;
    uint32_t threadId = 0;
    const char* function = "";
    ILogger::Severity severity = ILogger::Info;
    const std::string& message;
};

class IFormatter {
public:
    virtual void setSeparator(char separator) = 0;
    // Writes one line without its line break.
    virtual void format(const LogRecord& record, std::ostream& out) = 0;
    virtual ~IFormatter() = default;
    // The same text appended to a string; the logger uses this to avoid a stream per record.
    virtual void formatTo(const LogRecord& record, std::string& out);
};

// Fixed-width, separator-delimited line: number, [date-time], thread, severity, (function), message.
class CsvFormatter final : public IFormatter {
public:
    explicit CsvFormatter(char separator = '\t') : mSeparator(separator) {}
    void setSeparator(char separator) override { mSeparator = separator; }
    void format(const LogRecord& record, std::ostream& out) override;
    void formatTo(const LogRecord& record, std::string& out) override;

private:
    char mSeparator;
};

// Messages carry text that peers control (names, headers, paths): control characters (and the C1
// range) become \xNN so that no message can start a line, split a field or drive a terminal.
void appendEscapedLogText(std::string_view text, std::string& out);
std::string escapeLogText(std::string_view text);
// A text a peer chose, cut to at most `maxBytes` (then "..." follows) so that its log line stays short;
// the formatter escapes it.
std::string boundedLogText(std::string_view text, size_t maxBytes);

// "FATAL" ... "VERBOSE"; below 0 reads as "FATAL", above 5 as "???".
const char* severityName(int severity);

std::unique_ptr<IFormatter> createCsvFormatter();

// The line through the named-field template itself; the formatter's fast path must match it.
std::string formatWithLineTemplate(const LogRecord& record, char separator);

} // namespace vyx
