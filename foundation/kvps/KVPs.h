#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vyx {

// Flat map of text keys to text values; keys are case-sensitive, values are converted on reading.
// No lock of its own: an owner that shares it guards it.
class KVPs {
public:
    // Looked up by std::string or std::string_view alike.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    using Map = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;
    using const_iterator = Map::const_iterator;
    using Predicate = std::function<bool(const std::string& key, const std::string& value)>;

    void set(const std::string& key, const std::string& value);
    void set(const std::string& key, const char* value);
    bool contains(const std::string& key) const;

    std::string getString(const std::string& key, const std::string& defaultValue) const;
    std::string getString(const std::string& key, const char* defaultValue = "") const;
    int getInt(const std::string& key, int defaultValue) const;
    // These two throw std::invalid_argument / std::out_of_range on values that are no number.
    unsigned getUInt(const std::string& key, unsigned defaultValue) const;
    uint64_t getUInt64(const std::string& key, uint64_t defaultValue) const;
    int64_t getInt64(const std::string& key, int64_t defaultValue) const;
    bool getBool(const std::string& key, bool defaultValue) const;

    // Reads "[section]" and "key = value" lines; bad lines are logged and skipped.
    void addFromTomlString(const std::string& text);
    KVPs filter(const Predicate& predicate) const;
    std::string toJson() const;
    std::string join(const std::string& kvSeparator, const std::string& pairSeparator,
                     bool percentEncode) const;

    static bool loadFromFile(const std::string& path, KVPs& into);
    static bool loadFromStream(std::istream& in, KVPs& into);

    size_t size() const { return mValues.size(); }
    bool empty() const { return mValues.empty(); }
    const_iterator begin() const { return mValues.begin(); }
    const_iterator end() const { return mValues.end(); }
    const std::string* find(std::string_view key) const;
    bool operator==(const KVPs& other) const { return mValues == other.mValues; }

private:
    Map mValues;
};

// Writes "key<sep>value" lines (no line break after the last one).
bool saveKVPsToIniFile(const std::string& path, const KVPs& values, const std::string& kvSeparator);

namespace foundation {

// Reads "key<sep>value" lines of a file into the map; false when the file cannot be opened.
bool loadKeyValueFile(const std::string& path, KVPs& into, const std::string& kvSeparator);
// Only the first character of each separator is used.
void parseKeyValuePairs(KVPs& into, const std::string& text, const std::string& kvSeparator,
                        const std::string& pairSeparator, bool stripComments);

} // namespace foundation
} // namespace vyx
