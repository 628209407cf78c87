/*
 * Checks the telemetry chain without a network: registry parsing, attribute conversion, the
 * dispatcher's routing, bodies and retries, and the manager's queue and held-back events. A
 * recording transport takes the place of HTTP, while a fixed clock, machine hash and event time
 * make the bodies predictable to the byte. DispatcherTest sets the global settings and clock; its
 * tests adjust the settings and then call start(), which runs init() before loading the registry.
 * HoldBackTest adds the manager, whose work ends on other threads, so its tests poll for results.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/clock/TrustedClock.h"
#include "foundation/crypto/Crypto.h"
#include "foundation/paths/AppFolders.h"
#include "online/telemetry/MachineHashSource.h"
#include "online/telemetry/TelemetryDispatcher.h"
#include "online/telemetry/TelemetryManager.h"
#include "online/telemetry/TelemetrySenders.h"
#include "online/telemetry/unit/TelemetryTestSupport.h"
#include "shell/app/VersionInfo.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"

using namespace vyx;
using namespace vyx::services;
using foundation::TelemetryEvent;
using vyx::test::RecordingTransport;

namespace {

constexpr int64_t kNow = 1700000000; // 2023-11-14T22:13:20 UTC
const char* const kSkellUrl = "https://skell.test/post";
const char* const kVornUrl = "https://vorn.test/post";
const char* const kTs = "2023-11-14T22:13:20.123";

// Covers both accepted forms of a section, array and object. The string and the entry without a
// taxonomy are skipped without an error. "twice.in.vorn" is listed twice on purpose, and some
// flags stand in one section only to show that they count for both services.
const char* const kRegistry = R"({
  "vorn": [
    { "taxonomy": "erro.diag.chck" },
    { "taxonomy": "crit.both.evnt", "isCritical": true },
    { "taxonomy": "connect.install" },
    { "taxonomy": "dbug.only.evnt", "isDebugAllowed": true },
    { "taxonomy": "twice.in.vorn" },
    { "taxonomy": "twice.in.vorn" },
    "not an entry",
    { "no": "taxonomy" }
  ],
  "skell": {
    "a": { "taxonomy": "erro.diag.chck", "config": { "c": "string" } },
    "b": { "taxonomy": "crit.both.evnt" },
    "c": { "taxonomy": "connect.install", "config": { "status_code": "int", "request_id": "int" } },
    "d": { "taxonomy": "type.test.evnt",
           "config": { "i": "int", "d": "double", "b": "bool", "j": "json", "s": "string", "u": "float" } },
    "e": { "taxonomy": "auth.need.sess", "isAuthenticated": true },
    "f": { "taxonomy": "crit.skel.only", "isCritical": true },
    "g": { "taxonomy": "dbug.only.evnt" }
  },
  "log": [ { "taxonomy": "logs.only.evnt" } ]
})";

// Resolved under XDG_DATA_HOME, which the fixture points at its own temporary folder, so the log
// of a real user is not touched.
std::string eventLogPath() {
    return foundation::getProductDataPath(foundation::kFolderLocalAppData, nullptr, "telemetryEventData.txt",
                                          false);
}

// The line with its "timestamp" value ("%Y-%m-%d %T") replaced by T; empty when it has none.
std::string withoutTimestamp(const std::string& line) {
    // The line is checked for shape, not only cut: a changed timestamp format gives "" and makes
    // the comparison in the caller fail.
    const std::string key = R"("timestamp":")";
    const size_t at = line.find(key);
    // 20 is the 19 characters of the time plus at least one more, such as the closing quote. The
    // npos test comes first, so the sum is never made with npos.
    if (at == std::string::npos || line.size() < at + key.size() + 20) {
        return "";
    }
    const std::string value = line.substr(at + key.size(), 19);
    for (size_t i = 0; i < value.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(value[i])) != 0;
        // For "2023-11-14 22:13:20" the separators sit at 4 and 7 (-), 10 (space), 13 and 16 (:).
        // '\0' marks the other places, where a digit is required.
        const char separator = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '\0';
        if (separator != '\0' ? value[i] != separator : !digit) {
            return "";
        }
    }
    return line.substr(0, at + key.size()) + "T" + line.substr(at + key.size() + 19);
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would find a match forever.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The exact text a sender must post for this JSON: compact, members in name order.
std::string exact(const std::string& json) {
    // nlohmann::json keeps object members sorted by name, so parsing and dumping brings the
    // expected text into the sender's form. The tables can thus spread JSON over several lines in
    // any member order. $FV becomes the running version, $TS the fixed event time.
    const apps::VersionInfo version = apps::getVersionInfo();
    const std::string filled = replaceAll(replaceAll(json, "$FV", version.fullVersion), "$TS", kTs);
    return nlohmann::json::parse(filled).dump();
}

TelemetryEvent makeEvent(const std::string& name, std::vector<std::pair<std::string, std::string>> attributes,
                         const std::string& payload = "") {
    TelemetryEvent event(name.c_str());
    for (const auto& [key, value] : attributes) {
        event.attributes.set(key, value);
    }
    // Set after the caller's attributes, so the fixed time wins over a "ts_event" passed in.
    event.attributes.set("ts_event", kTs);
    event.payload = payload;
    return event;
}

// Holds one dispatcher with all that it reads from: settings, clock, machine hash and a temporary
// data folder. The dispatcher is declared last and so destroyed first, while the logger and
// transport still exist.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings::gConfigSystem = &config;
        gTrustedClock = &clock;
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        config.set("telemetry.correlationId", "corr-1", settings::ConfigScope::Application);
        config.set("telemetry.skell.url", kSkellUrl, settings::ConfigScope::Application);
        config.set("telemetry.vorn.url", kVornUrl, settings::ConfigScope::Application);
        config.set("app.applicationAbbreviation", "GV", settings::ConfigScope::Application);
        config.set("app.environment", "qa", settings::ConfigScope::Application);
        config.set("location.language", "de", settings::ConfigScope::Application);
        setMachineHashProvider([] { return std::string("mh-4"); });
        logger.setLevel(ILogger::Debug);
    }
    // The globals are cleared here because the settings and the clock are members of this object
    // and die with it.
    void TearDown() override {
        setMachineHashProvider(nullptr);
        gTrustedClock = nullptr;
        settings::gConfigSystem = nullptr;
    }
    // Kept apart from SetUp so that a test can change the settings first; addresses and the
    // correlation id are looked at in init().
    void start(const std::string& registry = kRegistry) {
        dispatcher.init(transport.transport());
        dispatcher.loadEventRegistry(registry);
    }

    vyx::test::TempDir home;
    settings::ConfigSystem config;
    vyx::test::FixedClock clock{kNow};
    vyx::test::RecordingLogger logger;
    RecordingTransport transport;
    TelemetryDispatcher dispatcher;
};

// The parts shared by the expected bodies of the first service. "ts_post" is the fixed clock's
// kNow written as UTC, and "loc" is the configured language "de" widened to "de_DE".
const char* const kSkellHeader =
    R"("entity_type":"player","et":"client_desktop","loc":"de_DE","plat":"pc","rel":"prod",
  "sid":"","subs":"non-subscriber","taxv":"2.0","tid":"quarro_europa","tidt":"service",
  "ts_post":"2023-11-14T22:13:20","v":"$FV")";
const char* const kVornBatch =
    R"("app":"GV","build":"opt","environment":"qa","fullvers":"$FV","machash":"mh-4")";
const char* const kVornEvent = R"("cntry":"","correlation":"corr-1","crxhash":"unknown","lang":"de",
  "session":"","subl":"unknown","subs":"unknown")";

// Wraps one event object in the envelope of the first service: header fields outside, the
// correlation id in the context, the event in its list.
std::string skellBody(const std::string& eventObject) {
    return std::string("{") + kSkellHeader +
           R"(,"contexts":[{"c_delta":false,"pid":"corr-1","pidt":"uid","events":[)" + eventObject + "]}]}";
}

// The second service takes an array with one flat object, in which batch, context and event
// members stand side by side.
std::string vornBody(const std::string& members) {
    return std::string("[{") + kVornBatch + "," + kVornEvent + "," + members + "}]";
}

// Each row sends one event through a new dispatcher and compares both bodies as exact text. The
// services type attributes differently: the first follows the registry's "config", the second
// turns any fully numeric text into a double. So "12", declared as string, stays "12" for the
// first and becomes 12.0 for the second, while "4a2" stays text for both.
TEST_F(DispatcherTest, EventsBecomeTheExactBodiesOfEachService) {
    struct Case {
        const char* what;
        TelemetryEvent event;
        std::string skell; // empty: no post
        std::string vorn;  // empty: no post
    };
    // In the type rows "12.9" as int is cut to 12 and "-3.7" to -3, and "42" as double becomes
    // 42.0. The bool stays the text "true". The unknown type "float" and the undeclared "n" are
    // passed on as text, as are values that cannot be converted. An empty expected string means
    // that the service must get no post.
    const Case cases[] = {
        {"listed in both sections, numeric texts typed by the second service",
         makeEvent("erro.diag.chck", {{"c", "12"}, {"msg", "4a2"}}),
         skellBody(R"({"core":{"en":"erro.diag.chck","s":1,"ts_event":"$TS"},"c":"12","msg":"4a2"})"),
         vornBody(R"("critical":false,"m":"erro","g":"diag","s":"chck",
                     "param":{"c":12.0,"msg":"4a2","ts_event":"$TS"})")},
        {"attribute types of the first service",
         makeEvent("type.test.evnt", {{"i", "12.9"},
                                      {"d", "42"},
                                      {"b", "true"},
                                      {"j", R"({"a":[1,2]})"},
                                      {"s", "7"},
                                      {"u", "8"},
                                      {"n", "9"}}),
         skellBody(R"({"core":{"en":"type.test.evnt","s":1,"ts_event":"$TS"},
                      "i":12,"d":42.0,"b":"true","j":{"a":[1,2]},"s":"7","u":"8","n":"9"})"),
         ""},
        {"int and json texts that are no number or no JSON stay text",
         makeEvent("type.test.evnt", {{"i", "-3.7"}, {"d", "0.1"}, {"j", "not json"}, {"s", ""}}),
         skellBody(R"({"core":{"en":"type.test.evnt","s":1,"ts_event":"$TS"},
                      "i":-3,"d":0.1,"j":"not json","s":""})"),
         ""},
        {"int texts with letters, empty, or past the 32-bit range",
         makeEvent("type.test.evnt", {{"i", "12abc"}, {"d", ""}, {"b", "1e12"}}),
         skellBody(
             R"({"core":{"en":"type.test.evnt","s":1,"ts_event":"$TS"},"i":"12abc","d":"","b":"1e12"})"),
         ""},
        {"a payload object replaces attributes of the same name and the core",
         makeEvent("erro.diag.chck", {{"c", "1"}},
                   R"({"c":"from payload","core":{"en":"x"},"extra":[true]})"),
         skellBody(R"({"core":{"en":"x"},"c":"from payload","extra":[true]})"),
         vornBody(R"("critical":false,"m":"erro","g":"diag","s":"chck",
                     "param":{"c":"from payload","core":{"en":"x"},"extra":[true]})")},
        {"a payload array goes in under its indexes; a payload that is no JSON reaches the second as text",
         makeEvent("erro.diag.chck", {}, R"(["a",2])"),
         skellBody(R"({"core":{"en":"erro.diag.chck","s":1,"ts_event":"$TS"},"0":"a","1":2})"),
         vornBody(R"("critical":false,"m":"erro","g":"diag","s":"chck","param":["a",2])")},
        {"two-word names reach only the first service",
         makeEvent("connect.install",
                   {{"status_code", "-1007"}, {"request_id", "0"}, {"mesg", "token is empty"}}),
         skellBody(R"({"core":{"en":"connect.install","s":1,"ts_event":"$TS"},
                      "status_code":-1007,"request_id":0,"mesg":"token is empty"})"),
         ""},
        {"a critical entry makes the event critical for both", makeEvent("crit.both.evnt", {}),
         skellBody(R"({"core":{"en":"crit.both.evnt","s":1,"ts_event":"$TS"}})"),
         vornBody(R"("critical":true,"m":"crit","g":"both","s":"evnt","param":{"ts_event":"$TS"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingTransport fresh;
        // A new dispatcher per row restarts the sequence number, so each row can expect "s":1.
        TelemetryDispatcher d;
        d.init(fresh.transport());
        d.loadEventRegistry(kRegistry);
        d.send(c.event);
        const auto skell = fresh.postsTo(kSkellUrl);
        const auto vorn = fresh.postsTo(kVornUrl);
        // The counts are asserted first, because the checks below read element 0.
        ASSERT_EQ(skell.size(), c.skell.empty() ? 0u : 1u);
        ASSERT_EQ(vorn.size(), c.vorn.empty() ? 0u : 1u);
        if (!c.skell.empty()) {
            EXPECT_EQ(skell[0].body, exact(c.skell));
            EXPECT_EQ(skell[0].headers,
                      (TelemetryHeaders{{"Content-Type", "application/json"}, {"x-vey-taxv", "2.0"}}));
        }
        if (!c.vorn.empty()) {
            EXPECT_EQ(vorn[0].body, exact(c.vorn));
            EXPECT_EQ(vorn[0].headers,
                      (TelemetryHeaders{{"Content-Type", "application/json"},
                                        {"x-pallack-client-version", apps::getVersionInfo().version},
                                        {"OsVersion", ""},
                                        {"x-pallack-client-platform", "pc"}}));
        }
        // Both services: the second first, in registration order.
        if (!c.skell.empty() && !c.vorn.empty()) {
            EXPECT_EQ(fresh.posts().front().url, kVornUrl);
        }
    }
}

// Two events are sent so that the second shows the sequence number at 2 while the context set
// before them holds for both.
TEST_F(DispatcherTest, ContextFactsFollowTheSetters) {
    start();
    dispatcher.setSessionId("sess-7");
    dispatcher.setUserId("user-42");
    dispatcher.setSubscriptionLevel("Premium", "ACTIVE");
    dispatcher.setLocale("pt-BR");
    dispatcher.setCountry("BR");
    dispatcher.setOsVersion("Linux 6");
    dispatcher.send(makeEvent("erro.diag.chck", {}));
    dispatcher.send(makeEvent("erro.diag.chck", {}));

    const auto skell = transport.postsTo(kSkellUrl);
    ASSERT_EQ(skell.size(), 2u);
    // "Premium" with "ACTIVE" becomes "premier" here, whereas the second service gets the two
    // words in lower case and in separate fields.
    const auto second = nlohmann::json::parse(skell[1].body);
    EXPECT_EQ(second["sid"], "sess-7");
    EXPECT_EQ(second["subs"], "premier");
    EXPECT_EQ(second["loc"], "pt_BR");
    EXPECT_EQ(second["contexts"][0]["pidm"], (nlohmann::json{{"corvix", "user-42"}}));
    EXPECT_EQ(second["contexts"][0]["events"][0]["core"]["s"], 2);
    const auto vorn = transport.postsTo(kVornUrl);
    ASSERT_EQ(vorn.size(), 2u);
    const auto object = nlohmann::json::parse(vorn[1].body)[0];
    EXPECT_EQ(object["session"], "sess-7");
    // The first service receives the user id itself, the second only its SHA-256 hash.
    EXPECT_EQ(object["crxhash"], foundation::sha256("user-42"));
    EXPECT_EQ(object["subs"], "active");
    EXPECT_EQ(object["subl"], "premium");
    EXPECT_EQ(object["lang"], "pt");
    EXPECT_EQ(object["cntry"], "BR");
    EXPECT_EQ(vorn[1].headers.at("OsVersion"), "Linux 6");

    // Level and status are judged together: "standard" is "basic" only while active, and any other
    // status shown here gives "non-subscriber", even for the premium level.
    const struct {
        const char* level;
        const char* status;
        const char* expected;
    } subscriptions[] = {{"standard", "active", "basic"},
                         {"standard", "cancelled", "non-subscriber"},
                         {"PREMIUM", "inactive", "non-subscriber"}};
    for (const auto& s : subscriptions) {
        dispatcher.setSubscriptionLevel(s.level, s.status);
        EXPECT_EQ(dispatcher.skellContext(SkellTelemetrySender::Subscription), s.expected) << s.level;
    }
    // A locale without a dash is ignored, so the former value stays.
    dispatcher.setLocale("nodash");
    EXPECT_EQ(dispatcher.skellContext(SkellTelemetrySender::Locale), "pt_BR");
    // An empty id clears the hash as well; hashing the empty text would give a non-empty value
    // that looks like a user.
    dispatcher.setUserId("");
    EXPECT_EQ(dispatcher.skellContext(SkellTelemetrySender::UserId), "");
    EXPECT_EQ(dispatcher.vornContext(VornTelemetrySender::UserHash), "");
}

// With a blank setting, init() makes an id and writes it back into the settings. The setting is
// blanked again before the second dispatcher, which would otherwise adopt the first one's id.
TEST_F(DispatcherTest, WithoutACorrelationIdEachRunMakesOneAndShowsItInTheSettings) {
    config.set("telemetry.correlationId", "", settings::ConfigScope::Application);
    start();
    const std::string first = config.get("telemetry.correlationId");
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(dispatcher.skellContext(SkellTelemetrySender::CorrelationId), first);
    config.set("telemetry.correlationId", "", settings::ConfigScope::Application);
    TelemetryDispatcher next;
    next.init(transport.transport());
    EXPECT_NE(config.get("telemetry.correlationId"), first);
}

// Only critical events are repeated, up to 3 posts for the first service and 4 for the second. The
// flag may come from a registry entry or from the caller, as the fourth row shows. Retry lines
// count the repeats, not the first try: (3 - 1) + (4 - 1) = 5. In the third row the answers false
// and then true give 2 posts and 1 line.
TEST_F(DispatcherTest, RetriesFollowCriticalityPerService) {
    struct Case {
        const char* name;
        bool critical; // set by the caller
        std::vector<bool> answers;
        size_t skellPosts;
        size_t vornPosts;
        size_t retryLines;
    };
    const Case cases[] = {
        {"erro.diag.chck", false, {false, false, false, false, false, false, false}, 1, 1, 0},
        {"crit.both.evnt", false, {false, false, false, false, false, false, false}, 3, 4, 2 + 3},
        {"crit.skel.only", false, {false, true}, 2, 0, 1},
        {"erro.diag.chck", true, {false, false, false, false, false, false, false}, 3, 4, 2 + 3},
        {"crit.both.evnt", false, {true, true}, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.critical ? " critical" : ""));
        RecordingTransport fresh;
        // Seven failures are just enough for the worst case of 4 + 3 posts.
        fresh.script(c.answers, true);
        vyx::test::RecordingLogger log;
        log.setLevel(ILogger::Debug);
        TelemetryDispatcher d;
        d.init(fresh.transport());
        d.loadEventRegistry(kRegistry);
        TelemetryEvent event = makeEvent(c.name, {});
        event.critical = c.critical;
        d.send(event);
        EXPECT_EQ(fresh.postsTo(kSkellUrl).size(), c.skellPosts);
        EXPECT_EQ(fresh.postsTo(kVornUrl).size(), c.vornPosts);
        EXPECT_EQ(
            log.countStartingWith(ILogger::Debug, "[Telemetry] Retrying sending Http request. Attempt: ("),
            c.retryLines);
    }
}

// The debug flag of "dbug.only.evnt" stands only in the "vorn" section, yet both services post the
// event: one flagged entry is enough.
TEST_F(DispatcherTest, SendSwitchedOffLeavesOnlyDebugAllowedEvents) {
    config.set("app.sendTelemetry", false, settings::ConfigScope::Application);
    start();
    dispatcher.send(makeEvent("erro.diag.chck", {}));
    EXPECT_TRUE(transport.posts().empty());
    dispatcher.send(makeEvent("dbug.only.evnt", {}));
    ASSERT_EQ(transport.posts().size(), 2u);
    // The sequence counted the event that was not sent.
    EXPECT_EQ(
        nlohmann::json::parse(transport.postsTo(kSkellUrl)[0].body)["contexts"][0]["events"][0]["core"]["s"],
        2);
}

// A service without an address is off from the start: one INFO line says so, and its events are
// neither posted nor logged one by one.
TEST_F(DispatcherTest, AServiceWithoutAnAddressIsOffAndSaysSoOnce) {
    struct Case {
        bool skell;
        bool vorn;
    };
    const std::string skellOff =
        "[Telemetry] No SKELL address (telemetry.skell.url): its events are not sent";
    const std::string vornOff = "[Telemetry] No Vorn address (telemetry.vorn.url): its events are not sent";
    // Covers either address missing and both missing; the case with both present is what the other
    // tests use.
    for (const Case c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(std::to_string(c.skell) + std::to_string(c.vorn));
        config.set("telemetry.skell.url", c.skell ? kSkellUrl : "", settings::ConfigScope::Application);
        config.set("telemetry.vorn.url", c.vorn ? kVornUrl : "", settings::ConfigScope::Application);
        RecordingTransport fresh;
        vyx::test::RecordingLogger log;
        log.setLevel(ILogger::Debug);
        TelemetryDispatcher d;
        d.init(fresh.transport());
        d.loadEventRegistry(kRegistry);
        // Three events are sent so that a notice written per event would show as 3 lines instead
        // of 1.
        for (int i = 0; i < 3; ++i) {
            d.send(makeEvent("crit.both.evnt", {}));
        }
        EXPECT_EQ(fresh.postsTo(kSkellUrl).size(), c.skell ? 3u : 0u);
        EXPECT_EQ(fresh.postsTo(kVornUrl).size(), c.vorn ? 3u : 0u);
        EXPECT_EQ(fresh.posts().size(), (c.skell ? 3u : 0u) + (c.vorn ? 3u : 0u));
        EXPECT_EQ(log.countStartingWith(ILogger::Info, skellOff), c.skell ? 0u : 1u);
        EXPECT_EQ(log.countStartingWith(ILogger::Info, vornOff), c.vorn ? 0u : 1u);
        // An empty prefix matches any text, so this demands that there was no warning at all.
        EXPECT_EQ(log.countStartingWith(ILogger::Warn, ""), 0u);
    }
}

// One event for each way out: the log section only, no entry at all, two entries in one section,
// and a name that the second service cannot split into three words.
TEST_F(DispatcherTest, RoutesLogsAndUnknownEvents) {
    start();
    dispatcher.send(makeEvent("logs.only.evnt", {}));
    dispatcher.send(makeEvent("unknown.event.name", {}));
    dispatcher.send(makeEvent("twice.in.vorn", {}));
    dispatcher.send(makeEvent("connect.install", {}));
    EXPECT_EQ(logger.count("Sending Telemetry event logs.only.evnt"), 1u);
    EXPECT_EQ(logger.count("Telemetry event not found: unknown.event.name"), 1u);
    // Both posts come from "twice.in.vorn", one per entry; "connect.install" has two words and
    // adds none.
    EXPECT_EQ(transport.postsTo(kVornUrl).size(), 2u);
    EXPECT_EQ(logger.count("Malformed event taxonomy connect.install"), 1u);
    EXPECT_EQ(logger.count("Sending VORN Telemetry event twice.in.vorn"), 2u);
}

TEST_F(DispatcherTest, OptOutSendsNothingButKeepsTheLocalEventLog) {
    config.set("telemetry.optOut", true, settings::ConfigScope::Application);
    config.set("telemetry.logTelemetry", true, settings::ConfigScope::Application);
    start();
    ASSERT_TRUE(dispatcher.eventLogOpen());
    // Marked authenticated by the caller, so that the first log line shows a "1" there.
    TelemetryEvent critical = makeEvent("crit.both.evnt", {{"k", "v"}});
    critical.authenticated = true;
    dispatcher.send(critical);
    dispatcher.send(makeEvent("erro.diag.chck", {}, R"({"p":1})"));
    // This event would normally wait for a session; under opt-out it is not held back either, as
    // the pending count of 0 shows.
    dispatcher.send(makeEvent("auth.need.sess", {}));
    // Closing comes before reading, so that the file on disk is complete.
    dispatcher.close();
    EXPECT_TRUE(transport.posts().empty());
    EXPECT_EQ(dispatcher.pendingCount(), 0u);

    std::ifstream in(eventLogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4u) << "a line break first, then one line per event";
    EXPECT_EQ(lines[0], "");
    // "criticality" is "0" although the registry marks the event critical: the line shows the flag
    // that the caller set. The members are in name order, and the time is masked because it is not
    // compared.
    EXPECT_EQ(withoutTimestamp(lines[1]),
              R"({"authenticated":"1","criticality":"0","kvp":{"k":"v","ts_event":")" + std::string(kTs) +
                  R"("},"taxonomy":"crit.both.evnt","timestamp":"T"})");
    // The payload is stored as text inside the line, so its own quotes appear escaped.
    EXPECT_NE(lines[2].find(R"("payload":"{\"p\":1}")"), std::string::npos) << lines[2];
}

// Attribute names decide what is replaced: the values of "access_token" and "Cookie" give way to
// the placeholder, while "c" passes. All three outputs are switched on and checked: the posted
// bodies, the program log and the local event file.
TEST_F(DispatcherTest, SecretsNeverReachABodyOrALogLine) {
    config.set("telemetry.skell.log", true, settings::ConfigScope::Application);
    config.set("telemetry.vorn.log", true, settings::ConfigScope::Application);
    config.set("telemetry.logTelemetry", true, settings::ConfigScope::Application);
    start();
    dispatcher.send(makeEvent(
        "erro.diag.chck", {{"access_token", "tok-SECRET-1"}, {"Cookie", "c-SECRET-2"}, {"c", "visible"}}));
    dispatcher.close();
    ASSERT_EQ(transport.posts().size(), 2u);
    for (const auto& post : transport.posts()) {
        EXPECT_EQ(post.body.find("SECRET"), std::string::npos) << post.body;
        EXPECT_NE(post.body.find("visible"), std::string::npos);
        EXPECT_NE(post.body.find(TelemetryDispatcher::kRedacted), std::string::npos);
    }
    EXPECT_FALSE(logger.contains("SECRET"));
    // Shows that body logging was really on; without it the check above would pass simply because
    // nothing was logged.
    EXPECT_TRUE(logger.contains("[SKELL]: "));
    std::ifstream in(eventLogPath());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(TelemetryDispatcher::kRedacted), std::string::npos);
    EXPECT_EQ(text.str().find("SECRET"), std::string::npos);
}

TEST(EventRegistry, ReadsEntriesAndRefusesMalformedRegistries) {
    struct Case {
        const char* text;
        RegistryError error;
        size_t entries;
    };
    // Unknown sections such as "other" are ignored, and list items without a taxonomy are skipped.
    // A taxonomy, flag or config of the wrong kind refuses the whole text instead. Deep nesting
    // counts as TooLarge, even in a short text.
    const Case cases[] = {
        {R"({})", RegistryError::None, 0},
        {R"({"skell":[{"taxonomy":"a.b.c","config":{"x":"int","y":"bool","z":"float"}}],"other":1})",
         RegistryError::None, 1},
        {R"({"vorn":[1,"x",{"taxonomy":"a.b.c"},{"no":"taxonomy"}],"log":{"k":{"taxonomy":"d.e.f"}}})",
         RegistryError::None, 2},
        {"", RegistryError::NotJson, 0},
        {"{", RegistryError::NotJson, 0},
        {"[1]", RegistryError::NotAnObject, 0},
        {R"({"skell":"x"})", RegistryError::BadSection, 0},
        {R"({"skell":[{"taxonomy":5}]})", RegistryError::BadTaxonomy, 0},
        {R"({"skell":[{"taxonomy":""}]})", RegistryError::BadTaxonomy, 0},
        {R"({"skell":[{"taxonomy":"a","isCritical":"yes"}]})", RegistryError::BadFlag, 0},
        {R"({"skell":[{"taxonomy":"a","config":[]}]})", RegistryError::BadConfig, 0},
        {R"({"skell":[{"taxonomy":"a","config":{"x":1}}]})", RegistryError::BadTypeName, 0},
        {R"({"skell":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]})", RegistryError::TooLarge, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedRegistry parsed;
        EXPECT_EQ(parseEventRegistry(c.text, parsed), c.error);
        // The number of entries is compared only after success; what a refused text leaves in
        // `parsed` is not part of the contract tested here.
        if (c.error == RegistryError::None) {
            EXPECT_EQ(parsed.entries.size(), c.entries);
        }
    }
    ParsedRegistry parsed;
    ASSERT_EQ(parseEventRegistry(cases[1].text, parsed), RegistryError::None);
    // The unknown type name "float" is no error but falls back to String, whereas a type that is
    // not a string, as in {"x":1}, gives BadTypeName.
    EXPECT_EQ(parsed.entries[0].config,
              (AttributeTypes{
                  {"x", AttributeType::Int}, {"y", AttributeType::Bool}, {"z", AttributeType::String}}));

    std::string big = R"({"log":[)";
    // The bound is inclusive, so the list gets one entry more than allowed; the first entry goes
    // without the leading comma.
    for (size_t i = 0; i <= kMaxRegistryEntries; ++i) {
        big += std::string(i == 0 ? "" : ",") + R"({"taxonomy":"a"})";
    }
    big += "]}";
    EXPECT_EQ(parseEventRegistry(big, parsed), RegistryError::TooLarge);
}

// One bad entry voids the whole registry: "erro.diag.chck" at index 0 is well formed, yet it is
// not sent. The index in the message counts from zero, so skell[1] is the second entry.
TEST_F(DispatcherTest, AMalformedRegistryIsReportedAndNothingIsSent) {
    start(R"({"skell":[{"taxonomy":"erro.diag.chck"},{"taxonomy":"x","isCritical":1}]})");
    EXPECT_EQ(dispatcher.registryError(), RegistryError::BadFlag);
    EXPECT_EQ(
        logger.countStartingWith(
            ILogger::Error, "Telemetry event registry is malformed (a flag is not a boolean at skell[1])"),
        1u);
    dispatcher.send(makeEvent("erro.diag.chck", {}));
    EXPECT_TRUE(transport.posts().empty());
}

// Parses the registry from the source tree, so an edit that breaks its form or drops one of the
// listed events fails here.
TEST(BuiltInRegistry, ListsTheEventsOfThePrograms) {
    std::ifstream in(std::string(VEY_TEST_SOURCE_DIR) + "/resources/common/config/telemetry.json");
    std::stringstream text;
    text << in.rdbuf();
    ParsedRegistry parsed;
    ASSERT_EQ(parseEventRegistry(text.str(), parsed), RegistryError::None);
    std::set<std::string> names;
    for (const auto& entry : parsed.entries) {
        names.insert(entry.taxonomy);
        // An entry that needs a session would be held back until one is set.
        EXPECT_FALSE(entry.isAuthenticated) << entry.taxonomy << ": no program sets a session id";
    }
    for (const char* name :
         {"erro.diag.chck", "erro.l10n.miss", "load.new.cfg", "diags.logs.erro", "erro.crit.cras",
          "hwin.wfrm.load", "hwin.wfrm.redy", "hwin.wfrm.fail", "hwin.qfrm.redy", "__trace",
          "connect.accountLink", "connect.install", "connect.launch", "connect.openDesktop",
          "connect.getStatus", "connect.monitorStatus", "connect.echo", "connect.hangUp",
          "connect.getOfferMap"}) {
        // The set merges an event listed in several sections, so 1 means present and 0 means
        // missing.
        EXPECT_EQ(names.count(name), 1u) << name;
    }
}

// The manager, the real dispatcher and the facade together: held-back events and their release.
class HoldBackTest : public DispatcherTest {
protected:
    // The base class goes first, because the new dispatcher needs its settings and clock. The
    // manager takes ownership of the dispatcher, and `real` only watches it. The listener is added
    // before start(), so that no checkpoint is missed.
    void SetUp() override {
        DispatcherTest::SetUp();
        auto owned = std::make_unique<TelemetryDispatcher>();
        real = owned.get();
        manager = std::make_unique<TelemetryManager>(std::move(owned));
        // Released events go back through this facade pointer, so it must be set before a session
        // id arrives.
        foundation::gTelemetry = manager.get();
        manager->addCheckpointListener([this](const char* name, const TelemetryEvent& event) {
            Vey::Thread::LockGuard lock(mutex);
            checkpoints.emplace_back(name, event.attributes.getString("context", ""));
        });
        manager->start(kRegistry, transport.transport());
    }
    // The manager stops before it is destroyed, and the base class clears settings and clock only
    // after that. `real` is invalid from reset() on.
    void TearDown() override {
        manager->stop();
        manager.reset();
        foundation::gTelemetry = nullptr;
        DispatcherTest::TearDown();
    }
    // Returns a copy made under the lock, so callers can go through the list while new checkpoints
    // arrive.
    std::vector<std::pair<std::string, std::string>> seen() {
        Vey::Thread::LockGuard lock(mutex);
        return checkpoints;
    }
    bool sawCheckpoint(const std::string& name, const std::string& context) {
        for (const auto& c : seen()) {
            if (c.first == name && c.second == context) {
                return true;
            }
        }
        return false;
    }

    TelemetryDispatcher* real = nullptr;
    std::unique_ptr<TelemetryManager> manager;
    Vey::Thread::StdMutex mutex;
    std::vector<std::pair<std::string, std::string>> checkpoints VEY_GUARDED_BY(mutex);
};

TEST_F(HoldBackTest, EventsNeedingASessionWaitForItAndAreReleasedOnce) {
    manager->send(makeEvent("auth.need.sess", {{"n", "1"}}));
    manager->send(makeEvent("erro.diag.chck", {}));
    // One event waits, and the other has been posted to both services, hence 1 pending and 2
    // posts.
    ASSERT_TRUE(
        vyx::test::waitUntil([&] { return real->pendingCount() == 1 && transport.posts().size() == 2; }));
    // An empty id does not count as a session, so the event stays held back.
    manager->setSessionId("");
    EXPECT_EQ(real->pendingCount(), 1u);
    manager->setSessionId("sess-9");
    // The first service has one post from "erro.diag.chck"; the released event makes it two and is
    // therefore at index 1 below.
    ASSERT_TRUE(vyx::test::waitUntil([&] { return transport.postsTo(kSkellUrl).size() == 2; }));
    EXPECT_EQ(real->pendingCount(), 0u);
    const auto body = nlohmann::json::parse(transport.postsTo(kSkellUrl)[1].body);
    EXPECT_EQ(body["sid"], "sess-9");
    EXPECT_EQ(body["contexts"][0]["events"][0]["core"]["en"], "auth.need.sess");
    // The event went back through the facade, which stamped it anew.
    EXPECT_NE(body["contexts"][0]["events"][0]["core"]["ts_event"], kTs);
    ASSERT_TRUE(vyx::test::waitUntil([&] { return sawCheckpoint("SessionId", "sess-9"); }));
}

TEST_F(HoldBackTest, TheHeldBackQueueIsBoundedAndCountsWhatItDrops) {
    const size_t extra = 5;
    // Sends five events more than the queue holds, numbered from 0 in "n" so that the survivors
    // can be told apart.
    for (size_t i = 0; i < TelemetryDispatcher::kMaxPendingEvents + extra; ++i) {
        manager->send(makeEvent("auth.need.sess", {{"n", std::to_string(i)}}));
    }
    ASSERT_TRUE(vyx::test::waitUntil([&] { return real->droppedPendingCount() == extra; }));
    EXPECT_EQ(real->pendingCount(), TelemetryDispatcher::kMaxPendingEvents);
    // Five events are dropped but only one warning is written.
    EXPECT_EQ(logger.countStartingWith(ILogger::Warn,
                                       "[Telemetry] 1000 events wait for a session; dropping the oldest"),
              1u);
    // The first drop is reported at once with the count 1; the total of 5 follows only after the
    // session id has released the queue.
    ASSERT_TRUE(vyx::test::waitUntil([&] { return sawCheckpoint("telemetry_events_dropped", "1"); }));

    manager->setSessionId("sess-1");
    // The whole queue is posted here, so the wait gets a limit of 60000.
    ASSERT_TRUE(vyx::test::waitUntil(
        [&] { return transport.postsTo(kSkellUrl).size() == TelemetryDispatcher::kMaxPendingEvents; },
        60000));
    ASSERT_TRUE(vyx::test::waitUntil([&] { return sawCheckpoint("telemetry_events_dropped", "5"); }));
    // The oldest went: the first released event is the sixth sent.
    EXPECT_EQ(nlohmann::json::parse(transport.postsTo(kSkellUrl)[0].body)["contexts"][0]["events"][0]["n"],
              "5");
}

} // namespace

namespace {

// Numbers are cut towards zero, and hexadecimal is accepted: "0x10" gives 16. Int values beyond 32
// bits stop at the limits, so 2147483648 becomes 2147483647. Text that is no finite number, such
// as "1e400", "nan" or an empty string, stays text. Bool does not convert at all, and broken JSON
// is kept as a string.
TEST(AttributeConverters, TypeNamesAndConversionsOfAttributeTexts) {
    EXPECT_EQ(foundation::attributeTypeFromName("int"), AttributeType::Int);
    EXPECT_EQ(foundation::attributeTypeFromName("double"), AttributeType::Double);
    EXPECT_EQ(foundation::attributeTypeFromName("bool"), AttributeType::Bool);
    EXPECT_EQ(foundation::attributeTypeFromName("json"), AttributeType::Json);
    EXPECT_EQ(foundation::attributeTypeFromName("string"), AttributeType::String);
    // Type names are case-sensitive, and an unknown one means String.
    EXPECT_EQ(foundation::attributeTypeFromName("Int"), AttributeType::String);
    EXPECT_EQ(foundation::attributeTypeNames().size(), 5u);

    struct Case {
        AttributeType type;
        const char* text;
        const char* json; // the converted value, dumped
    };
    const Case cases[] = {
        {AttributeType::Int, "12.9", "12"},
        {AttributeType::Int, "-3.7", "-3"},
        {AttributeType::Int, "0x10", "16"},
        {AttributeType::Int, "2147483648", "2147483647"},
        {AttributeType::Int, "-1e12", "-2147483648"},
        {AttributeType::Int, "1e400", "\"1e400\""},
        {AttributeType::Int, "nan", "\"nan\""},
        {AttributeType::Int, "", "\"\""},
        {AttributeType::Double, "42", "42.0"},
        {AttributeType::Double, "0.1", "0.1"},
        {AttributeType::Double, "inf", "\"inf\""},
        {AttributeType::Double, "4a2", "\"4a2\""},
        {AttributeType::Bool, "true", "\"true\""},
        {AttributeType::Json, "[1,{\"a\":null}]", "[1,{\"a\":null}]"},
        {AttributeType::Json, "{", "\"{\""},
        {AttributeType::String, "7", "\"7\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(foundation::convertAttribute(c.type, c.text).dump(), c.json)
            << static_cast<int>(c.type) << " " << c.text;
    }
    // A text with a NUL inside is not all number.
    EXPECT_EQ(foundation::convertAttribute(AttributeType::Int, std::string("12\0"
                                                                           "3",
                                                                           4))
                  .dump(),
              "\"12\\u00003\"");
}

} // namespace

namespace {

// Without a worker the count is exact: the limit plus 5 sends leave a full queue and 5 drops. The
// warning appears once, not once per dropped event.
TEST(TelemetryManagerQueue, EventsWaitingForTheWorkerAreBounded) {
    vyx::test::RecordingLogger logger;
    TelemetryManager manager; // never started: nothing drains the queue
    const TelemetryEvent event("erro.diag.chck");
    for (size_t i = 0; i < TelemetryManager::kMaxQueuedEvents + 5; ++i) {
        manager.send(event);
    }
    EXPECT_EQ(manager.droppedEvents(), 5u);
    EXPECT_EQ(logger.countStartingWith(ILogger::Warn,
                                       "[Telemetry] 20000 events wait to be sent; dropping the oldest"),
              1u);
}

} // namespace
