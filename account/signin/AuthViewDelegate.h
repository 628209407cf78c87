#pragma once

#include <cstdint>
#include <memory>

#include <QObject>

#include "ui/windowing/IWindowDelegate.h"

class QQuickView;

namespace vyx::components::auth {

class AuthProxy;

// Where a sign-in window of `width` x `height` goes in an available area of `areaWidth` x
// `areaHeight`: at most 496 x 840 and 0.9 of each side, centred (halves round up).
struct AuthWindowPlacement {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};
AuthWindowPlacement authWindowPlacement(int32_t areaWidth, int32_t areaHeight);

// Describes the sign-in window: the web page, its size and flags, and the published proxy.
class AuthViewDelegate : public QObject, public services::windowing::WindowDelegateBase {
    Q_OBJECT
public:
    static constexpr int32_t kWindowFlags = 0x6801;
    static constexpr const char* kQmlSource = "qrc:/qml/SpaWebView.qml";

    explicit AuthViewDelegate(std::shared_ptr<AuthProxy> proxy);

    void configureBindingsPreCreation(services::windowing::IQmlView& view) override;
    QQuickView* view() const { return mView; }

private:
    QQuickView* mView = nullptr;
};

} // namespace vyx::components::auth
