#pragma once

// The report generators: each writes its kind's XML report document and JSON event document in one
// pass through a report writer. Every value is escaped where it is written.

#include <cstdint>

#include "crashreporter/kelvry/KelvryAlloc.h"
#include "crashreporter/kelvry/KelvryConfig.h"
#include "crashreporter/kelvry/ReportData.h"
#include "crashreporter/kelvry/ReportWriter.h"

namespace Vey::Kelvry {

// The size limit of a report and the most context text a report carries.
inline constexpr int32_t kMaxReportSize = 524288;
inline constexpr int32_t kMaxContextLength = 524288;

// The clock of report times: Unix seconds and milliseconds. Replaceable for fixed documents.
using ReportNowFunction = void (*)(int64_t* unixSeconds, uint32_t* milliseconds);
void SetReportNowFunction(ReportNowFunction function); // null restores the system clock

class ReportGenerator {
public:
    virtual ~ReportGenerator() = default;
    [[nodiscard]] virtual bool writeReport(IReportWriter& writer, BugData& record, const KelvryConfig& config,
                                           bool contextInline) = 0;
    [[nodiscard]] virtual bool writeEvent(IReportWriter& writer, BugData& record,
                                          const KelvryConfig& config) = 0;
    // Bytes the context text takes in the document (escaped), 0 without one.
    virtual int32_t contextLength(const BugData& record) const;
    // The record's context text (at most kMaxContextLength bytes of it are used), null without one.
    virtual const char* contextText(const BugData& /*record*/) const { return nullptr; }

    // Where the context text belongs in the last document written with contextInline off; null
    // when it is not to be sent.
    const char* contextPosition() const { return mContextPosition; }

protected:
    [[nodiscard]] bool writeContext(IReportWriter& writer, const char* name, const char* text,
                                    const KelvryConfig& config, bool contextInline);

    const char* mContextPosition = nullptr;
};

class CrashReportGenerator final : public ReportGenerator {
public:
    [[nodiscard]] bool writeReport(IReportWriter& writer, BugData& record, const KelvryConfig& config,
                                   bool contextInline) override;
    [[nodiscard]] bool writeEvent(IReportWriter& writer, BugData& record,
                                  const KelvryConfig& config) override;
    const char* contextText(const BugData& record) const override;
};

class AssertReportGenerator final : public ReportGenerator {
public:
    // The document always carries its context inline.
    [[nodiscard]] bool writeReport(IReportWriter& writer, BugData& record, const KelvryConfig& config,
                                   bool contextInline) override;
    // Asserts have no event document: nothing is written.
    [[nodiscard]] bool writeEvent(IReportWriter& writer, BugData& record,
                                  const KelvryConfig& config) override;
    int32_t contextLength(const BugData& /*record*/) const override { return 0; }

    // The buffer that holds the finished document, and whether it was written completely.
    AllocPtr<RawBuffer> mBuffer;
    bool mGenerated = false;
};

class DesyncReportGenerator final : public ReportGenerator {
public:
    [[nodiscard]] bool writeReport(IReportWriter& writer, BugData& record, const KelvryConfig& config,
                                   bool contextInline) override;
    [[nodiscard]] bool writeEvent(IReportWriter& writer, BugData& record,
                                  const KelvryConfig& config) override;
    const char* contextText(const BugData& record) const override;
};

class ServerReportGenerator final : public ReportGenerator {
public:
    [[nodiscard]] bool writeReport(IReportWriter& writer, BugData& record, const KelvryConfig& config,
                                   bool contextInline) override;
    [[nodiscard]] bool writeEvent(IReportWriter& writer, BugData& record,
                                  const KelvryConfig& config) override;
    const char* contextText(const BugData& record) const override;
};

class SessionReportGenerator final : public ReportGenerator {
public:
    [[nodiscard]] bool writeReport(IReportWriter& writer, BugData& record, const KelvryConfig& config,
                                   bool contextInline) override;
    [[nodiscard]] bool writeEvent(IReportWriter& writer, BugData& record,
                                  const KelvryConfig& config) override;
    const char* contextText(const BugData& record) const override;
};

// The `screenshot` element: the sampled image as JPEG in Base64 when the kind's flag is set, the
// configuration has an allocator, the user consented and the record has pixels.
[[nodiscard]] bool WriteScreenshotElement(IReportWriter& writer, const BugData& record,
                                          const KelvryConfig* config, bool kindFlag);

} // namespace Vey::Kelvry
