/*
 * Carries chosen cookies of a web engine profile across runs. Attaching a profile reads the cookie
 * names from the configuration, derives the user and machine keys, loads the stored sign-in cookie
 * and puts it into the profile's cookie store. From then on each added cookie is compared with
 * those names and copied to the configuration or to an in-memory store, which reaches the disk
 * only through save. The mutex guards that store and its file; the profile, names and keys are
 * used without it.
 */
#include "online/webprofile/CookieJar.h"

#include <atomic>
#include <cstdlib>
#include <iterator>

#include <QUrl>
#include <QWebEngineCookieStore>
#include <QtWebEngine/QQuickWebEngineProfile>

#include "base/io/File.h"
#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"
#include "foundation/util/OwnFiles.h"
#include "online/config/ConfigList.h"
#include "online/webprofile/RememberedCookie.h"
#include "shell/config/ConfigLayers.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::services::qtUtils {

namespace {

// Only a pointer is kept: the jar is neither owned nor deleted here, so whoever sets it must reset
// it before the jar goes away.
std::atomic<ICookieJar*> gProcessJar{nullptr};

constexpr const char* kRememberFile = "cookie.ini";
constexpr const char* kSeedFile = "cookies.ini";

// The whole file, or "" when it is missing, unreadable, larger than a cookie file can be, or not a
// regular file (a link or a FIFO put in its place is never followed or waited on).
std::string readSmallFile(const std::string& path) {
    std::string text;
    if (path.empty()) {
        return text;
    }
    const foundation::ReadFileResult result = foundation::readRegularFile(path, kMaxCookieFileBytes, text);
    // A missing file is normal on a first run and passes silently; other failures are logged and
    // then treated as empty.
    if (result != foundation::ReadFileResult::Read && result != foundation::ReadFileResult::Missing) {
        VYX_LOG_WARN("Ignoring cookie file '{}': {}", path, foundation::toString(result));
    }
    return text;
}

// Sets no domain, path or expiry date. The URL handed to setCookie with it supplies domain and
// path, and without an expiry it is a session cookie.
QNetworkCookie makeCookie(const std::string& name, const std::string& value) {
    return QNetworkCookie(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
}

} // namespace

ICookieJar* processCookieJar() {
    return gProcessJar.load();
}

void setProcessCookieJar(ICookieJar* jar) {
    gProcessJar.store(jar);
}

std::string CookieJar::rememberFilePath() {
    return foundation::getProductDataPath(foundation::kFolderLocalAppData, nullptr, kRememberFile, false);
}

// The first live profile is kept and a different one is ignored. mProfile is a QPointer, so it
// turns null when the profile is destroyed, and the next call then does the full setup again.
void CookieJar::attachProfile(QPointer<QQuickWebEngineProfile> profile) {
    if (mProfile) {
        // A view that went away disconnected the jar; the profile's next view follows its cookies
        // again, or the sign-in cookies of later pages would be lost.
        if (mProfile == profile && !mConnected && mProfile->cookieStore() != nullptr) {
            // The unique connection keeps a repeated attach from delivering each cookie twice.
            connect(mProfile->cookieStore(), &QWebEngineCookieStore::cookieAdded, this,
                    &CookieJar::onCookieAdded, Qt::UniqueConnection);
            mConnected = true;
        }
        return;
    }
    mProfile = profile;
    mConnected = false;
    QWebEngineCookieStore* store = mProfile ? mProfile->cookieStore() : nullptr;
    if (store == nullptr) {
        return;
    }
    // Names are read afresh for each new profile, so none of an earlier configuration remain.
    mPersistedNames.clear();
    mRememberMeName.clear();
    if (const auto* config = settings::gConfigSystem) {
        std::vector<std::string> names;
        KVPs effective;
        effective.set("names", config->get("browser.sessionPersistentCookies", ""));
        splitConfigValue(effective, names, "names", {}, ",");
        for (const std::string& name : names) {
            if (!name.empty()) {
                mPersistedNames.insert(name);
            }
        }
        mRememberMeName = config->get("browser.rememberMeCookie", "");
    }
    // An identity given through setLocalIdentity takes precedence over the one found on this
    // machine.
    const LocalIdentity identity = mIdentity ? *mIdentity : currentLocalIdentity();
    // Both keys and mRememberMeName must be in place before addRememberMeCookies, which needs them
    // to read the stored cookie.
    mUserKey = userKeyOf(identity);
    mMachineKey = machineKeyOf(identity);

    // The web engine sets the profile's network context up anew while the first view starts, which
    // loses cookies set before: the stored ones go in now and again with the profile's first request.
    mRestoredCookies.clear();
    addRememberMeCookies();
    // Developer seeds are read only in a configurable application. They follow the remembered
    // cookie in the list, so they are also set after it.
    if (apps::gConfigurable) {
        restoreDeveloperSeeds();
    }
    putBackRestoredCookies();
    // With nothing restored, the profile's first request has no work to do.
    mRestoreAtFirstRequest = !mRestoredCookies.empty();
    connect(store, &QWebEngineCookieStore::cookieAdded, this, &CookieJar::onCookieAdded,
            Qt::UniqueConnection);
    mConnected = true;
}

void CookieJar::putBackRestoredCookies() {
    QWebEngineCookieStore* store = mProfile ? mProfile->cookieStore() : nullptr;
    if (store == nullptr) {
        return;
    }
    for (const auto& [cookie, url] : mRestoredCookies) {
        store->setCookie(cookie, url);
    }
}

// Does its work once per attached profile. The flag is cleared before the cookies are set, so
// later requests return at the first test.
void CookieJar::onProfileRequest() {
    if (!mRestoreAtFirstRequest || !mProfile) {
        return;
    }
    mRestoreAtFirstRequest = false;
    putBackRestoredCookies();
}

void CookieJar::addRememberMeCookies() {
    RememberedCookie cookie;
    RememberedCookieStatus status = RememberedCookieStatus::NoCookieName;
    {
        Vey::Thread::LockGuard lock(mMutex);
        // Starts from an empty store, so entries of an earlier attach do not mix with those read
        // from the file.
        mRememberStore = KVPs();
        const std::string path = rememberFilePath();
        // What a saver killed half-way left beside the file.
        (void)foundation::removeStaleTemporaries(path);
        parseCookieFileText(readSmallFile(path), mRememberStore);
        status = readRememberedCookie(mRememberStore, mRememberMeName, mUserKey, mMachineKey, cookie);
    }
    // The store keeps what was parsed even when no cookie is restored, so a later save starts from
    // the file's contents and not from nothing.
    if (status != RememberedCookieStatus::Restored) {
        // Some statuses may have no warning text; those return without a log line.
        if (const char* warning = rememberedCookieWarning(status)) {
            VYX_LOG_WARN("{}", warning);
        }
        return;
    }
    mRestoredCookies.emplace_back(makeCookie(cookie.name, cookie.value),
                                  QUrl(QString::fromStdString(cookie.url)));
    VYX_LOG_DEBUG("Remembered sign-in cookie put back");
}

void CookieJar::restoreDeveloperSeeds() {
    const std::string path = foundation::getDevFolder(kSeedFile);
    if (path.empty()) {
        return;
    }
    for (const CookieSeed& seed : parseCookieSeeds(readSmallFile(path))) {
        mRestoredCookies.emplace_back(makeCookie(seed.name, seed.value),
                                      QUrl(QString::fromStdString(seed.url)));
    }
}

// A cookie can match both rules, and then it is stored in both places.
void CookieJar::onCookieAdded(const QNetworkCookie& cookie) {
    const std::string name = cookie.name().toStdString();
    if (name.empty()) {
        return;
    }
    if (mPersistedNames.count(name) != 0) {
        if (auto* config = settings::gConfigSystem) {
            // The full raw form keeps attributes such as domain, path and expiry along with the
            // value.
            config->set("user." + name, cookie.toRawForm(QNetworkCookie::Full).toStdString(),
                        settings::ConfigScope::User);
        }
    }
    // An empty mRememberMeName matches nothing here, because cookies without a name have already
    // been turned away.
    if (name == mRememberMeName) {
        Vey::Thread::LockGuard lock(mMutex);
        // Changes memory only; the cookie is lost at exit unless save runs afterwards.
        rememberCookie(mRememberStore, name, cookie.value().toStdString(), cookie.domain().toStdString(),
                       mUserKey, mMachineKey);
    }
}

// Writes the whole store, so after clear it writes an empty one. A failed write is not reported to
// the caller.
void CookieJar::save() {
    const std::string path =
        foundation::getProductDataPath(foundation::kFolderLocalAppData, nullptr, kRememberFile, true);
    if (path.empty()) {
        return;
    }
    Vey::Thread::LockGuard lock(mMutex);
    // Written owner-only from the first byte: the file holds a sign-in credential.
    (void)saveKVPsToIniFile(path, mRememberStore, "=");
}

// Must come before attachProfile: the keys are derived there, and a later change leaves those in
// use as they are.
void CookieJar::setLocalIdentity(const LocalIdentity& identity) {
    mIdentity = identity;
}

// File and store are dropped under one lock, so a save on another thread cannot write the old
// cookie back in between. Cookies already in the profile are not touched.
void CookieJar::clear() {
    const std::string path = rememberFilePath();
    Vey::Thread::LockGuard lock(mMutex);
    if (!path.empty()) {
        (void)Vey::IO::File::Remove(path.c_str());
    }
    mRememberStore = KVPs();
}

void CookieJar::disconnectAll() {
    // This removes only connections where the jar is the sender. Those from the cookie store to
    // the jar need the second call.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    if (mProfile != nullptr && mProfile->cookieStore() != nullptr) {
        QObject::disconnect(mProfile->cookieStore(), nullptr, this, nullptr);
    }
    // Lets attachProfile connect the same profile again when its next view arrives.
    mConnected = false;
}

} // namespace vyx::services::qtUtils
