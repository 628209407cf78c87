#pragma once

#include <map>
#include <memory>
#include <string>

#include <QPointer>
#include <QWebChannel>

#include "ui/jsinterop/IProxy.h"

namespace vyx::services::jsinterop {

class IJsBridge {
public:
    virtual ~IJsBridge() = default;
    virtual bool isValid() const = 0;
    virtual void registerProxy(std::shared_ptr<IProxy> proxy) = 0;
};

// The native objects published on one web channel, each under a unique name. Objects leave the
// channel again with the bridge. Qt main thread only.
class QmlJsBridge : public IJsBridge {
public:
    explicit QmlJsBridge(QWebChannel* channel);
    ~QmlJsBridge() override;

    bool isValid() const override;
    // A duplicate name, or a proxy that is no QObject, is refused with a log line.
    void registerProxy(std::shared_ptr<IProxy> proxy) override;

    size_t size() const { return mRegistry.size(); }

private:
    QPointer<QWebChannel> mChannel;
    std::map<std::string, std::shared_ptr<IProxy>> mRegistry;
};

enum class SubscriptionLookup {
    Found,
    Unknown,
};

// Subscription level and status names to their numbers: exact, case-sensitive. An unknown name
// answers Unknown with a log line and sets `value` to 0 ("UNKNOWN").
[[nodiscard]] SubscriptionLookup parseSubscriptionTier(const std::string& name, int& value);
[[nodiscard]] SubscriptionLookup parseSubscriptionStatus(const std::string& name, int& value);

} // namespace vyx::services::jsinterop
