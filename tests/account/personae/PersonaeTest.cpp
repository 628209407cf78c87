#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/model/AuthMessages.h"
#include "account/model/AuthModels.h"
#include "account/personae/PersonaAnswer.h"
#include "account/personae/PersonaeComponent.h"
#include "foundation/datastore/DataStore.h"
#include "online/graphql/GraphQLRequest.h"
#include "online/http/HttpClient.h"
#include "shell/config/ConfigSystem.h"
#include "support/IdentityServicePeer.h"
#include "support/RecordingLogger.h"
#include "support/ServiceTestProcess.h"
#include "support/TokenLogScan.h"

using namespace vyx;
using namespace vyx::components::personae;
using domain::messages::auth::AccountAuthUpdate;
using domain::messages::auth::AccountSignInCancel;
using domain::messages::personae::PersonaeError;
using domain::messages::personae::PersonaeUpdate;
using domain::model::auth::AuthInfo;
using domain::model::personae::PersonaInfo;
using services::settings::ConfigScope;
using services::settings::ConfigSystem;
using vyx::test::IdentityServicePeer;
using vyx::test::ServiceTestProcess;

namespace {

// Wraps `me` in the envelope the parser expects. The country is a JSON value, not a string, so
// that a test can also pass a wrong type, as the 5 in the list of unusable answers.
nlohmann::json answerWith(nlohmann::json me, nlohmann::json requestCountry = "US") {
    return {{"data", {{"requestCountry", requestCountry}, {"me", me}}}};
}

// The names are derived from `psd`, so personas in one answer stay distinguishable. The default
// namespace is the one the parser keeps; another value makes a persona it must skip.
nlohmann::json persona(const std::string& psd, const std::string& ns = "cem_vey_id") {
    return {{"psd", psd},
            {"displayName", "D" + psd},
            {"name", "n" + psd},
            {"namespaceName", ns},
            {"showPersona", "EVERYONE"}};
}

TEST(PersonaAnswer, DocumentIsTheFixedQuery) {
    const std::string& document = currentUserDocument();
    EXPECT_EQ(document.size(), 624u);
    // rfind with position 0 can match only at the start, so this is a prefix test. Together with
    // the exact length and the ending it pins the white space as well: re-indenting the query in
    // the source makes this test fail.
    EXPECT_EQ(document.rfind("\n            query getCurrentUser {\n                requestCountry\n", 0),
              0u);
    EXPECT_EQ(document.substr(document.size() - 27), "\n            }\n            ");
}

TEST(PersonaAnswer, UsableAnswers) {
    ConfigSystem config;
    // The parser takes no config argument; it finds the location override through this global. It
    // points to a local object here and is therefore reset before the test returns.
    services::settings::gConfigSystem = &config;
    PersonaInfo info;
    auto me = nlohmann::json{
        {"pd", "1001"},
        {"isUnderage", true},
        {"country", "CA"},
        {"personas", {persona("42"), persona("7", "other"), persona("x9")}},
        {"highestOrRecentSubscription",
         {{"level", "PREMIUM"}, {"status", "ACTIVE"}, {"end", "2024-05-01T00:00:00"}, {"type", "REGULAR"}}}};
    ASSERT_TRUE(parsePersonaAnswer(answerWith(me).dump(), info));
    EXPECT_EQ(info.pd, "1001");
    EXPECT_EQ(info.pdNumber, 1001u);
    ASSERT_EQ(info.personas.size(), 2u); // the other namespace is skipped, order kept
    EXPECT_EQ(info.personas[0].psdNumber, 42u);
    // The psd "x9" has no leading digit and gives number 0, but the persona is kept. Code that
    // uses the number must expect 0 for such an entry.
    EXPECT_EQ(info.personas[1].psdNumber, 0u);
    EXPECT_EQ(info.personas[1].namespaceName, "cem_vey_id");
    EXPECT_TRUE(info.isUnderage);
    EXPECT_EQ(info.country, "CA");
    EXPECT_EQ(info.requestCountry, "US");
    EXPECT_EQ(info.subscriptionLevel, 3);
    EXPECT_EQ(info.subscriptionStatus, 2);
    // The end time is counted in units of 100 nanoseconds since 1970, with the text read as UTC:
    // 2024-05-01 is 1714521600 seconds, times 10000000.
    EXPECT_EQ(info.subscriptionEnd, 17145216000000000);
    EXPECT_FALSE(info.subscriptionNotRegular);

    struct SubCase {
        nlohmann::json subscription;
        int32_t level;
        int32_t status;
        bool notRegular;
    };
    // No subscription object and an empty one differ: the first keeps level 1, the second gives
    // level 0 and counts as not regular. Names are matched with case, so "regular" and "active"
    // aren't recognised. A missing or different type sets the not-regular flag, whatever the level
    // and status are.
    const SubCase subs[] = {
        {nullptr, 1, 0, false}, // no subscription object: defaults kept
        {nlohmann::json::object(), 0, 0, true},
        {{{"type", "regular"}}, 0, 0, true},
        {{{"type", "TRIAL"}, {"level", "NONE"}, {"status", "INACTIVE"}}, 1, 1, true},
        // Names the service added later read as unknown; the rest of the answer stays.
        {{{"level", "GOLD"}, {"status", "ACTIVE"}, {"type", "REGULAR"}}, 0, 2, false},
        {{{"level", "PREMIUM"}, {"status", "PAUSED"}}, 3, 0, true},
        {{{"level", ""}, {"status", "active"}}, 0, 0, true},
    };
    for (const SubCase& c : subs) {
        auto m = nlohmann::json{{"pd", "5"}, {"personas", {persona("1")}}};
        // For the null case the key is left out of the answer altogether, rather than sent as a
        // JSON null.
        if (!c.subscription.is_null()) {
            m["highestOrRecentSubscription"] = c.subscription;
        }
        // A new object for each case, so that the defaults are seen and not the values of the case
        // before.
        PersonaInfo sub;
        ASSERT_TRUE(parsePersonaAnswer(answerWith(m).dump(), sub)) << c.subscription.dump();
        EXPECT_EQ(sub.subscriptionLevel, c.level) << c.subscription.dump();
        EXPECT_EQ(sub.subscriptionStatus, c.status) << c.subscription.dump();
        EXPECT_EQ(sub.subscriptionNotRegular, c.notRegular) << c.subscription.dump();
    }

    config.set("qa.locationOverride", "FR", ConfigScope::Application);
    ASSERT_TRUE(parsePersonaAnswer(answerWith(me).dump(), info));
    // The override replaces the country of the request but not the country of the account, which
    // stays CA.
    EXPECT_EQ(info.requestCountry, "FR");
    EXPECT_EQ(info.country, "CA");
    services::settings::gConfigSystem = nullptr;
}

TEST(PersonaAnswer, NumbersReadOnlyFromALeadingDigit) {
    struct Case {
        const char* text;
        uint64_t number;
    };
    // The usual C conversions skip white space and accept a sign, and would turn "-1" into a huge
    // unsigned value. Here anything but a digit in first place gives 0, while text after the
    // digits is ignored: "42abc" is 42.
    const Case cases[] = {
        {"42", 42}, {"42abc", 42}, {"007", 7}, {" 42", 0}, {"-1", 0},
        {"+5", 0},  {"\t9", 0},    {"x9", 0},  {"", 0},
    };
    for (const Case& c : cases) {
        PersonaInfo info;
        const auto me = nlohmann::json{{"pd", c.text}, {"personas", {persona(c.text)}}};
        // An empty id is refused for the whole answer, unlike " 42" or "x9", which are accepted
        // with number 0.
        if (std::string(c.text).empty()) {
            EXPECT_FALSE(parsePersonaAnswer(answerWith(me).dump(), info)); // no user id at all
            continue;
        }
        ASSERT_TRUE(parsePersonaAnswer(answerWith(me).dump(), info)) << c.text;
        EXPECT_EQ(info.pdNumber, c.number) << c.text;
        ASSERT_EQ(info.personas.size(), 1u);
        EXPECT_EQ(info.personas[0].psdNumber, c.number) << c.text;
    }
}

TEST(PersonaAnswer, AnUnknownSubscriptionNameIsSaidOnce) {
    vyx::test::RecordingLogger logger;
    // The name must be one that no other test in the program parses. The parser gets no state from
    // its caller, so its memory of names already reported outlasts a single call, and an earlier
    // use would swallow the one line expected here.
    const auto me =
        nlohmann::json{{"pd", "9"},
                       {"personas", {persona("9")}},
                       {"highestOrRecentSubscription", {{"level", "TIER_SEEN_ONCE"}, {"status", "ACTIVE"}}}};
    for (int i = 0; i < 3; ++i) {
        PersonaInfo info;
        ASSERT_TRUE(parsePersonaAnswer(answerWith(me).dump(), info));
        EXPECT_EQ(info.subscriptionLevel, 0);
        EXPECT_EQ(info.subscriptionStatus, 2);
    }
    size_t lines = 0;
    for (const auto& record : logger.records()) {
        if (record.message.find("TIER_SEEN_ONCE") != std::string::npos) {
            ++lines;
            EXPECT_EQ(record.severity, vyx::ILogger::Warn);
        }
    }
    EXPECT_EQ(lines, 1u);
}

TEST(PersonaAnswer, AnswersThatCannotBeUsed) {
    // A value of the wrong JSON type makes the whole answer unusable, whether it is an id, the
    // flag, the subscription status or the country; an unknown name of the right type doesn't. The
    // last entry nests 100000 arrays and must come back as a plain failure instead of exhausting
    // the stack.
    const std::string cases[] = {
        "not json",
        "[]",
        answerWith({{"pd", "1"}, {"personas", {persona("1", "other")}}}).dump(),
        answerWith({{"personas", {persona("1")}}}).dump(),
        answerWith({{"pd", ""}, {"personas", {persona("1")}}}).dump(),
        answerWith({{"pd", "1"}, {"personas", {{{"psd", 42}, {"namespaceName", "cem_vey_id"}}}}}).dump(),
        answerWith({{"pd", "1"}, {"isUnderage", "yes"}, {"personas", {persona("1")}}}).dump(),
        answerWith({{"pd", 1}, {"personas", {persona("1")}}}).dump(),
        answerWith({{"pd", "1"}, {"personas", "none"}}).dump(),
        answerWith(
            {{"pd", "1"}, {"personas", {persona("1")}}, {"highestOrRecentSubscription", {{"status", 2}}}})
            .dump(),
        answerWith({{"pd", "1"}, {"personas", {persona("1")}}}, 5).dump(),
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const std::string& body : cases) {
        PersonaInfo info;
        // Shows that the output is written only after the whole answer has proved usable. A caller
        // can therefore pass an object that already holds a profile without ending up with a
        // mixture of two.
        info.pd = "untouched";
        EXPECT_FALSE(parsePersonaAnswer(body, info)) << body.substr(0, 200);
        EXPECT_EQ(info.pd, "untouched");
    }
}

TEST(PersonaAnswer, CommerceAnswer) {
    std::string country = "x";
    std::string currency = "y";
    EXPECT_TRUE(parseCountryCurrency(R"({"currencyCountry":"DE","currency":"EUR"})", country, currency));
    EXPECT_EQ(country, "DE");
    EXPECT_EQ(currency, "EUR");
    // Valid JSON without the two keys counts as success, with both outputs emptied. Callers can't
    // take true to mean that a country was found.
    EXPECT_TRUE(parseCountryCurrency(R"({"error":"no"})", country, currency));
    EXPECT_EQ(country, "");
    EXPECT_EQ(currency, "");
    EXPECT_FALSE(parseCountryCurrency("<html>", country, currency));
}

// The component on "kernel0" (run by the test), querying the stand-in's GraphQL and commerce.
class PersonaeTest : public ::testing::Test {
protected:
    // Builds the surroundings from the bottom up: data store and config first, because the
    // component reaches them through globals, then the HTTP client, then the GraphQL requestor
    // that uses it, and the component last. Once attached it may send requests, so everything
    // before it has to be in place.
    void SetUp() override {
        ServiceTestProcess::instance();
        ASSERT_TRUE(mLog.ok());
        auto store = foundation::DataStore::create();
        // The store is held as a raw pointer because destroy() wants the ownership back at the
        // end; TearDown wraps it in a unique_ptr again.
        mStore = store.release();
        foundation::gDataStore = mStore;
        services::settings::gConfigSystem = &mConfig;
        ASSERT_TRUE(mPeer.running());
        mConfig.set("Ecommerce.url", mPeer.baseUrl(), ConfigScope::Application);
        services::HttpClient client;
        client.callbackQueue = ServiceTestProcess::queue("http-wait");
        client.caCertificates = {mPeer.caPem()};
        client.factoryOptions.cacheDirectory = mCache.path();
        client.factoryOptions.proxyResolver = [](const QNetworkProxyQuery&) {
            return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)};
        };
        client.init();
        const std::string graphqlUrl = mPeer.baseUrl() + "/graphql";
        services::graphql::installRequestor(
            [graphqlUrl](std::string body, const std::unordered_map<std::string, std::string>& headers,
                         std::chrono::seconds timeout, foundation::WorkQueueHandle queue,
                         services::graphql::GraphQLCallback callback) {
                return services::graphql::graphQlRequestor(graphqlUrl, std::move(body), headers, timeout,
                                                           queue, std::move(callback));
            },
            ServiceTestProcess::queue("graphql"));
        mComponent = std::make_unique<PersonaeComponent>(ServiceTestProcess::queue("network"));
        mComponent->attach(ServiceTestProcess::kernelQueue());
    }

    // Takes things down in the opposite order: the component stops before the HTTP client it uses,
    // and the store goes last, after its global pointer has been cleared. The log is searched once
    // component and client are gone, so lines written during their shutdown are covered too; the
    // access token must not appear in it.
    void TearDown() override {
        mComponent->detach();
        mComponent.reset();
        apps::releaseGlobalCallback();
        services::HttpClient::term();
        EXPECT_TRUE(mLog.leaked({"test-access-persona"}).empty()) << mLog.text();
        foundation::gDataStore = nullptr;
        foundation::DataStore::destroy(std::unique_ptr<foundation::DataStore>(mStore));
        services::settings::gConfigSystem = nullptr;
    }

    // Stores an AuthInfo and hands the component the update, as the authentication component does.
    // `attempt` numbers the sign-in request the update answers; the profile's messages carry it back.
    void signIn(const std::string& token, int32_t status = 0, bool loggedIn = true, uint64_t attempt = 0) {
        // The message posted below carries the store key and not the AuthInfo itself, so the
        // component has to look it up. An empty token with loggedIn true and a cleared loggedIn
        // are different cases: the first is answered with an error, the second is a sign-out.
        auto info = std::make_shared<AuthInfo>();
        info->loggedIn = loggedIn;
        info->accessToken = token;
        uint64_t key = ~0ull;
        uint64_t handle = 0;
        // The counter makes the id unique, so signing in twice with the same token stores two
        // entries instead of touching the first.
        mStore->add(info, AuthInfo::kTypeName, token + std::to_string(mAuthCount++), key, handle);
        EXPECT_TRUE(mComponent->inbox().post(
            foundation::messaging::makeMessage(AccountAuthUpdate{status, key, attempt})));
    }

    // Ticks the component until `count` messages were published; returns them.
    std::vector<foundation::messaging::MessagePtr> published(size_t count, int ms = 20000) {
        // On timeout the result is shorter than `count`, so callers must check its size before
        // using an element. Tests that expect silence rely on this and pass a short time, such as
        // 300 ms. More than `count` messages can come back if several were waiting.
        std::vector<foundation::messaging::MessagePtr> all;
        ServiceTestProcess::tickUntil(
            [&] {
                // takeAll empties the outbox, so messages are gathered in `all` across ticks, and
                // the next call starts with what is published after this one.
                for (auto& m : mComponent->outbox().takeAll()) {
                    all.push_back(m);
                }
                return all.size() >= count;
            },
            [this] { mComponent->tick(); }, ms);
        return all;
    }

    vyx::test::LogFileCapture mLog;
    ConfigSystem mConfig;
    foundation::DataStore* mStore = nullptr;
    IdentityServicePeer mPeer;
    vyx::test::TempDir mCache;
    std::unique_ptr<PersonaeComponent> mComponent;
    int mAuthCount = 0;
};

TEST_F(PersonaeTest, AddedThenUpdatedThenRemoved) {
    signIn("test-access-persona", 0, true, 71);
    // The kinds seen in this test are 1 for a new profile, 3 for a replaced one and 2 for a
    // removed one.
    auto messages = published(1);
    ASSERT_EQ(messages.size(), 1u);
    const auto* added = foundation::messaging::payloadOf<PersonaeUpdate>(messages[0]);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->kind, 1);
    EXPECT_EQ(added->attempt, 71u);
    const uint64_t addedKey = added->storeKey;
    const auto stored = mStore->get<PersonaInfo>(addedKey);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->pd, "1001");
    EXPECT_EQ(stored->subscriptionLevel, 3);
    // The key depends on the type name and the user id alone. A second sign-in of the same user
    // therefore lands on the same entry and is announced as an update, and other code can compute
    // the key without having seen the message.
    EXPECT_EQ(addedKey, foundation::DataStore::makeKey(PersonaInfo::kTypeName, "1001"));
    const auto graphql = mPeer.requestsTo("/graphql");
    ASSERT_EQ(graphql.size(), 1u);
    EXPECT_EQ(graphql[0]["headers"]["authorization"], "Bearer test-access-persona");
    // The commerce lookup filled both keys.
    ASSERT_TRUE(ServiceTestProcess::tickUntil([this] { return mConfig.contains("user.commerceCurrency"); }));
    // The wait above is for the currency, so reading the country right after it relies on the
    // country being set by then. That wait doesn't tick the component either: the lookup finishes
    // on its own once it has been started.
    EXPECT_EQ(mConfig.get("user.commerceCountry"), "DE");
    EXPECT_EQ(mConfig.get("user.commerceCurrency"), "EUR");

    signIn("test-access-persona");
    messages = published(1);
    ASSERT_EQ(messages.size(), 1u);
    const auto* updated = foundation::messaging::payloadOf<PersonaeUpdate>(messages[0]);
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->kind, 3);
    EXPECT_EQ(updated->storeKey, addedKey);
    EXPECT_EQ(mPeer.requestsTo("/ipToCountryCurrency").size(), 1u); // both keys present: no second lookup

    // A sign-out removes the stored profile. The message still names the old key, though the entry
    // behind it is already gone when the message is read.
    signIn("", 1, false);
    messages = published(1);
    ASSERT_EQ(messages.size(), 1u);
    const auto* removed = foundation::messaging::payloadOf<PersonaeUpdate>(messages[0]);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->kind, 2);
    EXPECT_EQ(removed->storeKey, addedKey);
    EXPECT_EQ(mStore->get<PersonaInfo>(addedKey), nullptr);

    signIn("", 1, false); // nothing stored: nothing published
    EXPECT_TRUE(published(1, 300).empty());
}

TEST_F(PersonaeTest, FailuresKeepTheStoredProfile) {
    signIn("test-access-persona");
    auto messages = published(1);
    ASSERT_EQ(messages.size(), 1u);
    const uint64_t key = foundation::messaging::payloadOf<PersonaeUpdate>(messages[0])->storeKey;

    struct Case {
        nlohmann::json reply;
        int32_t code;
    };
    // Code 1 stands for a failed HTTP exchange. Code 2 stands for a reply that arrived but can't
    // be used, be it broken JSON or an answer without a persona in the right namespace.
    const Case cases[] = {
        {{{"status", 500}, {"body", "oops"}}, 1},
        {{{"body", "{not json"}}, 2},
        {{{"body", answerWith({{"pd", "1001"}, {"personas", {persona("1", "other")}}}).dump()}}, 2},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(mPeer.queueReplies("/graphql", {c.reply}));
        signIn("test-access-persona", 0, true, 72);
        messages = published(1);
        ASSERT_EQ(messages.size(), 1u);
        const auto* error = foundation::messaging::payloadOf<PersonaeError>(messages[0]);
        ASSERT_NE(error, nullptr) << c.reply.dump();
        EXPECT_EQ(error->code, c.code) << c.reply.dump();
        EXPECT_EQ(error->attempt, 72u);
        // The earlier profile is still there.
        ASSERT_NE(mStore->get<PersonaInfo>(key), nullptr) << c.reply.dump();
    }
    // A later good answer replaces it as an update.
    signIn("test-access-persona");
    messages = published(1);
    ASSERT_EQ(messages.size(), 1u);
    // Kind 3 and not 1: the component still counted the earlier profile as present after three
    // failures.
    EXPECT_EQ(foundation::messaging::payloadOf<PersonaeUpdate>(messages[0])->kind, 3);
}

// A sign-in given up while its profile is fetched closes the profile request at once (the service
// sees it closed before its late answer), stores and announces nothing, and keeps the profile of
// the user signed in before; a give-up for another attempt changes nothing.
TEST_F(PersonaeTest, AProfileRequestGivenUpIsClosedAndLeavesTheStoredProfile) {
    signIn("test-access-persona", 0, true, 81);
    auto messages = published(1);
    ASSERT_EQ(messages.size(), 1u);
    const uint64_t firstKey = foundation::messaging::payloadOf<PersonaeUpdate>(messages[0])->storeKey;

    // Uses another user id, so a profile stored by mistake would get its own key and could be
    // found below, instead of hiding behind the first user's entry.
    const nlohmann::json other = answerWith({{"pd", "2002"}, {"personas", {persona("7")}}});
    // The delay of 40 seconds is longer than the 30 seconds the test later waits for the close. A
    // request seen as abandoned in that time was thus closed because of the cancel, not because
    // its answer came.
    ASSERT_TRUE(mPeer.queueReplies("/graphql", {{{"delay_ms", 40000}, {"body", other.dump()}}}));
    signIn("test-access-persona-other", 0, true, 82);
    // Waits until the second request has reached the server. A cancel sent earlier could arrive
    // before there is a request to close, and the test would not exercise the close at all.
    ASSERT_TRUE(ServiceTestProcess::tickUntil([this] { return mPeer.requestsTo("/graphql").size() == 2; },
                                              [this] { mComponent->tick(); }, 20000));
    // Attempt 80 belongs to neither sign-in. The component must compare the number and not simply
    // drop whatever is running, so the request for attempt 82 has to stay open.
    EXPECT_TRUE(mComponent->inbox().post(foundation::messaging::makeMessage(AccountSignInCancel{80})));
    EXPECT_TRUE(published(1, 300).empty());
    EXPECT_FALSE(mPeer.requestsTo("/graphql")[1].contains("abandoned_seq"));

    EXPECT_TRUE(mComponent->inbox().post(foundation::messaging::makeMessage(AccountSignInCancel{82})));
    // Closed by the program: the stand-in marks a request whose client left before its answer.
    EXPECT_TRUE(ServiceTestProcess::tickUntil(
        [this] { return mPeer.requestsTo("/graphql")[1].contains("abandoned_seq"); },
        [this] { mComponent->tick(); }, 30000))
        << mLog.text();
    EXPECT_NE(mLog.text().find("Profile request of a sign-in that was given up closed"), std::string::npos);
    // Giving up is not a failure: neither an update nor an error is published for attempt 82.
    // Whoever waits for that attempt gets no message from this component after a cancel.
    EXPECT_TRUE(published(1, 500).empty());
    EXPECT_EQ(mStore->get<PersonaInfo>(foundation::DataStore::makeKey(PersonaInfo::kTypeName, "2002")),
              nullptr);
    EXPECT_NE(mStore->get<PersonaInfo>(firstKey), nullptr);

    // The next sign-in is served as usual.
    signIn("test-access-persona", 0, true, 83);
    messages = published(1);
    ASSERT_EQ(messages.size(), 1u);
    const auto* update = foundation::messaging::payloadOf<PersonaeUpdate>(messages[0]);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->attempt, 83u);
}

TEST_F(PersonaeTest, NoQueryWithoutAToken) {
    // Logged in but without a token: the component answers at once with error code 0 and sends no
    // request.
    signIn("");
    auto messages = published(1);
    ASSERT_EQ(messages.size(), 1u);
    const auto* error = foundation::messaging::payloadOf<PersonaeError>(messages[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(mLog.text().find("Unabled to populate user info with no access token") != std::string::npos,
              true);

    // Neither of these two updates may publish anything. The first is a sign-out with no profile
    // stored; the second names a key under which no AuthInfo exists, so it has to be passed over.
    signIn("test-access-persona", 0, false); // signed out: nothing
    EXPECT_TRUE(mComponent->inbox().post(foundation::messaging::makeMessage(AccountAuthUpdate{0, 12345})));
    EXPECT_TRUE(published(1, 300).empty());
    // Checked at the end so that it covers all three updates of this test.
    EXPECT_TRUE(mPeer.requestsTo("/graphql").empty());
}

TEST_F(PersonaeTest, CommerceLookupConditions) {
    ASSERT_TRUE(mPeer.queueReplies("/ipToCountryCurrency", {{{"body", "<html>"}}}));
    signIn("test-access-persona");
    // The profile is published although the commerce reply is unusable: the two requests don't
    // depend on each other.
    ASSERT_EQ(published(1).size(), 1u);
    ASSERT_TRUE(ServiceTestProcess::tickUntil([this] {
        return mLog.text().find("Unexpected response received from commerce lookup.  Expected JSON") !=
               std::string::npos;
    }));
    // An unusable reply writes no key, so the lookup stays due and the next sign-in tries again.
    EXPECT_FALSE(mConfig.contains("user.commerceCountry"));

    // Currency present, country absent: looked up again.
    mConfig.set("user.commerceCurrency", "", ConfigScope::Application);
    // The lookup is skipped only if both keys exist. An empty currency still counts as present, so
    // it is the missing country that brings about the second request.
    signIn("test-access-persona");
    ASSERT_EQ(published(1).size(), 1u);
    ASSERT_TRUE(ServiceTestProcess::tickUntil([this] { return mConfig.contains("user.commerceCountry"); }));
    EXPECT_EQ(mPeer.requestsTo("/ipToCountryCurrency").size(), 2u);
}

} // namespace
