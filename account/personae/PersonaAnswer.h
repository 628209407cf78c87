#pragma once

#include <string>

#include "account/model/PersonaModels.h"

namespace vyx::components::personae {

// The "getCurrentUser" document sent to the GraphQL service.
const std::string& currentUserDocument();

// Reads a "getCurrentUser" answer into a new profile. False when the answer cannot be used: not
// JSON, no persona of the makers' namespace, no user id, a member of an unexpected type, or a
// subscription level or status outside their tables. "qa.locationOverride" replaces the request
// country when set.
[[nodiscard]] bool parsePersonaAnswer(const std::string& body, domain::model::personae::PersonaInfo& out);

// The commerce lookup's answer: country and currency, each "" when absent. False when the body is
// not JSON.
[[nodiscard]] bool parseCountryCurrency(const std::string& body, std::string& country, std::string& currency);

} // namespace vyx::components::personae
