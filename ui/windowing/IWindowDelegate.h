#pragma once

#include <memory>

#include "ui/windowing/WindowConfiguration.h"

namespace vyx::services::windowing {

class IQmlView;

// Supplied by a window's creator and owned by the window's view.
class IWindowDelegate {
public:
    virtual ~IWindowDelegate() = default;
    virtual IWindowConfiguration& configuration() = 0;
    // Publishes the context properties the page needs; runs before the QML source is loaded.
    virtual void configureBindingsPreCreation(IQmlView& view) = 0;
    // Runs after the view finished its set-up.
    virtual void configureBindingsPostCreation(IQmlView& view) = 0;
};

// Common base of the delegates: holds the configuration and hands it out.
class WindowDelegateBase : public IWindowDelegate {
public:
    explicit WindowDelegateBase(std::unique_ptr<IWindowConfiguration> configuration)
        : mConfiguration(configuration ? std::move(configuration)
                                       : std::make_unique<WebWindowConfiguration>()) {}

    IWindowConfiguration& configuration() override { return *mConfiguration; }
    void configureBindingsPreCreation(IQmlView&) override {}
    void configureBindingsPostCreation(IQmlView&) override {}

private:
    std::unique_ptr<IWindowConfiguration> mConfiguration;
};

} // namespace vyx::services::windowing
