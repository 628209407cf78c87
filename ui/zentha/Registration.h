#pragma once

namespace vyx::zentha {

// Registers the "Zentha" 1.0 module (the ZenthaContext singleton, ParsedRichText and the 22
// enumeration holders) and the "Zentha.Utilities" 1.0 module (GlobalKeyState). Called once by the
// application shell before the application object exists; every program that makes windows gets
// it installed.
void registerZenthaQmlTypes();

} // namespace vyx::zentha
