// Fuzz target for the XML reader: the input as a NUL-terminated document, read by every operation.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "netsdk/xml/xml.h"

// Copies the input into a NUL-terminated buffer, since the XML calls take no length, then reads it
// in two passes. The first looks up each fixed path and runs the content, attribute and
// nested-find calls on the matches; the second skips from tag to tag. Results are ignored, so only
// a crash or sanitizer report fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    static const char* const paths[] = {
        "root.device.deviceType",
        "root.device.serviceList.service.controlURL",
        "%*:Envelope.%*:Body.%*:Fault.detail.UPnPError.errorCode",
        "%*:Envelope.%*:Body.%*:GetExternalIPAddressResponse.NewExternalIPAddress",
        "cacertificate.certificatelist.certificatelist",
        "root.",
        "%*",
    };
    char buffer[128];
    for (const char* path : paths) {
        const char* found = XmlFind(text.get(), path);
        int count = 0;
        // The cap bounds the work when a document repeats an element many times.
        for (const char* e = found; e != nullptr && count < 64; e = XmlNext(e), ++count) {
            (void)XmlContentGetString(e, buffer, sizeof(buffer), "");
            (void)XmlContentGetInteger(e, 0);
            (void)XmlContentGetAddress(e, 0);
            (void)XmlAttribGetString(e, "enc", buffer, sizeof(buffer), nullptr);
            (void)XmlFind(e, ".%*");
        }
    }
    int steps = 0;
    // Resumes at the next '<' after the point XmlSkip returned, and ends on null.
    for (const char* p = std::strchr(text.get(), '<'); p != nullptr && steps < 4096; ++steps) {
        int32_t completed = 0;
        const char* next = XmlSkip(p, &completed);
        p = next != nullptr ? std::strchr(next, '<') : nullptr;
    }
    return 0;
}
