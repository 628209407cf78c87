#pragma once

#include <cstdint>
#include <string>

#include "foundation/util/ListenerList.h"

namespace vyx::services::windowing {

// The native side of the page's "webEngineView" item.
class IWebView {
public:
    // The page's last failed load, as the web engine reported it.
    struct LoadError {
        int32_t code = 0; // the engine's error code (negative network errors)
        std::string description;
        std::string url;
    };

    // Called with every loading status the page reports ("started", "stopped", "succeeded",
    // "failed" or anything else it sends).
    foundation::ListenerList<void(std::string)> pageLoadingStatusListeners;

    virtual ~IWebView() = default;
    virtual void init(bool force) = 0;
    virtual std::string url() = 0;
    virtual void setUrl(const std::string& url) = 0;
    virtual void reload() = 0;
    virtual LoadError lastLoadError() const { return {}; }
};

} // namespace vyx::services::windowing
