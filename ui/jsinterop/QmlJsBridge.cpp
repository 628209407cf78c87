/*
 * Publishes native proxies on a QWebChannel and turns subscription names into numbers.
 * registerProxy() holds a shared reference to each accepted proxy in mRegistry, so the raw QObject
 * pointer handed to the channel stays valid until the destructor has withdrawn it. The two parse
 * functions are independent of the bridge and share one table lookup.
 */
#include "ui/jsinterop/QmlJsBridge.h"

#include <unordered_map>

#include <QObject>

#include "foundation/logging/Log.h"

namespace vyx::services::jsinterop {

QmlJsBridge::QmlJsBridge(QWebChannel* channel) : mChannel(channel) {}

QmlJsBridge::~QmlJsBridge() {
    if (mChannel) {
        // The objects must leave the channel while mRegistry still keeps them alive. The map is
        // released only after this body ends.
        for (const auto& [name, proxy] : mRegistry) {
            if (auto* object = dynamic_cast<QObject*>(proxy.get())) {
                mChannel->deregisterObject(object);
            }
        }
    }
}

bool QmlJsBridge::isValid() const {
    // False for a bridge built without a channel, and also once the channel has been destroyed,
    // because QPointer then clears itself.
    return !mChannel.isNull();
}

void QmlJsBridge::registerProxy(std::shared_ptr<IProxy> proxy) {
    if (!proxy) {
        return;
    }
    const std::string name = proxy->name();
    if (mRegistry.count(name) != 0) {
        VYX_LOG_WARN("Failed to register proxy. Proxy %s already exists", name);
        return;
    }
    // IProxy does not derive from QObject, so this is a cross-cast through the runtime type and
    // gives null for other classes.
    auto* object = dynamic_cast<QObject*>(proxy.get());
    if (object == nullptr) {
        VYX_LOG_WARN("Failed to register proxy. Proxy %s is no QObject", name);
        return;
    }
    mRegistry.emplace(name, proxy);
    // Each byte becomes one character, so a name outside Latin-1 would not reach the page as
    // written.
    const QString qName = QString::fromLatin1(name.c_str());
    if (object->objectName().isEmpty()) {
        object->setObjectName(qName);
    }
    VYX_LOG_DEBUG("[JsBridge] registering proxy=%s", name);
    // Without a channel the proxy still occupies its name in mRegistry and counts in size(), but
    // is not published.
    if (mChannel) {
        mChannel->registerObject(qName, object);
    }
}

namespace {

SubscriptionLookup lookup(const std::unordered_map<std::string, int>& table, const std::string& name,
                          int& value, const char* what) {
    const auto it = table.find(name);
    if (it == table.end()) {
        // At most 64 characters are logged, which bounds the line for an overlong name.
        VYX_LOG_ERROR("Unknown subscription %s: '%s'", what, name.substr(0, 64));
        value = 0; // the tables' "UNKNOWN", never a value left from earlier
        return SubscriptionLookup::Unknown;
    }
    value = it->second;
    return SubscriptionLookup::Found;
}

} // namespace

SubscriptionLookup parseSubscriptionTier(const std::string& name, int& value) {
    // "PREMIUM" gives Found and 3, "Premium" gives Unknown and 0. "UNKNOWN" is itself an entry and
    // gives Found with 0, so only the return value tells the two zeros apart.
    static const std::unordered_map<std::string, int> kLevels{
        {"UNKNOWN", 0}, {"NONE", 1}, {"STANDARD", 2}, {"PREMIUM", 3}};
    return lookup(kLevels, name, value, "level");
}

SubscriptionLookup parseSubscriptionStatus(const std::string& name, int& value) {
    static const std::unordered_map<std::string, int> kStatuses{
        {"UNKNOWN", 0}, {"INACTIVE", 1}, {"ACTIVE", 2}};
    return lookup(kStatuses, name, value, "status");
}

} // namespace vyx::services::jsinterop
