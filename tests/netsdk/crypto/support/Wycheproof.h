// The one runner of the public Wycheproof vector files for the crypto tests.
#pragma once

#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "netsdk/crypto/support/CryptoTestUtil.h"

namespace cryptotest {

enum class WycheproofResult { Valid, Invalid, Acceptable };

// One test of a file, with its group.
struct WycheproofCase {
    const nlohmann::json& group;
    const nlohmann::json& test;
    WycheproofResult result;
    std::string id; // file and test number, for failure messages

    bool HasFlag(const std::string& flag) const {
        for (const auto& f : test["flags"]) {
            if (f.get<std::string>() == flag) {
                return true;
            }
        }
        return false;
    }
    Bytes Field(const char* name) const { return Hex(test[name].get<std::string>()); }
    std::string Text(const char* name) const { return test[name].get<std::string>(); }
};

// Calls check for every test of the file among the vectors kept beside the tests. Returns the number of tests
// run, or -1 when the file is missing or unreadable (the caller fails).
inline int RunWycheproof(const std::string& file, const std::function<void(const WycheproofCase&)>& check) {
    std::ifstream in(std::string(VEY_TEST_SOURCE_DIR) + "/tests/netsdk/crypto/wycheproof/" + file);
    if (!in) {
        return -1;
    }
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded()) {
        return -1;
    }
    int count = 0;
    for (const auto& group : doc["testGroups"]) {
        for (const auto& test : group["tests"]) {
            const std::string result = test["result"].get<std::string>();
            WycheproofCase c{group, test,
                             result == "valid"     ? WycheproofResult::Valid
                             : result == "invalid" ? WycheproofResult::Invalid
                                                   : WycheproofResult::Acceptable,
                             file + " #" + test["tcId"].dump()};
            check(c);
            ++count;
        }
    }
    return count;
}

} // namespace cryptotest

// Runs the file's tests through check; a missing or unreadable file fails the test.
#define CRYPTOTEST_RUN_WYCHEPROOF(count, file, ...)                                                          \
    const int count = cryptotest::RunWycheproof(file, __VA_ARGS__);                                          \
    if (count < 0) {                                                                                         \
        FAIL() << "Wycheproof vectors not found: " << (file);                                                \
    }
