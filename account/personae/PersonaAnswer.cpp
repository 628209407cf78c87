/*
 * Holds the query text for the current user and turns the JSON answers about personas and currency
 * into plain values. parsePersonaAnswer checks the nesting depth, parses the text, fills a local
 * PersonaInfo through small typed readers and hands it over only when the whole answer was
 * understood. The readers throw NotUnderstood for a wrong type, which ends as a false result.
 * parseCountryCurrency is more lenient and reads wrong types as empty texts. The names already
 * reported as unknown are the only changing state kept between calls, under a mutex.
 */
#include "account/personae/PersonaAnswer.h"

#include <cctype>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/thread/ThreadAnnotations.h"

#include "foundation/clock/TimeUtils.h"
#include "foundation/logging/Log.h"
#include "shell/config/ConfigSystem.h"
#include "shell/staticdata/ProgramStatics.h"

namespace vyx::components::personae {

namespace {

using domain::model::personae::Persona;
using domain::model::personae::PersonaInfo;
using nlohmann::json;

// Personas of other namespaces are left out of the result.
constexpr const char* kNamespace = "cem_vey_id";
constexpr int kMaxDepth = 64;

// An answer that cannot be interpreted.
struct NotUnderstood : std::runtime_error {
    // Thrown by the readers below and caught in parsePersonaAnswer, where it rejects the whole
    // answer.
    NotUnderstood() : std::runtime_error("not understood") {}
};

// nullptr means that the path is absent. A member that is present but null gives a pointer to a
// null value, which the callers' type checks see. The pointer refers into `root` and is valid only
// while that document lives.
const json* at(const json& root, const char* pointer) {
    try {
        const json::json_pointer path(pointer);
        return root.contains(path) ? &root.at(path) : nullptr;
    } catch (const json::exception&) {
        throw NotUnderstood(); // a step of the path is not an object
    }
}

// A missing member reads as "", but one of another type, null included, rejects the answer.
std::string text(const json& object, const char* name) {
    if (!object.is_object()) {
        throw NotUnderstood();
    }
    const auto it = object.find(name);
    if (it == object.end()) {
        return std::string();
    }
    if (!it->is_string()) {
        throw NotUnderstood();
    }
    return it->get<std::string>();
}

// Follows the same rule as text, for a path from the root: absent gives "", and a value that is
// not a string rejects the answer.
std::string textAt(const json& root, const char* pointer) {
    const json* value = at(root, pointer);
    if (value == nullptr) {
        return std::string();
    }
    if (!value->is_string()) {
        throw NotUnderstood();
    }
    return value->get<std::string>();
}

uint64_t decimal(const std::string& value) {
    // strtoull would also take leading blanks and a sign (" 42", "-1"): only a leading digit counts.
    if (value.empty() || std::isdigit(static_cast<unsigned char>(value[0])) == 0) {
        return 0;
    }
    // Reading stops at the first character that is not a digit, so "12ab" gives 12. A value too
    // large for 64 bits gives the largest one.
    return std::strtoull(value.c_str(), nullptr, 10);
}

// Names already reported as unknown, so a new name on the server is said once, not on every answer.
class UnknownNames {
public:
    // True the first time a name is seen; past a few names nothing more is remembered or said.
    bool firstSighting(const std::string& field, const std::string& name) {
        Vey::Thread::LockGuard lock(mMutex);
        // The field is part of the key, so the same name under "status" and under "level" is
        // reported once for each. The line break keeps the two parts apart.
        const std::string key = field + '\n' + name;
        // The size is tested before the insertion, so the set stops at 32 entries. From then on
        // every name counts as seen, even a new one.
        if (mSeen.size() >= kMaxRemembered || !mSeen.insert(key).second) {
            return false;
        }
        return true;
    }

private:
    static constexpr size_t kMaxRemembered = 32;
    Vey::Thread::StdMutex mMutex;
    std::set<std::string> mSeen VEY_GUARDED_BY(mMutex);
};

UnknownNames& unknownNames() {
    // Created on first use, which the language makes safe between threads, and shared by all
    // parsing in the process.
    static UnknownNames names;
    return names;
}

// A name the service added after this build reads as 0 (unknown) and the rest of the answer is kept.
int32_t fromTable(const std::unordered_map<std::string, int>& table, const std::string& name,
                  const char* field) {
    const auto it = table.find(name);
    if (it == table.end()) {
        // The name comes from the answer, so its length is limited before it is logged and
        // remembered. Names that agree in their first 64 characters count as one.
        const std::string shortName = name.substr(0, 64);
        if (unknownNames().firstSighting(field, shortName)) {
            VYX_LOG_WARN("Unknown subscription {} [{}] read as 0", field, shortName);
        }
        return 0;
    }
    return it->second;
}

// The fallback covers only a missing member; a present one of the wrong type still makes text
// throw. On a null value contains is false, so the fallback applies there too.
std::string defaulted(const json& object, const char* name, const char* fallback) {
    return object.contains(name) ? text(object, name) : std::string(fallback);
}

// Nesting beyond what any answer has is refused before the document is walked.
bool tooDeep(const std::string& body) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (inString) {
            // Skips the escaped character, so \" does not end the string. Brackets inside strings
            // are text and do not count: {"a":"[["} has depth 1.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // 64 open levels are accepted and the 65th is refused.
            if (++depth > kMaxDepth) {
                return true;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

} // namespace

const std::string& currentUserDocument() {
    // Built on the first call and kept for the process, so the returned reference stays valid.
    // These fields are the ones parsePersonaAnswer reads below "/data", so a new field there has
    // to be requested here too.
    static const std::string document = [] {
        static const std::pair<int, const char*> kLines[] = {
            {12, "query getCurrentUser {"},
            {16, "requestCountry"},
            {16, "me {"},
            {20, "pd"},
            {20, "isUnderage"},
            {20, "country"},
            {20, "personas {"},
            {24, "psd"},
            {24, "displayName"},
            {24, "name"},
            {24, "namespaceName"},
            {24, "showPersona"},
            {20, "}"},
            {20, "highestOrRecentSubscription {"},
            {24, "level"},
            {24, "status"},
            {24, "end"},
            {24, "type"},
            {20, "}"},
            {16, "}"},
            {12, "}"},
        };
        std::string text = "\n";
        for (const auto& [blanks, line] : kLines) {
            text += std::string(static_cast<size_t>(blanks), ' ') + line + "\n";
        }
        // The text opens with a line break and ends with twelve blanks and no final line break.
        return text + std::string(12, ' ');
    }();
    return document;
}

bool parsePersonaAnswer(const std::string& body, PersonaInfo& out) {
    if (tooDeep(body)) {
        return false;
    }
    // Text that is not JSON reads as an empty object: no persona, no user id.
    json root = json::parse(body, nullptr, false);
    if (root.is_discarded()) {
        root = json::object();
    }
    try {
        // Valid JSON of another kind, such as "[]", is refused here.
        if (!root.is_object()) {
            throw NotUnderstood();
        }
        PersonaInfo info;
        if (const json* personas = at(root, "/data/me/personas")) {
            if (!personas->is_array()) {
                throw NotUnderstood();
            }
            for (const json& element : *personas) {
                // Tested first, so odd values in the other fields of a skipped persona do no harm.
                // An element that is not an object still rejects the whole answer.
                if (text(element, "namespaceName") != kNamespace) {
                    continue;
                }
                Persona persona;
                persona.psd = text(element, "psd");
                // The text is kept next to the number, because the number is 0 both for "0" and
                // for a text that does not start with a digit.
                persona.psdNumber = decimal(persona.psd);
                persona.displayName = text(element, "displayName");
                persona.name = text(element, "name");
                persona.namespaceName = kNamespace;
                persona.showPersona = text(element, "showPersona");
                info.personas.push_back(std::move(persona));
            }
        }
        info.pd = textAt(root, "/data/me/pd");
        // At least one persona of the namespace and a user id are required; everything after this
        // point is optional.
        if (info.personas.empty() || info.pd.empty()) {
            return false;
        }
        info.pdNumber = decimal(info.pd);
        // When the member is absent, the field keeps its initial value.
        if (const json* underage = at(root, "/data/me/isUnderage")) {
            if (!underage->is_boolean()) {
                throw NotUnderstood();
            }
            info.isUnderage = underage->get<bool>();
        }
        info.requestCountry = textAt(root, "/data/requestCountry");
        info.country = textAt(root, "/data/me/country");
        if (const auto* config = services::settings::gConfigSystem) {
            const std::string location = config->get("qa.locationOverride", "");
            // The override replaces requestCountry only; the account's own country stays as
            // answered.
            if (!location.empty()) {
                info.requestCountry = location;
            }
        }
        // A null subscription passes this test but has no members, so every fallback applies:
        // "UNKNOWN" for status and level, and "" for the end and the type.
        if (const json* subscription = at(root, "/data/me/highestOrRecentSubscription")) {
            info.subscriptionStatus = fromTable(apps::subscriptionStatusNames(),
                                                defaulted(*subscription, "status", "UNKNOWN"), "status");
            info.subscriptionLevel = fromTable(apps::subscriptionTierNames(),
                                               defaulted(*subscription, "level", "UNKNOWN"), "level");
            info.subscriptionEnd =
                foundation::parseTime(defaulted(*subscription, "end", ""), "%Y-%m-%dT%H:%M:%S");
            // Anything but "REGULAR" counts as not regular, a missing type included.
            info.subscriptionNotRegular = defaulted(*subscription, "type", "") != "REGULAR";
        }
        // The only write to `out`, so a caller's earlier value survives when the result is false.
        out = std::move(info);
        return true;
    } catch (const NotUnderstood&) {
        return false;
    } catch (const json::exception&) {
        return false;
    }
}

bool parseCountryCurrency(const std::string& body, std::string& country, std::string& currency) {
    if (tooDeep(body)) {
        return false;
    }
    const json root = json::parse(body, nullptr, false);
    // Text that is not JSON fails here, unlike in parsePersonaAnswer where it becomes an empty
    // object. Both outputs are untouched in that case.
    if (root.is_discarded()) {
        return false;
    }
    // Reads a missing member, one of another type, or any member of a root that is not an object
    // as "".
    auto member = [&root](const char* name) {
        if (!root.is_object()) {
            return std::string();
        }
        const auto it = root.find(name);
        return it != root.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    country = member("currencyCountry");
    currency = member("currency");
    // true says only that the text was JSON: {"currency":"EUR"} gives an empty country and "EUR",
    // and "[]" gives two empty texts. Callers have to check the values themselves.
    return true;
}

} // namespace vyx::components::personae
