#pragma once

namespace vyx::apps {

// Hands the companion-program table of the game client to the framework's folder lookups.
void initCompanionTable();

} // namespace vyx::apps
