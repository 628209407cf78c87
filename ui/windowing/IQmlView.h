/*
 * Lets delegates and the overlay reach a Qt Quick view's loading and geometry without depending on
 * the concrete window class.
 */
#pragma once

#include <string>

#include "ui/windowing/WindowGeometry.h"

class QQuickView;

namespace vyx::services::windowing {

class IQmlView {
public:
    virtual ~IQmlView() = default;
    virtual void init(bool force) = 0;
    virtual QQuickView* quickView() = 0;
    virtual void setSource(const std::string& url) = 0;
    virtual WindowGeometry windowGeometry() const = 0;
};

} // namespace vyx::services::windowing
