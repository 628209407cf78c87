#include "crashreporter/kelvry/SdkReportNetwork.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "netsdk/halden/halden.h"
#include "netsdk/http/tallis.h"

namespace Vey::Kelvry {

namespace {

// Owns one Tallis state; the C boundary hands back a raw pointer, destroyed here.
struct TallisDeleter {
    void operator()(TallisRefT* ref) const { TallisDestroy(ref); }
};

class SdkReportHttpClientImpl final : public IReportHttpClient {
public:
    explicit SdkReportHttpClientImpl(TallisRefT* ref) : mRef(ref) {}

    void setTimeout(int32_t milliseconds) override {
        (void)TallisControl(mRef.get(), 'time', milliseconds, 0, nullptr);
    }
    void setDebugLevel(int32_t level) override { (void)TallisControl(mRef.get(), 'spam', level, 0, nullptr); }
    void appendHeaders(const char* headers) override {
        (void)TallisControl(mRef.get(), 'apnd', 0, 0, const_cast<char*>(headers));
    }

    int32_t post(const char* url, const char* data, int32_t length) override {
        mBodyStartLength = 0;
        mBodyStart[0] = '\0';
        // Tallis reads "data with length <= 0" as a text length and "-1 without data" as a chunked
        // upload; the seam has neither meaning, so an empty body is sent as exactly that.
        if (length < 0) {
            return -1;
        }
        return TallisPost(mRef.get(), url, length > 0 ? data : nullptr, length, 0);
    }

    int32_t send(const char* data, int32_t length) override { return TallisSend(mRef.get(), data, length); }

    int32_t receive(char* buffer, int32_t minimum, int32_t maximum) override {
        const int32_t result = TallisRecv(mRef.get(), buffer, minimum, maximum);
        // The uploaders drain the body before they ask for it: keep its start for body().
        if (result > 0 && buffer != nullptr && mBodyStartLength < kBodyStartSize - 1) {
            const int32_t keep = std::min(result, kBodyStartSize - 1 - mBodyStartLength);
            std::memcpy(mBodyStart + mBodyStartLength, buffer, static_cast<size_t>(keep));
            mBodyStartLength += keep;
            mBodyStart[mBodyStartLength] = '\0';
        }
        return result;
    }

    void update() override { TallisUpdate(mRef.get()); }

    HttpDone done() const override {
        const int32_t state = TallisStatus(mRef.get(), 'done', nullptr, 0);
        return state < 0 ? HttpDone::kFailed : state > 0 ? HttpDone::kComplete : HttpDone::kPending;
    }

    int32_t statusCode() const override { return TallisStatus(mRef.get(), 'code', nullptr, 0); }

    void body(char* buffer, int32_t size) const override {
        if (buffer == nullptr || size <= 0) {
            return;
        }
        // Tallis' 'body' status gives only the content length: the text comes from what receive() kept.
        std::snprintf(buffer, static_cast<size_t>(size), "%s", mBodyStart);
    }

private:
    static constexpr int32_t kBodyStartSize = 512;

    std::unique_ptr<TallisRefT, TallisDeleter> mRef;
    char mBodyStart[kBodyStartSize] = {};
    int32_t mBodyStartLength = 0;
};

} // namespace

bool SdkReportNetwork::isOpen() {
    return HaldenStatus('open', 0, nullptr, 0) != 0;
}

int32_t SdkReportNetwork::startup(const char* parameters) {
    return HaldenStartup(parameters);
}

void SdkReportNetwork::shutdown() {
    (void)HaldenShutdown(0);
}

void SdkReportNetwork::tick() {
    (void)HaldenTick();
}

void SdkReportNetwork::macAddress(char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) {
        return;
    }
    const char* text = HaldenMacAddressString();
    std::snprintf(buffer, static_cast<size_t>(size), "%s", text != nullptr ? text : "");
}

std::unique_ptr<IReportHttpClient> SdkReportNetwork::createClient(int32_t bufferSize) {
    TallisRefT* ref = TallisCreate(bufferSize);
    if (ref == nullptr) {
        return nullptr;
    }
    return std::make_unique<SdkReportHttpClientImpl>(ref);
}

} // namespace Vey::Kelvry
