#include "shell/config/ConfigFiles.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <istream>

#include <cpptoml.h>

#include "base/io/File.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/telemetry/ITelemetry.h"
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

void visit(const cpptoml::base& node, const std::string& prefix, const std::string& path, KVPs& out) {
    if (node.is_table()) {
        for (const auto& [name, child] : static_cast<const cpptoml::table&>(node)) {
            visit(*child, prefix, path.empty() ? name : path + "." + name, out);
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

KVPs redacted(const KVPs& values) {
    KVPs out;
    for (const auto& [key, value] : values) {
        out.set(key, isSecretSettingKey(key) ? std::string(kRedactedValue) : value);
    }
    return out;
}

void applyLayer(ConfigSystem& store, const KVPs& library, const KVPs& own) {
    store.applyValues(library, ConfigScope::Application);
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
        visit(*node, name, std::string(), out);
    }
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

void loadFile(ConfigSystem& store, const std::string& path) {
    if (!Vey::IO::File::Exists(path.c_str())) {
        return;
    }
    KVPs library;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return;
        }
        cpptoml::parser parser(in);
        flattenToml(*parser.parse(), library);
    } catch (const std::exception&) {
        return; // a layer that does not parse is skipped
    }
    KVPs own;
    KVPs::loadFromFile(path, own);
    applyLayer(store, library, own);
}

void loadStream(ConfigSystem& store, std::istream& stream) {
    KVPs library;
    try {
        cpptoml::parser parser(stream);
        flattenToml(*parser.parse(), library);
    } catch (const std::exception&) {
        return;
    }
    stream.clear();
    stream.seekg(0);
    KVPs own;
    KVPs::loadFromStream(stream, own);
    applyLayer(store, library, own);
}

} // namespace vyx::services::settings
