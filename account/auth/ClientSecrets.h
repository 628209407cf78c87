#pragma once

#include <string>

namespace vyx::auth {

// The OAuth client secret of the current environment ("app.environment", default "production").
// Each environment's secret is the setting "app.clientSecret.<environment>" (default empty),
// supplied by the deployment; the table is read once, on first use. An environment without a
// secret gives "".
std::string clientSecretForCurrentEnvironment();

} // namespace vyx::auth
