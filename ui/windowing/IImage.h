#pragma once

#include <cstdint>

namespace vyx::services::windowing {

// A finished 32-bit frame handed to the overlay host.
class IImage {
public:
    virtual ~IImage() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual unsigned char* bits() = 0;
    virtual int64_t sizeInBytes() const = 0;
};

} // namespace vyx::services::windowing
