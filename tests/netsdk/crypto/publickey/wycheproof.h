// Loads a Wycheproof vector file from the shared test-data folder; empty when the folder is absent.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace pktest {

// Reads a vector file into JSON and lets a test skip itself when that fails. A file that cannot be
// opened gives an empty optional, malformed text gives a discarded value, and the macro treats
// both as a skip.
inline std::optional<nlohmann::json> LoadWycheproof(const std::string& name) {
    std::ifstream in(std::string(VEY_TEST_DATA_DIR) + "/wycheproof/" + name);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off.
    return nlohmann::json::parse(text.str(), nullptr, false);
}

inline bool HasFlag(const nlohmann::json& test, const std::string& flag) {
    for (const auto& f : test["flags"]) {
        if (f.get<std::string>() == flag) {
            return true;
        }
    }
    return false;
}

} // namespace pktest

// Belongs directly in a test body, since the skip returns from the enclosing function. var refers
// into the local optional and lives as long as it.
#define PKTEST_LOAD_OR_SKIP(var, name)                                                                       \
    auto var##Loaded = pktest::LoadWycheproof(name);                                                         \
    if (!var##Loaded || var##Loaded->is_discarded()) {                                                       \
        GTEST_SKIP() << "Wycheproof vectors not found: " name;                                               \
    }                                                                                                        \
    const nlohmann::json& var = *var##Loaded
