#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

namespace vyx::services::windowing {
class IWindow;
}

namespace vyx::components::auth {

class AuthProxy;

// Puts the identity service's sign-in or sign-out page into a window and turns what the page
// reports into signals. Lives on the UI thread. Given the main window, it takes that window over
// (new delegate); without one it builds a window of its own through the window factory.
class AuthViewController : public QObject {
    Q_OBJECT
public:
    explicit AuthViewController(std::shared_ptr<services::windowing::IWindow> window);
    ~AuthViewController() override;
    AuthViewController(const AuthViewController&) = delete;
    AuthViewController& operator=(const AuthViewController&) = delete;

    // Whether a window with a page exists: without one, nothing can be shown.
    bool canShowPage() const;
    // The URL is not logged: a sign-in address may carry a partner token.
    void setUrl(const std::string& url);
    void show();
    void bringToFront();
    void hide();
    // Hides the window if it still shows this page (a newer page may have taken it over).
    void dismiss();

    AuthProxy& proxy() { return *mProxy; }
    services::windowing::IWindow* window() const { return mWindow.get(); }

signals:
    void authClosed();
    void authError(const QString& error, const QString& cids);
    void loginSuccess(const QString& loginResponse);
    void logoutSuccess();
    // The page could not be loaded (the reason: address without its query, and the engine's error).
    void pageFailed(const QString& reason);

private:
    std::shared_ptr<AuthProxy> mProxy;
    std::shared_ptr<services::windowing::IWindow> mWindow;
    int32_t mCloseListenerId = 0;
    int32_t mLoadingListenerId = 0;
    const void* mDelegate = nullptr; // the page's description given to the window; compared only
    bool mShown = false;
};

// Raises a "__trace" telemetry checkpoint of the sign-in flow.
void sendAuthCheckpoint(const char* checkpoint);

} // namespace vyx::components::auth
