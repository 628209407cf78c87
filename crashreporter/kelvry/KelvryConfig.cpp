#include "crashreporter/kelvry/KelvryConfig.h"

#include <cstring>

namespace Vey::Kelvry {

KelvryConfig::KelvryConfig() {
    // A plain record: clear every byte, then set the defaults that are not zero.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    mMode = static_cast<int32_t>(KelvryMode::kProduction);
    mbIncludeScreenshot = 1;
    mbIncludeMemoryDump = 1;
    mbRelativeCallstack = 1;
    mbUpload = 1;
    mbSendReport = 1;
    std::strcpy(mEventTypePrefix, "client");
    std::strcpy(mReleaseType, "prod");
    mbIsSession = 1;
    mbIsPlayer = 1;
    mnMaxUploadsPerMinute = 10;
    mbCrashEnabled = 1;
    mbDesyncEnabled = 1;
    mbAssertEnabled = 1;
    mbServerErrorEnabled = 1;
    mbSessionEnabled = 1;
    mnCategoryCallstackDepth = 1;
}

} // namespace Vey::Kelvry
