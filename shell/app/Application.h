#pragma once

namespace vyx::services::settings {
class ConfigSystem;
}

namespace vyx::apps {

class VyxApplication;

// Prepares Qt from the "qt." and "app." settings and creates the application object; 0 always.
// Called once on the main thread after the framework's init.
int createApplication(services::settings::ConfigSystem& store);
// Deletes the application object, if any.
void destroyApplication();
// The application object made by createApplication, or null.
VyxApplication* currentApplication();

// The design-system QML type registration that createApplication calls before the application
// object exists. The shell cannot depend on the user-interface library, so the program (or that
// library) installs vyx::zentha's registerZenthaQmlTypes here; without one nothing is registered.
using QmlTypeRegistration = void (*)();
void setZenthaQmlTypeRegistration(QmlTypeRegistration registration);

} // namespace vyx::apps
