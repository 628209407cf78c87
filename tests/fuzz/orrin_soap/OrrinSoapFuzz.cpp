// Device descriptions and SOAP answers of a gateway. The first byte picks the reader and the HTTP status;
// the rest is the received text, NUL-terminated as the module's receive buffer is.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netsdk/orrin/orrinpriv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) {
        return 0;
    }
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    if (data[0] & 1) {
        OrrinDeviceT device;
        std::memset(&device, 0, sizeof(device));
        std::strcpy(device.urlBase, "http://192.168.1.1:5000");
        if (OrrinDescriptionParse(text.data(), &device) == 0 &&
            (device.serviceCount < 1 || device.serviceCount > ORRIN_SERVICES)) {
            __builtin_trap();
        }
        for (int32_t i = 0; i < device.serviceCount; i++) {
            if (strnlen(device.services[i].controlUrl, ORRIN_CONTROL_URL) == ORRIN_CONTROL_URL) {
                __builtin_trap();
            }
        }
    } else {
        OrrinReplyT reply;
        (void)OrrinSoapReplyParse(text.data(), (data[0] & 2) ? 500 : 200, &reply);
    }
    return 0;
}
