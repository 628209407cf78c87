#include "shell/config/ConfigFiles.h"

#include <cstdio>
#include <exception>
#include <istream>
#include <sstream>

#include <cpptoml.h>

#include <QString>

#include "foundation/logging/Log.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/system/SystemUtils.h"
#include "foundation/telemetry/ITelemetry.h"
#include "foundation/util/OwnFiles.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::services::settings {

namespace {

std::string joinedKey(const std::string& prefix, const std::string& path) {
    if (!path.empty() && path.front() != '.') {
        return prefix + "." + path;
    }
    return prefix + path;
}

bool valueText(const cpptoml::base& node, std::string& out) {
    if (auto s = node.as<std::string>()) {
        out = s->get();
        return true;
    }
    if (auto i = node.as<int64_t>()) {
        out = std::to_string(i->get());
        return true;
    }
    if (auto d = node.as<double>()) {
        char buffer[512];
        std::snprintf(buffer, sizeof(buffer), "%f", d->get());
        out = buffer;
        return true;
    }
    if (auto b = node.as<bool>()) {
        out = b->get() ? "1" : "0";
        return true;
    }
    return false; // dates and times
}

void visit(const cpptoml::base& node, const std::string& prefix, const std::string& path, KVPs& out,
           size_t depth) {
    if (node.is_table()) {
        // Documents are checked before parsing; this only keeps a table built in code from
        // running the stack out.
        if (depth >= kMaxTomlNesting) {
            return;
        }
        for (const auto& [name, child] : static_cast<const cpptoml::table&>(node)) {
            visit(*child, prefix, path.empty() ? name : path + "." + name, out, depth + 1);
        }
        return;
    }
    if (node.is_value()) {
        std::string text;
        if (valueText(node, text)) {
            out.set(joinedKey(prefix, path), text);
        }
    }
    // Arrays and arrays of tables give no entry.
}

// The report is JSON, whose writer refuses bytes that are no UTF-8: a layer may hold any bytes,
// so those are replaced (U+FFFD) in the report's copy.
std::string validUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size())).toStdString();
}

KVPs redacted(const KVPs& values) {
    KVPs out;
    for (const auto& [key, value] : values) {
        out.set(validUtf8(key), isSecretSettingKey(key) ? std::string(kRedactedValue) : validUtf8(value));
    }
    return out;
}

void applyLayer(ConfigSystem& store, const KVPs& library, const KVPs& own, const std::string& name) {
    store.applyValues(library, ConfigScope::Application, name);
    reportParserDifference(own, library);
}

} // namespace

bool isSecretSettingKey(const std::string& key) {
    const std::string k = foundation::toLower(key);
    if (k.rfind("pcsign.", 0) == 0) {
        return true;
    }
    for (const char* word : {"key", "token", "secret", "password", "passwd", "cookie"}) {
        if (k.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void flattenToml(const cpptoml::table& table, KVPs& out) {
    for (const auto& [name, node] : table) {
        visit(*node, name, std::string(), out, 1);
    }
}

size_t tomlNestingDepth(std::string_view text) {
    enum class Str { None, Basic, Literal, MultiBasic, MultiLiteral };
    Str str = Str::None;
    size_t header = 0;   // levels of the last [table] header
    size_t brackets = 0; // open [ and { of values (and of a header being read)
    size_t keyDots = 0;  // dots of the key being read on this line
    bool inHeader = false;
    bool lineStart = true; // nothing but blanks seen on this line yet
    size_t deepest = 0;
    const auto note = [&](size_t depth) { deepest = depth > deepest ? depth : deepest; };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto ahead = [&](const char* s) { return text.substr(i, std::strlen(s)) == s; };
        switch (str) {
        case Str::Basic:
            if (c == '\\') {
                ++i;
            } else if (c == '"' || c == '\n') {
                str = Str::None;
            }
            continue;
        case Str::Literal:
            if (c == '\'' || c == '\n') {
                str = Str::None;
            }
            continue;
        case Str::MultiBasic:
            if (c == '\\') {
                ++i;
            } else if (ahead("\"\"\"")) {
                str = Str::None;
                i += 2;
            }
            continue;
        case Str::MultiLiteral:
            if (ahead("'''")) {
                str = Str::None;
                i += 2;
            }
            continue;
        case Str::None:
            break;
        }
        if (c == '\n') {
            lineStart = true;
            keyDots = 0;
            if (inHeader) {
                inHeader = false; // a header never spans lines; the parser reports it
                brackets = 0;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            continue;
        }
        const bool first = lineStart;
        lineStart = false;
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') {
                ++i;
            }
            continue;
        }
        if (ahead("\"\"\"")) {
            str = Str::MultiBasic;
            i += 2;
        } else if (ahead("'''")) {
            str = Str::MultiLiteral;
            i += 2;
        } else if (c == '"') {
            str = Str::Basic;
        } else if (c == '\'') {
            str = Str::Literal;
        } else if (c == '[' && first && brackets == 0) {
            inHeader = true;
            header = 1;
            if (i + 1 < text.size() && text[i + 1] == '[') {
                ++i;
            }
        } else if (inHeader && c == '.') {
            ++header;
        } else if (inHeader && c == ']') {
            inHeader = false;
            while (i + 1 < text.size() && text[i + 1] == ']') {
                ++i;
            }
        } else if (c == '.' && !inHeader) {
            ++keyDots; // dotted key (numbers such as 1.5 only add a little to the estimate)
        } else if (c == '[' || c == '{') {
            ++brackets;
        } else if ((c == ']' || c == '}') && brackets > 0) {
            --brackets;
        } else if (c == '=' || c == ',') {
            keyDots = 0;
            continue;
        }
        note(header + brackets + keyDots + 1);
    }
    return deepest;
}

void reportParserDifference(const KVPs& own, const KVPs& library) {
    foundation::ITelemetry* telemetry = foundation::gTelemetry;
    if (telemetry == nullptr) {
        return;
    }
    const bool success = own.size() == library.size() && own == library;
    foundation::TelemetryEvent event("load.new.cfg");
    if (!success) {
        event.attributes.set("old", redacted(library).toJson());
        event.attributes.set("new", redacted(own).toJson());
    }
    event.attributes.set("success", success ? "true" : "false");
    telemetry->send(event);
}

namespace {

// Parses one layer; false (with one line naming the layer and the reason) when it is skipped.
bool parseLayer(const std::string& text, const std::string& name, KVPs& library) {
    // A settings document is UTF-8; the parser takes other bytes into keys and values as they are.
    if (!text.empty() && foundation::utf8ToUtf16(text).empty()) {
        VYX_LOG_WARN("Configuration layer [{}] is not valid UTF-8; its bytes are taken as they are", name);
    }
    // The parser and the flattening recurse once per level: deep documents are refused unread.
    const size_t depth = tomlNestingDepth(text);
    if (depth > kMaxTomlNesting) {
        VYX_LOG_ERROR("Skipping configuration layer [{}]: nesting deeper than {} levels", name,
                      kMaxTomlNesting);
        return false;
    }
    try {
        std::istringstream in(text);
        cpptoml::parser parser(in);
        flattenToml(*parser.parse(), library);
    } catch (const std::exception& e) {
        VYX_LOG_ERROR("Skipping configuration layer [{}]: {}", name, e.what());
        return false;
    }
    return true;
}

void loadText(ConfigSystem& store, const std::string& text, const std::string& name) {
    KVPs library;
    if (!parseLayer(text, name, library)) {
        return;
    }
    std::istringstream again(text);
    KVPs own;
    KVPs::loadFromStream(again, own);
    applyLayer(store, library, own, name);
}

} // namespace

void loadFile(ConfigSystem& store, const std::string& path) {
    // A link or a FIFO in place of the file is neither followed nor waited on.
    std::string text;
    const foundation::ReadFileResult result =
        foundation::readRegularFile(path, foundation::kMaxSettingsFileBytes, text);
    if (result == foundation::ReadFileResult::Missing) {
        return;
    }
    if (result != foundation::ReadFileResult::Read) {
        VYX_LOG_ERROR("Skipping configuration layer [{}]: the file cannot be read ({})", path,
                      foundation::toString(result));
        return;
    }
    loadText(store, text, path);
}

void loadStream(ConfigSystem& store, std::istream& stream, const std::string& name) {
    std::ostringstream text;
    text << stream.rdbuf();
    loadText(store, text.str(), name);
}

} // namespace vyx::services::settings
