#pragma once

#include <functional>

class QQuickWebEngineProfile;

namespace vyx::services::windowing {

// The process-wide cookie jar and URL request interceptor belong to the online services, which
// this library may not reach into on its own; the program plugs them in at start-up. Unset hooks
// are skipped.
struct WebProfileHooks {
    // Hands the profile to the cookie jar, which restores its cookies and follows its store.
    std::function<void(QQuickWebEngineProfile*)> attachProfile;
    // Installs the request interceptor on the default profile and on this one.
    std::function<void(QQuickWebEngineProfile*)> installUrlRequestInterceptor;
    // Disconnects every signal of the cookie jar.
    std::function<void()> disconnectAll;
};

void setWebProfileHooks(WebProfileHooks hooks);
WebProfileHooks webProfileHooks();

} // namespace vyx::services::windowing
