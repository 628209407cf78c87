/*
 * Gives tests a window and a web page that need neither a screen nor a web engine. Addresses
 * passed to setUrl pile up in a list, newest last, and failLoad plays the engine's part by storing
 * an error and then telling the status listeners. The window holds its page by value and keeps its
 * flags and counters in public fields, which a test reads or sets directly. Closing the window
 * hides it and runs the close listeners before the call returns.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/windowing/IWebView.h"
#include "ui/windowing/IWindow.h"
#include "ui/windowing/IWindowDelegate.h"

namespace vyx::test {

// A web view that remembers what it was asked to load.
class FakeWebView : public services::windowing::IWebView {
public:
    void init(bool) override {}
    std::string url() override { return urls.empty() ? std::string() : urls.back(); }
    void setUrl(const std::string& url) override { urls.push_back(url); }
    void reload() override {}
    LoadError lastLoadError() const override { return loadError; }
    // The page's load fails as the web engine reports it.
    void failLoad(int32_t code, const std::string& description) {
        loadError = {code, description,
                     urls.empty() ? std::string() : urls.back().substr(0, urls.back().find('?'))};
        pageLoadingStatusListeners.notifyListeners("failed");
    }
    std::vector<std::string> urls;
    LoadError loadError;
};

// A window without a screen: records what the pages do with it.
class FakeWindow : public services::windowing::IWindow {
public:
    services::windowing::IQmlView* qmlView() override { return nullptr; }
    services::windowing::IIgoView* igoView() override { return nullptr; }
    // The pointer leads into this object, so it must not outlive the window.
    services::windowing::IWebView* webView() override { return withoutPage ? nullptr : &web; }
    void init(bool) override {}
    void setDelegate(std::unique_ptr<services::windowing::IWindowDelegate> d, bool) override {
        // The previous delegate is destroyed here; the count below also rises for a null one.
        delegate_ = std::move(d);
        ++delegatesSet;
    }
    services::windowing::IWindowDelegate* delegate() override { return delegate_.get(); }
    void showWindow() override {
        visible = true;
        ++shows;
    }
    void hideWindow() override { visible = false; }
    services::windowing::WindowGeometry windowGeometry() override { return geometry; }
    void setWindowGeometry(const services::windowing::WindowGeometry& g) override { geometry = g; }
    bool closeWindow() override {
        visible = false;
        closeListeners.notifyListeners();
        return true;
    }
    void toggleMinimized() override {}
    void toggleMaximized() override {}
    bool isMinimized() override { return false; }
    void bringToFront() override { ++fronts; }
    void closeToSystemTray() override {}
    void normalizeWindow() override {}

    FakeWebView web;
    std::unique_ptr<services::windowing::IWindowDelegate> delegate_;
    services::windowing::WindowGeometry geometry;
    bool visible = false;
    int shows = 0;
    int fronts = 0;
    int delegatesSet = 0;
    bool withoutPage = false; // a window that cannot hold a web page
};

} // namespace vyx::test
