#pragma once

#include <string>
#include <unordered_map>

namespace vyx::apps {

// True when this program attached to the process-wide object registry before main. Referencing
// it also keeps the program's static objects linked in.
bool programStaticsAttached();

// Persona subscription names; a name outside a table is not in the map.
const std::unordered_map<std::string, int>& subscriptionTierNames();
const std::unordered_map<std::string, int>& subscriptionStatusNames();

// ISO 8601 date and time without zone, the format of the persona service's dates.
extern const std::string kPersonaTimeFormat;

} // namespace vyx::apps
