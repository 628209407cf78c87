/*
 * Drives the web page embedded in a QML window. Init finds the page's item below the view's root
 * object, passes the URL through the "urlStr" context property, prepares the browser profile,
 * connects the loading signals, publishes the native proxies and installs the right-click filter.
 * The QML view must be initialised first, because all of this hangs on its root object. Loading
 * signals come back as telemetry and listener notifications, timed from the moment setUrl
 * recorded. Separate helpers decide which links may open in the desktop browser and add a header
 * to image requests.
 */
#include "ui/windowing/QmlWebView.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <QDesktopServices>
#include <QDir>
#include <QMouseEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QWebChannel>
#include <QWebEngineUrlRequestInfo>
#include <QtWebEngine/QQuickWebEngineProfile>

#include <fmt/format.h>

#include "foundation/logging/Log.h"
#include "foundation/telemetry/ITelemetry.h"
#include "online/config/ConfigList.h"
#include "shell/config/ConfigSystem.h"
#include "ui/windowing/QmlView.h"
#include "ui/windowing/WebProfileHooks.h"

namespace vyx::services::windowing {

namespace {

Vey::Thread::StdMutex gHooksMutex;
WebProfileHooks gHooks VEY_GUARDED_BY(gHooksMutex);

std::atomic<bool> gCacheWorkaroundDone{false};

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string spanText(int64_t fromNs, int64_t toNs) {
    // Seconds with six decimals: 1500000000 ns becomes "1.500000".
    return fmt::format("{:f}", static_cast<double>(toNs - fromNs) / 1e9);
}

void sendSpan(const char* name, int64_t fromNs, int64_t toNs) {
    if (foundation::gTelemetry == nullptr) {
        return;
    }
    foundation::TelemetryEvent event(name);
    event.attributes.set("span", spanText(fromNs, toNs));
    foundation::gTelemetry->sendEvent(event);
}

void sendCheckpoint(const char* checkpoint, const std::string& context) {
    if (foundation::gTelemetry == nullptr) {
        return;
    }
    foundation::TelemetryEvent event("__trace");
    event.attributes.set("checkpoint", checkpoint);
    event.attributes.set("context", context);
    foundation::gTelemetry->sendTraceEvent(event);
}

void applyQtCacheWorkaround(QQuickWebEngineProfile* profile) {
    // Clearing is the default, so it also happens when no config system exists.
    const bool clear = settings::gConfigSystem == nullptr ||
                       settings::gConfigSystem->getBool("flags.clearQTWebCacheOnStart", true);
    if (!clear || profile == nullptr) {
        return;
    }
    const QString path = profile->persistentStoragePath();
    QDir dir(path);
    // QDir takes an empty path as the working directory, so without the isEmpty test the recursive
    // removal below would be aimed at that directory.
    if (path.isEmpty() || !dir.exists()) {
        return;
    }
    const bool removed = dir.removeRecursively();
    VYX_LOG_INFO("%s QtWebEngine's cache (%s)", removed ? "Removed" : "Failed to remove", path.toStdString());
}

QObject* findWebEngineItem(QObject* root) {
    if (root == nullptr) {
        return nullptr;
    }
    // Searches the whole subtree by objectName; a QML id alone is not found.
    return root->findChild<QObject*>(QStringLiteral("webEngineView"));
}

} // namespace

void setWebProfileHooks(WebProfileHooks hooks) {
    Vey::Thread::LockGuard lock(gHooksMutex);
    gHooks = std::move(hooks);
}

WebProfileHooks webProfileHooks() {
    // Returns a copy, so callers run the hooks after the lock is released and a hook may itself
    // call into these two functions.
    Vey::Thread::LockGuard lock(gHooksMutex);
    return gHooks;
}

QmlWebView::QmlWebView(QmlView& view) : mView(&view) {
    view.initListeners.push_back([this](bool force) {
        // mRoot is still null on the view's first init, so the property and the type are set up
        // then. Later unforced inits skip this and leave the current URL in place.
        if (mRoot && !force) {
            return;
        }
        mView->rootContext()->setContextProperty(QStringLiteral("urlStr"), QString());
        qmlRegisterType<WebWindowProxy>("WebWindowProxy", 1, 0, "WebWindowProxy");
    });
}

QmlWebView::~QmlWebView() {
    if (mRoot) {
        // QObject's destructor would drop these connections too, but only after the members the
        // slots use are gone.
        QObject::disconnect(mRoot, nullptr, this, nullptr);
    }
    if (const auto disconnectAll = webProfileHooks().disconnectAll) {
        disconnectAll();
    }
    // mFilteredItem turns null by itself if the view was deleted first, and then there is nothing
    // to remove the filter from.
    if (mFilteredItem && mRightClickFilter) {
        mFilteredItem->removeEventFilter(mRightClickFilter.get());
    }
    mRightClickFilter.reset();
    mBridge.reset();
}

QObject* QmlWebView::webEngineItem() const {
    return findWebEngineItem(mRoot);
}

void QmlWebView::init(bool force) {
    // Null when there is no delegate or its configuration is of another type; the page then gets
    // an empty URL, no new proxies and no filter. The pointer refers to the delegate's own
    // configuration, so init must run again after each delegate swap.
    mConfiguration = mView->delegate() != nullptr
                         ? dynamic_cast<const WebWindowConfiguration*>(&mView->delegate()->configuration())
                         : nullptr;
    if (!mInitialised || force) {
        mRoot = mView->rootObject();
        if (!mRoot) {
            VYX_LOG_ERROR("[windowing] *** root object not found");
            // mInitialised keeps its value, so after a failed first init even an unforced call
            // tries again.
            return;
        }
    }
    // Runs on unforced inits as well, so a new delegate's URL is applied. It needs mRoot, which is
    // set above.
    setUrl(mConfiguration != nullptr ? mConfiguration->url : std::string());
    QObject* item = webEngineItem();

    if (!mInitialised || force) {
        auto* profile =
            item != nullptr ? item->property("profile").value<QQuickWebEngineProfile*>() : nullptr;
        QPointer<QQuickWebEngineProfile> guarded(profile);
        if (guarded) {
            guarded->setPersistentCookiesPolicy(QQuickWebEngineProfile::NoPersistentCookies);
            // exchange returns the old value, so only the first web view with a profile gets false
            // and clears the storage. Later windows must not delete files that open pages may be
            // using.
            if (!gCacheWorkaroundDone.exchange(true)) {
                applyQtCacheWorkaround(guarded);
            }
            const WebProfileHooks hooks = webProfileHooks();
            if (hooks.attachProfile) {
                hooks.attachProfile(guarded);
            }
            if (hooks.installUrlRequestInterceptor) {
                hooks.installUrlRequestInterceptor(guarded);
            }
            guarded->clearHttpCache();
        }
        // A page without this signal is accepted; connecting blindly would only fail at run time.
        // UniqueConnection keeps a forced init on the same root from delivering each status twice.
        if (mRoot->metaObject()->indexOfSignal("pageLoadingStatusChanged(QString)") >= 0) {
            connect(mRoot, SIGNAL(pageLoadingStatusChanged(QString)), this,
                    SLOT(onPageLoadingStatusChanged(QString)), Qt::UniqueConnection);
        }
        // indexOfSignal compares normalised signatures, so this string must have no spaces after
        // its commas.
        if (mRoot->metaObject()->indexOfSignal("pageLoadFailed(QString,int,QString)") >= 0) {
            connect(mRoot, SIGNAL(pageLoadFailed(QString, int, QString)), this,
                    SLOT(onPageLoadFailed(QString, int, QString)), Qt::UniqueConnection);
        }
    }

    if (mRoot && mConfiguration != nullptr && !mConfiguration->proxies.empty()) {
        auto* channel = item != nullptr ? item->property("webChannel").value<QWebChannel*>() : nullptr;
        // The old bridge leaves the channel before the new one publishes the same names.
        mBridge.reset();
        auto bridge = std::make_unique<jsinterop::QmlJsBridge>(channel);
        for (const auto& proxy : mConfiguration->proxies) {
            bridge->registerProxy(proxy);
        }
        mBridge = std::move(bridge);
    }

    // The old filter goes on each init, forced or not, so a delegate that allows right clicks gets
    // them back and filters never pile up.
    if (mRightClickFilter) {
        if (mFilteredItem) {
            mFilteredItem->removeEventFilter(mRightClickFilter.get());
        }
        mRightClickFilter.reset();
    }
    if (mConfiguration != nullptr && mConfiguration->disableRightClick) {
        // Mouse input reaches the page through its window, so the filter sits there.
        mRightClickFilter = std::make_unique<DisableRightClickEventFilter>();
        mFilteredItem = mView;
        mView->installEventFilter(mRightClickFilter.get());
    }
    mInitialised = true;
}

void QmlWebView::setUrl(const std::string& url) {
    Vey::Thread::LockGuard lock(mUrlMutex);
    if (!mRoot) {
        VYX_LOG_ERROR("[windowing] *** root object not found");
        return;
    }
    // Stamped before the property changes, so the span covers the whole wait until loading starts.
    mRequestTimeNs = steadyNowNs();
    mView->rootContext()->setContextProperty(QStringLiteral("urlStr"), QString::fromLatin1(url.c_str()));
}

// Reads the address from the page's item, so after a redirect or a followed link it can differ
// from what setUrl was given.
std::string QmlWebView::url() {
    QObject* item = webEngineItem();
    if (item == nullptr) {
        return std::string();
    }
    return item->property("url").toUrl().toString().toStdString();
}

void QmlWebView::reload() {
    if (QObject* item = webEngineItem()) {
        QMetaObject::invokeMethod(item, "reload");
    }
}

void QmlWebView::onPageLoadingStatusChanged(const QString& status) {
    const QVariant viewType = mView->rootContext()->contextProperty(QStringLiteral("ViewType"));
    const std::string context = viewType.isValid() ? viewType.toString().toStdString() : std::string();
    const int64_t now = steadyNowNs();
    if (status == QLatin1String("started")) {
        mLoadStartNs = now;
        int64_t requested = kUnset;
        {
            Vey::Thread::LockGuard lock(mUrlMutex);
            requested = mRequestTimeNs;
            // Used up by the first start after setUrl. With setUrl at 2.0 s and "started" at 2.25
            // s the span is "0.250000"; a navigation the page begins itself finds kUnset and sends
            // none.
            mRequestTimeNs = kUnset;
        }
        if (requested != kUnset) {
            sendSpan("hwin.wfrm.redy", requested, now);
        }
        sendCheckpoint("window_load_started", context);
    } else if (status == QLatin1String("stopped")) {
        sendCheckpoint("window_load_stopped", context);
    } else if (status == QLatin1String("succeeded")) {
        sendSpan("hwin.wfrm.load", mLoadStartNs, now);
        sendCheckpoint("window_load_succeeded", context);
    } else if (status == QLatin1String("failed")) {
        sendSpan("hwin.wfrm.fail", mLoadStartNs, now);
        sendCheckpoint("window_load_failed", context);
    }
    // Listeners get every status, including ones not handled above, after the telemetry is sent.
    pageLoadingStatusListeners.notifyListeners(status.toStdString());
}

// The stored error stays until the next failure overwrites it, so it says nothing about whether
// the latest load succeeded.
void QmlWebView::onPageLoadFailed(const QString& url, int errorCode, const QString& errorString) {
    mLastLoadError.code = errorCode;
    mLastLoadError.description = errorString.toStdString();
    // The query may carry tokens or codes.
    mLastLoadError.url =
        QUrl(url).adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString().toStdString();
}

bool WebWindowProxy::newViewRequested(const QUrl& url) {
    return openExternalUrl(url);
}

bool DisableRightClickEventFilter::eventFilter(QObject* watched, QEvent* event) {
    // Chromium opens its context menu on the press on Linux, so presses go as well.
    if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // button() is the one that changed and buttons() are those held. A release no longer lists
        // its button as held, so the first test is needed; the second also swallows a left click
        // made while the right button is down.
        if (mouse->button() == Qt::RightButton || mouse->buttons().testFlag(Qt::RightButton)) {
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

bool hostMatchesAllowedSite(const QString& host, const QString& entry) {
    const QString h = host.toLower();
    const QString e = entry.trimmed().toLower();
    // URLs without a host match nothing. A lone "." would otherwise admit any host written with a
    // trailing dot.
    if (h.isEmpty() || e.isEmpty() || e == QLatin1String(".")) {
        return false;
    }
    if (e.startsWith(QLatin1Char('.'))) {
        return h.endsWith(e);
    }
    return h == e || h.endsWith(QLatin1Char('.') + e);
}

bool openExternalUrl(const QUrl& url) {
    if (!url.isValid() || url.isLocalFile()) {
        return false;
    }
    static const std::vector<std::string> allowed = getConfigList("browser.allowedSites", ',');
    const QString host = url.host(QUrl::FullyDecoded);
    for (const std::string& entry : allowed) {
        if (hostMatchesAllowedSite(host, QString::fromStdString(entry))) {
            // The first matching entry decides; the result is still false if the desktop could not
            // open the URL.
            return QDesktopServices::openUrl(url);
        }
    }
    return false;
}

void addImageResolutionHeader(QWebEngineUrlRequestInfo& request) {
    const QUrl url = request.requestUrl();
    if (url.isValid() && url.toString().contains(QLatin1String(kImageServiceHost), Qt::CaseInsensitive)) {
        request.setHttpHeader(QByteArrayLiteral("x-quarro-max-img-res"), QByteArrayLiteral("1080"));
    }
}

} // namespace vyx::services::windowing
