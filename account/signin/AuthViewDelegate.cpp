/*
 * Builds the complete window configuration once, at construction, from the first screen's
 * available area, and hands it to the delegate base. The size calculation is a separate function
 * of plain numbers, so it needs no screen. When the window's QML view is prepared, the delegate
 * adds the properties that the page's QML reads.
 */
#include "account/signin/AuthViewDelegate.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQuickView>
#include <QScreen>

#include "account/signin/AuthProxy.h"
#include "shell/app/WindowTitle.h"
#include "ui/windowing/BridgedEnums.h"
#include "ui/windowing/IQmlView.h"
#include "ui/windowing/WindowConfiguration.h"

namespace vyx::components::auth {

namespace {

// Halves go towards positive infinity: 36.5 gives 37 and -2.5 gives -2, where std::round would
// give -3.
int32_t roundHalfUp(double value) {
    return static_cast<int32_t>(std::floor(value + 0.5));
}

std::unique_ptr<services::windowing::WebWindowConfiguration>
makeConfiguration(std::shared_ptr<AuthProxy> proxy) {
    int32_t areaWidth = 0;
    int32_t areaHeight = 0;
    // The screen list needs a QGuiApplication. With a plain QCoreApplication or none at all, the
    // area stays 0 x 0 and the placement falls back to its fixed size.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        const QList<QScreen*> screens = QGuiApplication::screens();
        if (!screens.isEmpty() && screens.first() != nullptr) {
            areaWidth = screens.first()->availableSize().width();
            areaHeight = screens.first()->availableSize().height();
        }
    }
    const AuthWindowPlacement placement = authWindowPlacement(areaWidth, areaHeight);
    auto config = std::make_unique<services::windowing::WebWindowConfiguration>();
    config->x = placement.x;
    config->y = placement.y;
    // The minimum equals the opening size, so on a small screen the minimum shrinks along with the
    // window.
    config->minimumWidth = placement.width;
    config->minimumHeight = placement.height;
    config->maximumWidth = -1;
    config->maximumHeight = -1;
    config->width = placement.width;
    config->height = placement.height;
    config->scale = 1.0F;
    config->scaleOption = 0;
    config->windowFlags = AuthViewDelegate::kWindowFlags;
    config->qmlSource = AuthViewDelegate::kQmlSource;
    config->sourceOption = 1;
    config->backgroundColor = 0xffffffffU;
    config->backgroundOption = false;
    config->title = "Client_Window_Title";
    // The configuration becomes a co-owner of the proxy, next to the controller that created it.
    config->proxies.push_back(std::move(proxy));
    config->disableRightClick = true;
    return config;
}

} // namespace

AuthWindowPlacement authWindowPlacement(int32_t areaWidth, int32_t areaHeight) {
    AuthWindowPlacement p;
    if (areaWidth <= 0 || areaHeight <= 0) {
        // No screen to measure: the largest size at the origin.
        p.width = 496;
        p.height = 840;
        return p;
    }
    // An area of 1366 x 728 gives a width of 496 (0.9 of the side would be 1229) and a height of
    // 655 (from 655.2); x is 435 and y is 37 (from 36.5).
    p.width = std::min(496, roundHalfUp(0.9 * areaWidth));
    p.height = std::min(840, roundHalfUp(0.9 * areaHeight));
    p.x = roundHalfUp((areaWidth - p.width) * 0.5);
    p.y = roundHalfUp((areaHeight - p.height) * 0.5);
    return p;
}

AuthViewDelegate::AuthViewDelegate(std::shared_ptr<AuthProxy> proxy)
    : WindowDelegateBase(makeConfiguration(std::move(proxy))) {}

// A null view is remembered as such and gets no properties; view() then returns null too.
void AuthViewDelegate::configureBindingsPreCreation(services::windowing::IQmlView& view) {
    mView = view.quickView();
    if (mView == nullptr) {
        return;
    }
    // The static initialiser runs once per process, so further sign-in windows do not register the
    // type again.
    static const int registered = qRegisterMetaType<services::qml::bridgedEnums::ViewType>(
        "vyx::services::qml::bridgedEnums::ViewType");
    (void)registered;
    apps::setVersionProperty(mView);
    apps::setTitleProperties(mView);
    QQmlContext* context = mView->rootContext();
    context->setContextProperty(QStringLiteral("ViewType"),
                                static_cast<int>(services::qml::bridgedEnums::AuthWebView));
}

} // namespace vyx::components::auth
