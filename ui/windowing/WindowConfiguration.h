#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyx::services::jsinterop {
class IProxy;
}

namespace vyx::services::windowing {

// What a window is built from. The view reads it as a QmlWindowConfiguration, an attached web view
// as a WebWindowConfiguration.
class IWindowConfiguration {
public:
    virtual ~IWindowConfiguration() = default;
};

class SizedWindowConfiguration : public IWindowConfiguration {
public:
    int32_t x = 0;
    int32_t y = 0;
    // Negative: no limit. Unset limits stay negative so a delegate that sets none gets a window
    // without limits rather than one clamped to 0 x 0.
    int32_t minimumWidth = -1;
    int32_t minimumHeight = -1;
    int32_t maximumWidth = -1;
    int32_t maximumHeight = -1;
    int32_t width = 0;
    int32_t height = 0;
    float scale = 0.0F;
    // Delegates set this and the two other options below to the values their window is described
    // with; the window code reads none of them.
    int32_t scaleOption = 0;
    // Qt::WindowFlags applied when the window is shown or restored.
    int32_t windowFlags = 0;
};

class QmlWindowConfiguration : public SizedWindowConfiguration {
public:
    std::string qmlSource;
    int32_t sourceOption = 0;
    // Red in the lowest byte, then green, blue, alpha in the highest byte; used when the page has
    // no "backgroundColor".
    uint32_t backgroundColor = 0;
    bool backgroundOption = false;
    // Translation source text of the window title.
    std::string title = "Client_Window_Title";
};

class WebWindowConfiguration : public QmlWindowConfiguration {
public:
    std::string url;
    std::vector<std::shared_ptr<jsinterop::IProxy>> proxies;
    bool disableRightClick = false;
};

} // namespace vyx::services::windowing
