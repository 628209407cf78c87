#pragma once

#include <QWebEngineUrlRequestInterceptor>

class QQuickWebEngineProfile;

namespace vyx::services::qtUtils {

// Sees every request of the web profiles it is installed on: blocks them all while
// "qa.reportNoInternet" is true (read anew for each request) and asks the image service for
// images up to 1080 lines.
class WebEngineUrlRequestInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

// The process-wide interceptor installed by the program at start-up; null before that. Observes.
WebEngineUrlRequestInterceptor* processUrlRequestInterceptor();
void setProcessUrlRequestInterceptor(WebEngineUrlRequestInterceptor* interceptor);

// Installs the process-wide interceptor on the web engine's default profile and on `profile`.
void installUrlRequestInterceptor(QQuickWebEngineProfile* profile);

} // namespace vyx::services::qtUtils
