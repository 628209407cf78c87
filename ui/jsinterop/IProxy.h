#pragma once

#include <string>

namespace vyx::services::jsinterop {

// An object published to web pages under its name. Every implementation is also a QObject.
class IProxy {
public:
    virtual ~IProxy() = default;
    virtual std::string name() const = 0;
};

} // namespace vyx::services::jsinterop
