// The GraphQL user answer and the commerce answer are read from the network.
#include <cstddef>
#include <cstdint>
#include <string>

#include "account/personae/PersonaAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    vyx::domain::model::personae::PersonaInfo info;
    (void)vyx::components::personae::parsePersonaAnswer(body, info);
    std::string country;
    std::string currency;
    (void)vyx::components::personae::parseCountryCurrency(body, country, currency);
    return 0;
}
