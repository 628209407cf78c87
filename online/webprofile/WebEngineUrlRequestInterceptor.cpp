/*
 * Hooks the web engine's requests: a request may be blocked, tells the cookie jar that traffic has
 * begun, and gets extra headers chosen by its address. One interceptor is shared through an atomic
 * global, which must be set before installUrlRequestInterceptor() is called, as that does nothing
 * while it is null.
 */
#include "online/webprofile/WebEngineUrlRequestInterceptor.h"

#include <atomic>

#include <QWebEngineUrlRequestInfo>
#include <QtWebEngine/QQuickWebEngineProfile>

#include "online/http/HttpTypes.h"
#include "online/webprofile/CookieJar.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::services::qtUtils {

namespace {
std::atomic<WebEngineUrlRequestInterceptor*> gProcessInterceptor{nullptr};
} // namespace

void WebEngineUrlRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
    const auto* config = settings::gConfigSystem;
    if (config != nullptr && config->getBool("qa.reportNoInternet", false)) {
        // There is no return here: a blocked request still reaches the jar and the header step.
        info.block(true);
    }
    // The profile's network context is in place once requests go out.
    if (auto* jar = dynamic_cast<CookieJar*>(processCookieJar())) {
        // The cast gives null for a missing jar as well as for another ICookieJar implementation;
        // both skip this call.
        jar->onProfileRequest();
    }
    const QUrl url = info.requestUrl();
    if (!url.isValid()) {
        return;
    }
    // The same rule as the HTTP client's.
    HttpHeaders headers;
    addImageResolutionHint(url.toString().toStdString(), headers);
    for (const auto& [name, value] : headers) {
        info.setHttpHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
}

WebEngineUrlRequestInterceptor* processUrlRequestInterceptor() {
    return gProcessInterceptor.load();
}

void setProcessUrlRequestInterceptor(WebEngineUrlRequestInterceptor* interceptor) {
    gProcessInterceptor.store(interceptor);
}

void installUrlRequestInterceptor(QQuickWebEngineProfile* profile) {
    WebEngineUrlRequestInterceptor* interceptor = processUrlRequestInterceptor();
    if (interceptor == nullptr) {
        return;
    }
    QQuickWebEngineProfile::defaultProfile()->setUrlRequestInterceptor(interceptor);
    if (profile != nullptr) {
        profile->setUrlRequestInterceptor(interceptor);
    }
}

} // namespace vyx::services::qtUtils
