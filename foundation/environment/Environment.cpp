#include "foundation/environment/Environment.h"

#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "base/stdc/EnvironmentLock.h"
#include "foundation/logging/Log.h"

extern char** environ;

namespace vyx::foundation {

bool EnvironmentParser::parseKey(std::string& name) {
    uint32_t end = mIndex;
    // A '=' in the first position belongs to the name ("=C:" style entries).
    if (mBlock[end] == '=') {
        ++end;
    }
    while (mBlock[end] != '\0' && mBlock[end] != '=') {
        ++end;
    }
    if (mBlock[end] != '=') {
        VYX_LOG_ERROR("Cannot get current environment: unexpected format");
        return false;
    }
    name.assign(mBlock + mIndex, end - mIndex);
    mIndex = end + 1;
    return true;
}

void EnvironmentParser::parseValue(std::string& value) {
    const uint32_t start = mIndex;
    while (mBlock[mIndex] != '\0') {
        ++mIndex;
    }
    value.assign(mBlock + start, mIndex - start);
    ++mIndex;
}

bool parseEnvironmentImpl(const char* block, EnvironmentMap& out) {
    if (block == nullptr) {
        VYX_LOG_ERROR("Cannot get current environment: GetEnvironmentStringsW failed");
        return false;
    }
    out.clear();
    EnvironmentParser parser(block);
    while (!parser.atEnd()) {
        std::string name;
        std::string value;
        if (!parser.parseKey(name)) {
            return false;
        }
        parser.parseValue(value);
        if (!out.emplace(name, std::move(value)).second) {
            VYX_LOG_ERROR("get current environment: duplicate key %s", name.c_str());
            return false;
        }
    }
    return true;
}

namespace {

// The name of an environ entry as parseKey reads it; false for an entry it could not read.
bool entryName(const char* entry, std::string_view& name) {
    const char* start = entry;
    const char* end = entry;
    if (*end == '=') {
        ++end;
    }
    while (*end != '\0' && *end != '=') {
        ++end;
    }
    if (*end != '=') {
        return false;
    }
    name = std::string_view(start, static_cast<size_t>(end - start));
    return true;
}

} // namespace

bool getEnvironment(EnvironmentMap& out) {
    // Copy the process environment into one block so the parse sees a consistent snapshot. Unlike
    // a Windows block, `environ` may hold an entry without '=' or a name twice (execve takes any
    // strings): such an entry is left out, and a name keeps its first value, as getenv reads it.
    std::string block;
    {
        Vey::Thread::LockGuard lock(Vey::StdC::EnvironmentMutex());
        std::set<std::string_view> seen;
        if (environ != nullptr) {
            for (char** entry = environ; *entry != nullptr; ++entry) {
                std::string_view name;
                if (!entryName(*entry, name) || !seen.insert(name).second) {
                    continue;
                }
                block.append(*entry);
                block.push_back('\0');
            }
        }
    }
    block.push_back('\0');
    return parseEnvironmentImpl(block.c_str(), out);
}

bool serializeEnvironmentImpl(const EnvironmentMap& variables, std::string& out) {
    constexpr size_t kMaxEnvironmentBytes = 32767;
    out.clear();
    for (const auto& [name, value] : variables) {
        out.append(name);
        out.push_back('=');
        out.append(value);
        out.push_back('\0');
    }
    out.push_back('\0');
    if (out.size() <= kMaxEnvironmentBytes) {
        return true;
    }
    VYX_LOG_ERROR("Cannot serialize environment: the result is too long, %d", static_cast<int>(out.size()));
    return false;
}

bool serializeEnvironment(const EnvironmentMap& variables, std::string& out) {
    return serializeEnvironmentImpl(variables, out);
}

} // namespace vyx::foundation
