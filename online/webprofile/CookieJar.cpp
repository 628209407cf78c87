#include "online/webprofile/CookieJar.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <QUrl>
#include <QWebEngineCookieStore>
#include <QtWebEngine/QQuickWebEngineProfile>

#include "base/io/File.h"
#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"
#include "online/config/ConfigList.h"
#include "online/webprofile/RememberedCookie.h"
#include "shell/config/ConfigLayers.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::services::qtUtils {

namespace {

std::atomic<ICookieJar*> gProcessJar{nullptr};

constexpr const char* kRememberFile = "cookie.ini";
constexpr const char* kSeedFile = "cookies.ini";

// The whole file, or "" when it is missing, unreadable or larger than a cookie file can be.
std::string readSmallFile(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::string();
    }
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxCookieFileBytes) {
            return std::string();
        }
    }
    return text;
}

std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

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

void CookieJar::attachProfile(QPointer<QQuickWebEngineProfile> profile) {
    if (mProfile) {
        // A view that went away disconnected the jar; the profile's next view follows its cookies
        // again, or the sign-in cookies of later pages would be lost.
        if (mProfile == profile && !mConnected && mProfile->cookieStore() != nullptr) {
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
    mUserKey = fnv1a64(environmentText("USERNAME"));
    mMachineKey = std::to_string(fnv1a64(environmentText("COMPUTERNAME")));

    // The web engine sets the profile's network context up anew while the first view starts, which
    // loses cookies set before: the stored ones go in now and again with the profile's first request.
    mRestoredCookies.clear();
    addRememberMeCookies();
    if (apps::gConfigurable) {
        restoreDeveloperSeeds();
    }
    putBackRestoredCookies();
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
        mRememberStore = KVPs();
        parseCookieFileText(readSmallFile(rememberFilePath()), mRememberStore);
        status = readRememberedCookie(mRememberStore, mRememberMeName, mUserKey, mMachineKey, cookie);
    }
    switch (status) {
    case RememberedCookieStatus::Restored:
        break;
    case RememberedCookieStatus::InvalidCredentials:
        VYX_LOG_WARN("Rememberme ignored as it has invalid credentials.");
        return;
    case RememberedCookieStatus::InvalidUrl:
        VYX_LOG_WARN("Rememberme ignored as its address is not usable.");
        return;
    default:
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

void CookieJar::onCookieAdded(const QNetworkCookie& cookie) {
    const std::string name = cookie.name().toStdString();
    if (name.empty()) {
        return;
    }
    if (mPersistedNames.count(name) != 0) {
        if (auto* config = settings::gConfigSystem) {
            config->set("user." + name, cookie.toRawForm(QNetworkCookie::Full).toStdString(),
                        settings::ConfigScope::User);
        }
    }
    if (name == mRememberMeName) {
        Vey::Thread::LockGuard lock(mMutex);
        rememberCookie(mRememberStore, name, cookie.value().toStdString(), cookie.domain().toStdString(),
                       mUserKey, mMachineKey);
    }
}

void CookieJar::save() {
    const std::string path =
        foundation::getProductDataPath(foundation::kFolderLocalAppData, nullptr, kRememberFile, true);
    if (path.empty()) {
        return;
    }
    Vey::Thread::LockGuard lock(mMutex);
    if (saveKVPsToIniFile(path, mRememberStore, "=")) {
        // The file holds a sign-in credential: only its owner may read it.
        (void)::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    }
}

void CookieJar::clear() {
    const std::string path = rememberFilePath();
    Vey::Thread::LockGuard lock(mMutex);
    if (!path.empty()) {
        (void)Vey::IO::File::Remove(path.c_str());
    }
    mRememberStore = KVPs();
}

void CookieJar::disconnectAll() {
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    if (mProfile != nullptr && mProfile->cookieStore() != nullptr) {
        QObject::disconnect(mProfile->cookieStore(), nullptr, this, nullptr);
    }
    mConnected = false;
}

} // namespace vyx::services::qtUtils
