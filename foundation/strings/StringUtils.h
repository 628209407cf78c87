#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vyx::foundation {

// Byte-wise text helpers; case folding and character classes are ASCII only.

std::vector<std::string> split(const std::string& text, char separator, int maxSplits = 0);
std::string trim(const std::string& text);
std::string toLower(const std::string& text);
bool containsIgnoreCase(const std::string& haystack, const std::string& needle);
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to);
std::string substringBetween(const std::string& text, const std::string& open, const std::string& close);
bool isQuote(char c);
std::string concat(const std::string& a, const std::string& b);

bool readBool(const std::string& text);
bool toDouble(const std::string& text, double& out);
std::string toHex(uint8_t byte);
std::vector<uint8_t> hexDecode(const std::string& text);

enum Base64Flags : int {
    Base64UrlSafe = 1,
    Base64NoPadding = 2,
};
std::string base64Encode(const std::string& bytes, int flags = 0);
std::string base64Decode(const std::string& text, int flags = 0);
std::string percentEncode(const std::string& text);

// The stem of a path: the last component without its extension; both separators and ':' count.
std::string fileNameOf(const std::string& path);
// Full path of the running executable, or "" when it cannot be read.
std::string getExecutablePath();

} // namespace vyx::foundation
