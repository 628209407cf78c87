#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QUrl>

#include "base/thread/ThreadAnnotations.h"
#include "ui/jsinterop/QmlJsBridge.h"
#include "ui/windowing/IWebView.h"
#include "ui/windowing/WindowConfiguration.h"

class QWebEngineUrlRequestInfo;

namespace vyx::services::windowing {

class QmlView;

// The native side of the page's "webEngineView" item: points it at the configured URL, prepares
// its profile, publishes the configured native objects and reports page loading.
class QmlWebView : public QObject, public IWebView {
    Q_OBJECT
public:
    explicit QmlWebView(QmlView& view);
    ~QmlWebView() override;

    void init(bool force) override;
    std::string url() override;
    void setUrl(const std::string& url) VEY_EXCLUDES(mUrlMutex) override;
    void reload() override;
    LoadError lastLoadError() const override { return mLastLoadError; }

    jsinterop::IJsBridge* bridge() const { return mBridge.get(); }

public slots:
    void onPageLoadingStatusChanged(const QString& status);
    void onPageLoadFailed(const QString& url, int errorCode, const QString& errorString);

private:
    QObject* webEngineItem() const;

    QmlView* mView;
    bool mInitialised = false;
    const WebWindowConfiguration* mConfiguration = nullptr;
    QPointer<QObject> mRoot;
    Vey::Thread::StdMutex mUrlMutex;
    std::unique_ptr<jsinterop::IJsBridge> mBridge;
    static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
    int64_t mRequestTimeNs VEY_GUARDED_BY(mUrlMutex) = kUnset;
    int64_t mLoadStartNs = 0;
    std::unique_ptr<QObject> mRightClickFilter;
    QPointer<QObject> mFilteredItem;
    LoadError mLastLoadError;
};

// The page's way to open a link in the desktop browser.
class WebWindowProxy : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE bool newViewRequested(const QUrl& url);
};

// Swallows releases of the right mouse button.
class DisableRightClickEventFilter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Opens a web URL in the desktop's browser when its host is on the "browser.allowedSites" list
// (read once per process). Invalid, local-file and unlisted URLs are refused.
[[nodiscard]] bool openExternalUrl(const QUrl& url);

// Whether the host matches an allowed-sites entry on whole labels: "example.com" admits
// "example.com" and "a.example.com", ".example.com" only subdomains; never "evilexample.com".
bool hostMatchesAllowedSite(const QString& host, const QString& entry);

// The image service's host name; requests to it ask for images up to 1080 lines.
inline constexpr const char* kImageServiceHost = "images.quarro.veyland.test";
void addImageResolutionHeader(QWebEngineUrlRequestInfo& request);

} // namespace vyx::services::windowing
