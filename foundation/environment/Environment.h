#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vyx::foundation {

using EnvironmentMap = std::map<std::string, std::string>;

// Cursor over an environment block: "name=value" entries, each ended by a zero character,
// the block ended by an empty entry.
class EnvironmentParser {
public:
    explicit EnvironmentParser(const char* block) : mBlock(block) {}

    bool atEnd() const { return mBlock[mIndex] == '\0'; }
    bool parseKey(std::string& name);
    void parseValue(std::string& value);

private:
    const char* mBlock;
    uint32_t mIndex = 0;
};

// True when the whole block was parsed; a partial map may remain after a failure.
bool parseEnvironmentImpl(const char* block, EnvironmentMap& out);

// The current process environment, ordered by name.
bool getEnvironment(EnvironmentMap& out);

// "name=value\0" per entry in map order, then one more NUL; false (text kept) above 32767 bytes.
bool serializeEnvironment(const EnvironmentMap& variables, std::string& out);
bool serializeEnvironmentImpl(const EnvironmentMap& variables, std::string& out);

} // namespace vyx::foundation
