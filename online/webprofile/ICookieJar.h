#pragma once

#include <QtPlugin>

namespace vyx::services::qtUtils {

// What the account side may do with the process's cookie jar.
class ICookieJar {
public:
    virtual ~ICookieJar() = default;
    // Writes the remembered sign-in cookie file.
    virtual void save() = 0;
    // Deletes the remembered sign-in cookie file and forgets its content.
    virtual void clear() = 0;
};

// The process-wide jar installed by the program at start-up; null before that. The pointer only
// observes: the installer keeps the jar alive until it installs null again.
ICookieJar* processCookieJar();
void setProcessCookieJar(ICookieJar* jar);

} // namespace vyx::services::qtUtils

Q_DECLARE_INTERFACE(vyx::services::qtUtils::ICookieJar, "ICookieJar")
