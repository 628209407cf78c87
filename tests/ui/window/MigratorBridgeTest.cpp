/*
 * Tests the pieces that link other threads and web pages to the user interface. The migration
 * tests hand objects from a worker thread to the migrator's thread and pump events until the
 * callbacks have run there. The bridge tests publish proxies on a web channel and let either the
 * bridge or the channel go first. The last test maps subscription names to numbers, and several
 * tests read the log to see how bad input is handled.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>
#include <QWebChannel>

#include <gtest/gtest.h>

#include "support/RecordingLogger.h"
#include "ui/jsinterop/QmlJsBridge.h"
#include "ui/qtutils/ObjectMigrator.h"

using namespace vyx::services;

namespace {

// The migrator delivers its work as events on this thread, so waiting has to process them. The
// result is false after 15 s.
bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

TEST(ObjectMigration, CallbacksRunOnTheMigratorThreadInOrder) {
    // The migrator lives on the main thread (the user-interface thread); the calls come from a
    // kernel-like thread that created the objects.
    qtUtils::ObjectMigrator migrator;
    // Guards the list of callbacks, so the test itself stays free of races even if a callback were
    // to run on the wrong thread. The objects list needs no lock: the caller fills it and it is
    // read after the join.
    std::mutex mutex;
    std::vector<std::pair<int, QThread*>> seen;
    std::vector<QObject*> objects;
    std::thread caller([&] {
        for (int i = 0; i < 2; ++i) {
            auto* object = new QObject();
            objects.push_back(object);
            // The index is captured by value because the loop variable is gone when the callback
            // runs; the rest is captured by reference and lives until the test ends.
            qtUtils::migrate(migrator, object, [&, i](QThread* thread) {
                std::lock_guard<std::mutex> lock(mutex);
                seen.emplace_back(i, thread);
            });
        }
    });
    // The join comes before any event is processed here, so it also proves that migrate does not
    // wait for the target thread. Both callbacks are then pending, and their order can be checked.
    caller.join();
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen[0].first, 0);
    EXPECT_EQ(seen[1].first, 1);
    EXPECT_EQ(seen[0].second, QThread::currentThread());
    EXPECT_EQ(seen[1].second, QThread::currentThread());
    for (QObject* object : objects) {
        // The objects now belong to this thread, which makes it the right place to delete them.
        EXPECT_EQ(object->thread(), QThread::currentThread());
        delete object;
    }
}

TEST(ObjectMigration, DeferredDeletionIsNotHandled) {
    qtUtils::ObjectMigrator migrator;
    QEvent deferred(QEvent::DeferredDelete);
    // The handler is called directly, without the event loop, so its return value can be seen.
    // Both an ordinary user event and a deferred deletion must be reported as not handled.
    EXPECT_FALSE(migrator.event(&deferred));
    QEvent other(QEvent::User);
    EXPECT_FALSE(migrator.event(&other));
    // An empty callback is logged, never thrown into the event loop.
    vyx::test::RecordingLogger logger;
    qtUtils::migrate(migrator, nullptr, std::function<void(QThread*)>());
    EXPECT_TRUE(pumpUntil([&] { return logger.contains("Object migration completed without a callback"); }));
}

// A proxy that is also a QObject and so can be published on a web channel. Its name is chosen by
// the test, which allows duplicates.
class NamedProxy : public QObject, public jsinterop::IProxy {
public:
    explicit NamedProxy(std::string name) : mName(std::move(name)) {}
    std::string name() const override { return mName; }

private:
    std::string mName;
};

// A proxy that is no QObject. The channel has nothing to publish for it, and the bridge does not
// count it.
class PlainProxy : public jsinterop::IProxy {
public:
    std::string name() const override { return "plain"; }
};

TEST(JsBridge, RegistersUniqueNamesAndLeavesTheChannelWithTheBridge) {
    vyx::test::RecordingLogger logger;
    QWebChannel channel;
    auto first = std::make_shared<NamedProxy>("authenticationJsHelper");
    auto second = std::make_shared<NamedProxy>("authenticationJsHelper");
    auto named = std::make_shared<NamedProxy>("other");
    // An object name set beforehand must survive registration, while the channel still lists the
    // object under name().
    named->setObjectName(QStringLiteral("keepsItsName"));
    {
        jsinterop::QmlJsBridge bridge(&channel);
        EXPECT_TRUE(bridge.isValid());
        bridge.registerProxy(first);
        bridge.registerProxy(second);
        bridge.registerProxy(named);
        bridge.registerProxy(std::make_shared<PlainProxy>());
        // Of the four proxies two count: the second has a taken name and the plain one is no
        // QObject.
        EXPECT_EQ(bridge.size(), 2U);
        EXPECT_EQ(channel.registeredObjects().value(QStringLiteral("authenticationJsHelper")), first.get());
        EXPECT_EQ(channel.registeredObjects().value(QStringLiteral("other")), named.get());
        EXPECT_EQ(logger.count("Failed to register proxy. Proxy authenticationJsHelper already exists"), 1U);
        EXPECT_EQ(first->objectName(), QStringLiteral("authenticationJsHelper"));
        EXPECT_EQ(named->objectName(), QStringLiteral("keepsItsName"));
        // A refused proxy is left untouched, without even an object name.
        EXPECT_TRUE(second->objectName().isEmpty());
    }
    // The bridge has gone at the end of the block while the proxies and the channel still live, so
    // the empty list is the work of its destructor.
    EXPECT_TRUE(channel.registeredObjects().isEmpty());
}

TEST(JsBridge, ChannelGoneFirst) {
    auto proxy = std::make_shared<NamedProxy>("p");
    auto channel = std::make_unique<QWebChannel>();
    jsinterop::QmlJsBridge bridge(channel.get());
    bridge.registerProxy(proxy);
    // The reverse of the usual order: the bridge must notice that its channel has gone. At the end
    // of the test it is also destroyed without one.
    channel.reset();
    EXPECT_FALSE(bridge.isValid());
    // A proxy registered without a channel is still accepted and counted, which gives 2 with the
    // earlier one.
    bridge.registerProxy(std::make_shared<NamedProxy>("q"));
    EXPECT_EQ(bridge.size(), 2U);
}

TEST(Subscriptions, NamesAndUnknownNames) {
    vyx::test::RecordingLogger logger;
    const struct {
        bool tier;
        const char* name;
        jsinterop::SubscriptionLookup result;
        int value;
    } cases[] = {
        {true, "UNKNOWN", jsinterop::SubscriptionLookup::Found, 0},
        {true, "NONE", jsinterop::SubscriptionLookup::Found, 1},
        {true, "STANDARD", jsinterop::SubscriptionLookup::Found, 2},
        {true, "PREMIUM", jsinterop::SubscriptionLookup::Found, 3},
        {true, "premium", jsinterop::SubscriptionLookup::Unknown, 0},
        {false, "UNKNOWN", jsinterop::SubscriptionLookup::Found, 0},
        {false, "INACTIVE", jsinterop::SubscriptionLookup::Found, 1},
        {false, "ACTIVE", jsinterop::SubscriptionLookup::Found, 2},
        {false, "PREMIUM", jsinterop::SubscriptionLookup::Unknown, 0},
    };
    for (const auto& c : cases) {
        // Starts at -1, a value no row expects, to prove that the parser writes its output even
        // for an unknown name, where it gives 0.
        int value = -1;
        const auto result = c.tier ? jsinterop::parseSubscriptionTier(c.name, value)
                                   : jsinterop::parseSubscriptionStatus(c.name, value);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    // Two rows hold unknown names, and each must log one error.
    EXPECT_EQ(logger.countStartingWith(vyx::ILogger::Error, "Unknown subscription"), 2U);
}

} // namespace
