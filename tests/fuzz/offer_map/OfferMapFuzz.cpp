// The offer map a remote service sends the bridge at start-up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "connect/offers/BigStoreIdMapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    (void)vyx::apps::BigStoreIdMapper::indexDocument(body);
    (void)vyx::apps::BigStoreIdMapper::allOffers();
    vyx::apps::BigStoreIdMapper::clear();
    return 0;
}
