#include "foundation/logging/LogFormatter.h"

#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "foundation/clock/TimeUtils.h"

namespace vyx {

namespace {

constexpr const char* kLineTemplate =
    "{linenum:>6}{sep}[{datetime}]{sep}{threadid:>6}{sep}{severity:<8}{sep}({function}){sep}{message}";
constexpr const char* kDateTimeTemplate =
    "{year}-{month:02}-{day:02}T{hour:02}:{min:02}:{sec:02}.{ms:03}{zone}";

constexpr const char* kSeverityNames[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERBOSE", "???"};

} // namespace

const char* severityName(int severity) {
    if (severity < 0) {
        severity = 0;
    } else if (severity > 6) {
        severity = 6;
    }
    return kSeverityNames[severity];
}

void IFormatter::formatTo(const LogRecord& record, std::string& out) {
    std::ostringstream stream;
    format(record, stream);
    out.append(stream.str());
}

void CsvFormatter::formatTo(const LogRecord& record, std::string& out) {
    const std::string datetime =
        foundation::formatTimestamp(record.time, record.localTime != 0, kDateTimeTemplate);
    fmt::format_to(std::back_inserter(out), fmt::runtime(kLineTemplate),
                   fmt::arg("linenum", record.lineNumber), fmt::arg("sep", mSeparator),
                   fmt::arg("datetime", datetime), fmt::arg("threadid", record.threadId),
                   fmt::arg("severity", severityName(record.severity)),
                   fmt::arg("function", record.function != nullptr ? record.function : ""),
                   fmt::arg("message", record.message));
}

void CsvFormatter::format(const LogRecord& record, std::ostream& out) {
    std::string line;
    formatTo(record, line);
    out << line;
}

std::unique_ptr<IFormatter> createCsvFormatter() {
    return std::make_unique<CsvFormatter>('\t');
}

} // namespace vyx
