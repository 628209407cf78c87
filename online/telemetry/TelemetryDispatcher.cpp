/*
 * Routes telemetry events to the Vorn and Skell senders or to the debug log, as a registry loaded
 * at run time directs for each event name. Initialising builds the senders and their context;
 * before that, setters and events have no effect. An event has its secret attributes redacted, is
 * written to the optional event log, is looked up, and is then sent or held until a session id
 * arrives. One mutex guards this state. Checkpoints and released events are collected under it and
 * passed to the telemetry facade after it is unlocked.
 */
#include "online/telemetry/TelemetryDispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/clock/DefaultClock.h"
#include "foundation/clock/TimeUtils.h"
#include "foundation/crypto/Crypto.h"
#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/system/SystemUtils.h"
#include "foundation/util/OwnFiles.h"
#include "online/telemetry/MachineHashSource.h"
#include "online/telemetry/TelemetrySenders.h"
#include "shell/app/VersionInfo.h"
#include "shell/config/ConfigSystem.h"
#include "shell/l10n/LocalizationSystem.h"

namespace vyx::services {

namespace {

using foundation::TelemetryEvent;
using settings::ConfigScope;
using settings::ConfigSystem;

constexpr const char* kEventLogName = "telemetryEventData.txt";
constexpr const char* kDroppedCheckpoint = "telemetry_events_dropped";
// A place can contain a key from the registry text, which may be very long, so the log line takes
// only this many characters of it.
constexpr size_t kMaxLoggedErrorPlace = 64;

// These defaults apply when there is no config system: the user isn't opted out and sending is on,
// but both addresses are empty, so nothing reaches the transport.
struct Settings {
    bool optOut = false;
    bool logLocalTime = false;
    bool logTelemetry = false;
    bool vornLog = false;
    bool skellLog = false;
    bool sendTelemetry = true;
    std::string vornUrl;
    std::string skellUrl;
    std::string environment;
    std::string correlationId;
    std::string abbreviation;
    std::string language = "en";
};

// Takes a snapshot that only init reads. A later config change has no effect on a running
// dispatcher until it is initialised again.
Settings readSettings() {
    Settings s;
    ConfigSystem* config = settings::gConfigSystem;
    if (config == nullptr) {
        return s;
    }
    s.optOut = config->getBool("telemetry.optOut", false);
    s.logLocalTime = config->getBool("app.logLocalTime", false);
    s.logTelemetry = config->getBool("telemetry.logTelemetry", false);
    s.vornLog = config->getBool("telemetry.vorn.log", false);
    s.skellLog = config->getBool("telemetry.skell.log", false);
    s.sendTelemetry = config->getBool("app.sendTelemetry", true);
    s.vornUrl = config->get("telemetry.vorn.url");
    s.skellUrl = config->get("telemetry.skell.url");
    s.environment = config->get("app.environment");
    s.correlationId = config->get("telemetry.correlationId");
    s.abbreviation = config->get("app.applicationAbbreviation");
    s.language = config->get("location.language", "en");
    return s;
}

std::string cultureOf(const std::string& language) {
    if (apps::gLocalizationSystem != nullptr) {
        return apps::gLocalizationSystem->getCultureFromISO639(language);
    }
    // Without the global localization system, a temporary one is filled from the ISO 639 table
    // just for this lookup.
    localization::LocalizationSystem table;
    table.init("en-US", localization::iso639CultureTable());
    return table.getCultureFromISO639(language);
}

// Compares exact lower-case text, so callers must lower it first. Note the order, status before
// level, the reverse of setSubscriptionLevel. The pair "active" and "premium" gives "premier"; any
// pair not listed, such as "unknown" and "unknown", gives "non-subscriber".
std::string subscriptionName(const std::string& status, const std::string& level) {
    if (status == "active" && level == "premium") {
        return "premier";
    }
    if (status == "active" && level == "standard") {
        return "basic";
    }
    return "non-subscriber";
}

std::string bit(bool flag) {
    return flag ? "1" : "0";
}

} // namespace

namespace {

// The optional event log: appended to, never through a link and never a FIFO.
class EventLogFile {
public:
    // The object owns its descriptor, and -1 means that none is open.
    ~EventLogFile() { close(); }
    bool open(const std::string& path) {
        // An earlier file is closed first, so a failed open leaves the log closed rather than
        // still writing to the old file.
        close();
        mFd = foundation::openRegularFileForAppend(path, 0644);
        return mFd >= 0;
    }
    bool is_open() const { return mFd >= 0; }
    void close() {
        if (mFd >= 0) {
            ::close(mFd);
            // Resetting the number keeps a second close, such as the destructor's, from closing a
            // descriptor that the system has since given to something else.
            mFd = -1;
        }
    }
    // Repeats until all the text is written, since one call may take only part: if 60 of 100 bytes
    // go out, the next round starts at byte 60. A signal causes a retry. Any other error, or a
    // write of zero bytes, drops the rest without telling the caller. Does nothing while the log
    // is closed.
    void write(std::string_view text) {
        while (mFd >= 0 && !text.empty()) {
            const ssize_t n = ::write(mFd, text.data(), text.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            text.remove_prefix(static_cast<size_t>(n));
        }
    }

private:
    int mFd = -1;
};

} // namespace

// The state behind the dispatcher. Its methods take no lock: the public methods hold the mutex
// around them, and init runs before the object is shared. Both senders exist once init has built
// them, so the setters use them without a null test.
struct TelemetryDispatcher::Impl {
    // What the registry says about one taxonomy, merged from all entries that carry it, whatever
    // their section.
    struct Entry {
        bool isCritical = false;
        bool isAuthenticated = false;
        bool isDebugAllowed = false;
        // One route for each registry entry, in registration order. Duplicates are kept, so two
        // entries in the same section mean two sends.
        std::vector<RegistrySection> routes;
    };

    EventLogFile eventLog;
    bool enabled = true;
    // Empty means no session; events that need authentication are then held in `pending`.
    std::string sessionId;
    // Oldest first, at most kMaxPendingEvents, and already redacted by send.
    std::deque<TelemetryEvent> pending;
    bool logLocalTime = false;
    std::unique_ptr<VornTelemetrySender> vorn;
    std::unique_ptr<SkellTelemetrySender> skell;
    std::unordered_map<std::string, Entry> registry;
    // Keyed by section and taxonomy, as in "skell.login", because the same event may have
    // different types in each section.
    std::unordered_map<std::string, AttributeTypes> attributeTypes;
    TelemetryTransport transport;
    RegistryError registryError = RegistryError::None;
    // Held-back events dropped for room: in the current burst and in all.
    uint64_t burstDropped = 0;
    // Unlike the burst count, this one isn't reset when a session id arrives.
    uint64_t totalDropped = 0;

    void init(TelemetryTransport givenTransport);
    void loadEventRegistry(const std::string& text);
    // Checkpoints to raise and events to hand back once the lock is released.
    struct Deferred {
        std::vector<TelemetryEvent> checkpoints;
        std::vector<TelemetryEvent> resend;
    };
    // Does the work under the lock. Whatever must go back to the facade is put into `deferred` for
    // the public method to deliver.
    void send(TelemetryEvent event, Deferred& deferred);
    bool sendVornEvent(const TelemetryEvent& event);
    bool sendSkellEvent(const TelemetryEvent& event);
    void writeEventLog(const TelemetryEvent& event);
    void holdBack(TelemetryEvent event, Deferred& deferred);
    void endDropBurst(Deferred& deferred);

    void setCorrelationId(const std::string& id);
    void setSessionId(const std::string& id, Deferred& deferred);
    void setUserId(const std::string& id);
    void setSubscriptionLevel(const std::string& level, const std::string& status);
    void setLocale(const std::string& culture);
    void setMachineHash(const std::string& hash) {
        vorn->setContextAttributes({{VornTelemetrySender::MachineHash, hash}});
    }
};

namespace {

// Raised outside the dispatcher's lock: the facade only queues.
void deliver(TelemetryDispatcher::Impl::Deferred& deferred) {
    foundation::ITelemetry* telemetry = foundation::gTelemetry;
    // With no facade there is nobody to take either list, so both are discarded.
    if (telemetry == nullptr) {
        return;
    }
    // Checkpoints go first, so the session id and the drop count precede the events that were
    // waiting for them.
    for (const TelemetryEvent& checkpoint : deferred.checkpoints) {
        telemetry->sendCheckpoint(checkpoint);
    }
    for (const TelemetryEvent& event : deferred.resend) {
        telemetry->send(event);
    }
}

TelemetryEvent checkpoint(const std::string& name, const std::string& context) {
    TelemetryEvent event("__trace");
    event.attributes.set("checkpoint", name);
    event.attributes.set("context", context);
    return event;
}

// Builds the function through which a sender ships one request. It owns copies of the address and
// the transport but keeps only the pointer to the tag, which must therefore outlive it; a string
// literal does. True means there is nothing left to do for this request.
TelemetrySendFunction logWriter(const char* tag, std::string url, bool logBodies,
                                TelemetryTransport transport) {
    return [tag, url = std::move(url), logBodies, transport = std::move(transport)](TelemetryHeaders headers,
                                                                                    std::string body) {
        // Logged before the address test, so bodies can be inspected even for a service that is
        // switched off.
        if (logBodies) {
            VYX_LOG_DEBUG("[{}]: {}", tag, body);
        }
        if (url.empty()) {
            return true; // a service without an address is off: nothing to send, nothing to retry
        }
        // A missing transport also counts as success, for the same reason as a missing address.
        return transport ? transport(url, std::move(headers), std::move(body)) : true;
    };
}

} // namespace

// The order matters: the senders are built before the setters that write context into them.
// Everything set from here on is a starting value that the public setters can replace.
void TelemetryDispatcher::Impl::init(TelemetryTransport givenTransport) {
    transport = std::move(givenTransport);
    const Settings s = readSettings();
    enabled = !s.optOut;
    logLocalTime = s.logLocalTime;
    if (s.logTelemetry) {
        const std::string path =
            foundation::getProductDataPath(foundation::kFolderLocalAppData, nullptr, kEventLogName, true);
        if (!path.empty()) {
            if (eventLog.open(path)) {
                // The file is appended to, so an empty line separates this run from the previous
                // one.
                eventLog.write("\n");
            }
        }
    }
    if (s.vornUrl.empty()) {
        VYX_LOG_INFO("[Telemetry] No Vorn address (telemetry.vorn.url): its events are not sent");
    }
    if (s.skellUrl.empty()) {
        VYX_LOG_INFO("[Telemetry] No SKELL address (telemetry.skell.url): its events are not sent");
    }
    // Both senders are built even without an address. The function they are given then accepts and
    // drops each request, and no other code needs a special case.
    vorn = std::make_unique<VornTelemetrySender>(logWriter("Vorn", s.vornUrl, s.vornLog, transport), 1,
                                                 s.sendTelemetry);
    skell = std::make_unique<SkellTelemetrySender>(logWriter("SKELL", s.skellUrl, s.skellLog, transport),
                                                   s.sendTelemetry);

    // A configured id wins. Otherwise a new one is created and written back under the same key
    // that readSettings reads.
    std::string correlationId = s.correlationId;
    if (correlationId.empty()) {
        correlationId = foundation::createUuidString();
        if (settings::gConfigSystem != nullptr) {
            settings::gConfigSystem->set("telemetry.correlationId", correlationId, ConfigScope::Application);
        }
    }
    setCorrelationId(correlationId);

    const apps::VersionInfo version = apps::getVersionInfo();
    // Either pointer may be null, and a std::string must not be built from a null pointer.
    const std::string fullVersion = version.fullVersion != nullptr ? version.fullVersion : "";
    const std::string versionText = version.version != nullptr ? version.version : "";
    setLocale(cultureOf(s.language));
    setMachineHash(currentMachineHash());
    // A placeholder until the real level is known: Vorn gets "unknown" for both values, Skell gets
    // "non-subscriber".
    setSubscriptionLevel("unknown", "unknown");
    vorn->setContextAttributes({{VornTelemetrySender::App, s.abbreviation},
                                {VornTelemetrySender::Build, "opt"},
                                {VornTelemetrySender::FullVersion, fullVersion},
                                {VornTelemetrySender::ClientVersion, versionText},
                                {VornTelemetrySender::Environment, s.environment},
                                {VornTelemetrySender::ClientPlatform, "pc"},
                                {VornTelemetrySender::UserHash, "unknown"}});
    skell->setContextAttributes({{SkellTelemetrySender::EntityType, "player"},
                                 {SkellTelemetrySender::EventTarget, "client_desktop"},
                                 {SkellTelemetrySender::Platform, "pc"},
                                 {SkellTelemetrySender::Release, "prod"},
                                 {SkellTelemetrySender::TaxonomyVersion, "2.0"},
                                 {SkellTelemetrySender::TenantId, "quarro_europa"},
                                 {SkellTelemetrySender::TenantType, "service"},
                                 {SkellTelemetrySender::Version, fullVersion}});
}

// Replaces the whole registry. The old one is cleared before anything can fail, so empty or
// malformed text leaves no entries and events stop being sent. Empty text isn't recorded as an
// error. Events already held in `pending` stay there.
void TelemetryDispatcher::Impl::loadEventRegistry(const std::string& text) {
    registry.clear();
    attributeTypes.clear();
    registryError = RegistryError::None;
    if (text.empty()) {
        VYX_LOG_WARN("Telemetry event registry is empty; no telemetry event is sent");
        return;
    }
    ParsedRegistry parsed;
    registryError = parseEventRegistry(text, parsed);
    if (registryError != RegistryError::None) {
        // Half a registry would send some events and silently lose others: use none of it.
        std::string place = parsed.errorAt.substr(0, kMaxLoggedErrorPlace);
        VYX_LOG_ERROR("Telemetry event registry is malformed ({}{}{}); no telemetry event is sent",
                      registryErrorText(registryError), place.empty() ? "" : " at ", place);
        return;
    }
    // Entries with the same taxonomy share one record, and a flag set by any of them holds for all
    // routes. If "login" is plain under "vorn" but authenticated under "skell", its Vorn copy
    // waits for a session too.
    for (RegistryEntryText& read : parsed.entries) {
        Entry& entry = registry[read.taxonomy];
        entry.isCritical = entry.isCritical || read.isCritical;
        entry.isAuthenticated = entry.isAuthenticated || read.isAuthenticated;
        entry.isDebugAllowed = entry.isDebugAllowed || read.isDebugAllowed;
        entry.routes.push_back(read.section);
        if (read.hasConfig) {
            AttributeTypes& types =
                attributeTypes[std::string(registrySectionName(read.section)) + "." + read.taxonomy];
            // For repeated entries in one section the later type wins by attribute name, and names
            // it doesn't mention keep their earlier type.
            for (auto& [name, type] : read.config) {
                types[name] = type;
            }
        }
    }
}

// Writes one JSON object per line. The event must already be redacted. The flags are the event's
// own, since send merges in the registry's flags only later.
void TelemetryDispatcher::Impl::writeEventLog(const TelemetryEvent& event) {
    nlohmann::json line = nlohmann::json::object();
    line["authenticated"] = bit(event.authenticated);
    line["criticality"] = bit(event.critical);
    nlohmann::json kvp = nlohmann::json::object();
    for (const auto& [name, value] : event.attributes) {
        kvp[name] = value;
    }
    line["kvp"] = std::move(kvp);
    if (!event.payload.empty()) {
        line["payload"] = event.payload;
    }
    line["taxonomy"] = event.name;
    line["timestamp"] =
        foundation::toIso8601Utc(DefaultClock::instance().nowSeconds(), logLocalTime, "%Y-%m-%d %T");
    eventLog.write(compactJson(line) + "\n");
}

// Reports the size of the burst and lets the next drop start a new one. After five drops the
// checkpoints read "1", raised at the first drop, and then "5", raised here.
void TelemetryDispatcher::Impl::endDropBurst(Deferred& deferred) {
    if (burstDropped > 0) {
        deferred.checkpoints.push_back(checkpoint(kDroppedCheckpoint, std::to_string(burstDropped)));
        burstDropped = 0;
    }
}

// Makes room before adding, so the queue never exceeds its limit, and gives up the oldest event in
// favour of the newest.
void TelemetryDispatcher::Impl::holdBack(TelemetryEvent event, Deferred& deferred) {
    if (pending.size() >= kMaxPendingEvents) {
        // Without a session id the queue would grow for the life of the process.
        pending.pop_front();
        ++totalDropped;
        // Only the step from 0 to 1 warns and raises a checkpoint. Doing so for each drop would
        // add a new event for every one lost.
        if (burstDropped++ == 0) {
            VYX_LOG_WARN("[Telemetry] {} events wait for a session; dropping the oldest", kMaxPendingEvents);
            deferred.checkpoints.push_back(checkpoint(kDroppedCheckpoint, "1"));
        }
    }
    pending.push_back(std::move(event));
}

// The order of the steps is the policy: redact, write the local log, look up, check the opt-out,
// hold back, send. Redaction must stay first, because everything after it may store or pass on the
// attributes.
void TelemetryDispatcher::Impl::send(TelemetryEvent event, Deferred& deferred) {
    // Names are collected first and changed afterwards, so the attributes aren't modified while
    // they are being walked.
    std::vector<std::string> secrets;
    for (const auto& [name, value] : event.attributes) {
        if (isSecretAttributeName(name)) {
            secrets.push_back(name);
        }
    }
    for (const std::string& name : secrets) {
        event.attributes.set(name, kRedacted);
    }
    // Stands before the lookup and the opt-out test, so the local file also records events that
    // are unknown, held back or not allowed to leave.
    if (eventLog.is_open()) {
        writeEventLog(event);
    }
    // The registry is empty after a parse error anyway; leaving here avoids a "not found" line for
    // each event.
    if (registryError != RegistryError::None) {
        return;
    }
    const auto found = registry.find(event.name);
    if (found == registry.end()) {
        VYX_LOG_DEBUG("Telemetry event not found: %s", event.name);
        return;
    }
    const Entry& entry = found->second;
    // Opted out: nothing leaves the machine, critical or not.
    if (!enabled) {
        return;
    }
    // Placed after the opt-out test, so an opted-out user's events never fill the queue. The event
    // is moved away here and must not be used afterwards.
    if (entry.isAuthenticated && sessionId.empty()) {
        holdBack(std::move(event), deferred);
        return;
    }
    // The registry can turn these flags on but never off. Held events haven't had this step yet.
    event.critical = event.critical || entry.isCritical;
    event.debugAllowed = event.debugAllowed || entry.isDebugAllowed;
    // A route that fails is only logged; the remaining routes still get the event.
    for (const RegistrySection route : entry.routes) {
        bool handled = true;
        switch (route) {
        case RegistrySection::Vorn:
            handled = sendVornEvent(event);
            break;
        case RegistrySection::Skell:
            handled = sendSkellEvent(event);
            break;
        case RegistrySection::Log:
            handled = sendLogTelemetryEvent(event);
            break;
        }
        if (!handled) {
            VYX_LOG_DEBUG("Failed to send telemetry event: %s", event.name);
        }
    }
}

// Counts as handled as soon as the sender has been given the event, so send never logs a failure
// for this route.
bool TelemetryDispatcher::Impl::sendVornEvent(const TelemetryEvent& event) {
    VYX_LOG_DEBUG("Sending VORN Telemetry event %s", event.name);
    vorn->sendEvent(event);
    return true;
}

bool TelemetryDispatcher::Impl::sendSkellEvent(const TelemetryEvent& event) {
    VYX_LOG_DEBUG("Sending SKELL Telemetry event %s", event.name);
    // A shared empty map lets both branches below yield a reference, so no type map is copied for
    // an event without declared types.
    static const AttributeTypes kNoTypes;
    // The prefix must equal the section name and dot that loadEventRegistry puts in front of the
    // taxonomy.
    const auto found = attributeTypes.find("skell." + event.name);
    return skell->sendEvent(event, found != attributeTypes.end() ? found->second : kNoTypes);
}

void TelemetryDispatcher::Impl::setCorrelationId(const std::string& id) {
    VYX_LOG_DEBUG("Using correlationId [{}]", id);
    vorn->setContextAttributes({{VornTelemetrySender::Correlation, id}});
    skell->setContextAttribute(SkellTelemetrySender::CorrelationId, id);
}

// A non-empty id releases the held events. An empty one ends the session: the queue stays as it
// is, and later authenticated events wait again. The checkpoint is raised in both cases.
void TelemetryDispatcher::Impl::setSessionId(const std::string& id, Deferred& deferred) {
    VYX_LOG_DEBUG("Using sessionId [{}]", id);
    vorn->setContextAttributes({{VornTelemetrySender::Session, id}});
    skell->setContextAttribute(SkellTelemetrySender::SessionId, id);
    // Must be stored before the held events are delivered; otherwise the session test in send
    // would hold them back again.
    sessionId = id;
    deferred.checkpoints.push_back(checkpoint("SessionId", id));
    if (sessionId.empty()) {
        return;
    }
    // Comes before the queue is emptied, while nothing more can be dropped, so the reported count
    // is final for this wait.
    endDropBurst(deferred);
    // Taken from the front, so events leave in the order in which they arrived.
    while (!pending.empty()) {
        deferred.resend.push_back(std::move(pending.front()));
        pending.pop_front();
    }
}

// Vorn receives the SHA-256 of the id, Skell the id itself. An empty id stays empty instead of
// becoming the hash of empty text, which would look like a real user.
void TelemetryDispatcher::Impl::setUserId(const std::string& id) {
    const std::string hashed = id.empty() ? std::string() : foundation::sha256(id);
    vorn->setContextAttributes({{VornTelemetrySender::UserHash, hashed}});
    skell->setContextAttribute(SkellTelemetrySender::UserId, id);
}

// Lowers the case first because subscriptionName compares exactly. "Premium" with "Active" reaches
// Vorn as "premium" and "active", and Skell as the single name "premier".
void TelemetryDispatcher::Impl::setSubscriptionLevel(const std::string& level, const std::string& status) {
    const std::string lowLevel = foundation::toLower(level);
    const std::string lowStatus = foundation::toLower(status);
    vorn->setContextAttributes({{VornTelemetrySender::SubscriptionLevel, lowLevel},
                                {VornTelemetrySender::SubscriptionStatus, lowStatus}});
    skell->setContextAttribute(SkellTelemetrySender::Subscription, subscriptionName(lowStatus, lowLevel));
}

// Splits at the first dash: "en-US" gives Vorn the language "en" and Skell the locale "en_US". A
// culture without a dash changes nothing, so the previous values stay.
void TelemetryDispatcher::Impl::setLocale(const std::string& culture) {
    const size_t dash = culture.find('-');
    if (dash == std::string::npos) {
        return;
    }
    const std::string language = culture.substr(0, dash);
    vorn->setContextAttributes({{VornTelemetrySender::Language, language}});
    skell->setContextAttribute(SkellTelemetrySender::Locale, language + "_" + culture.substr(dash + 1));
}

TelemetryDispatcher::TelemetryDispatcher() = default;

// Defined here because destroying the state needs the full definition of Impl.
TelemetryDispatcher::~TelemetryDispatcher() = default;

// The new state is built without the lock, so config and file access don't block other threads,
// and is then swapped in as a whole. A repeated call discards the registry, the session id and the
// held events, so the registry must be loaded again afterwards.
void TelemetryDispatcher::init(TelemetryTransport transport) {
    auto impl = std::make_unique<Impl>();
    impl->init(std::move(transport));
    Vey::Thread::LockGuard lock(mMutex);
    mImpl = std::move(impl);
}

// Text given before init is dropped, not remembered.
void TelemetryDispatcher::loadEventRegistry(const std::string& registryText) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mImpl) {
        mImpl->loadEventRegistry(registryText);
    }
}

void TelemetryDispatcher::send(foundation::TelemetryEvent event) {
    // Declared outside the locked block so that it outlives the lock and can be delivered once the
    // mutex is free.
    Impl::Deferred deferred;
    {
        Vey::Thread::LockGuard lock(mMutex);
        if (!mImpl) {
            return;
        }
        mImpl->send(std::move(event), deferred);
    }
    deliver(deferred);
}

// Stops sending but keeps the state: with an empty registry no event finds a route, while the
// setters and counters go on working. Loading a registry again resumes sending, but the event log
// stays closed until the next init.
void TelemetryDispatcher::close() {
    Vey::Thread::LockGuard lock(mMutex);
    if (!mImpl) {
        return;
    }
    if (mImpl->eventLog.is_open()) {
        mImpl->eventLog.close();
    }
    mImpl->registry.clear();
    mImpl->attributeTypes.clear();
}

void TelemetryDispatcher::setCorrelationId(const std::string& id) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mImpl) {
        mImpl->setCorrelationId(id);
    }
}

void TelemetryDispatcher::setSessionId(const std::string& id) {
    Impl::Deferred deferred;
    {
        Vey::Thread::LockGuard lock(mMutex);
        if (!mImpl) {
            return;
        }
        mImpl->setSessionId(id, deferred);
    }
    deliver(deferred);
}

void TelemetryDispatcher::setUserId(const std::string& id) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mImpl) {
        mImpl->setUserId(id);
    }
}

void TelemetryDispatcher::setSubscriptionLevel(const std::string& level, const std::string& status) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mImpl) {
        mImpl->setSubscriptionLevel(level, status);
    }
}

// Goes to Vorn alone; the Skell context isn't touched.
void TelemetryDispatcher::setContextAttribute16(const std::string& value) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mImpl) {
        mImpl->vorn->setContextAttributes({{VornTelemetrySender::Attribute16, value}});
    }
}

void TelemetryDispatcher::setMachineHash(const std::string& hash) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mImpl) {
        mImpl->setMachineHash(hash);
    }
}

void TelemetryDispatcher::setOsVersion(const std::string& version) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mImpl) {
        mImpl->vorn->setContextAttributes({{VornTelemetrySender::OsVersion, version}});
    }
}

void TelemetryDispatcher::setLocale(const std::string& culture) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mImpl) {
        mImpl->setLocale(culture);
    }
}

void TelemetryDispatcher::setCountry(const std::string& country) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mImpl) {
        mImpl->vorn->setContextAttributes({{VornTelemetrySender::Country, country}});
    }
}

size_t TelemetryDispatcher::pendingCount() const {
    Vey::Thread::LockGuard lock(mMutex);
    return mImpl ? mImpl->pending.size() : 0;
}

// Counts all drops since the last init, including those of bursts already reported.
uint64_t TelemetryDispatcher::droppedPendingCount() const {
    Vey::Thread::LockGuard lock(mMutex);
    return mImpl ? mImpl->totalDropped : 0;
}

// None is also the answer before init and after empty text, so it doesn't prove that a registry is
// loaded.
RegistryError TelemetryDispatcher::registryError() const {
    Vey::Thread::LockGuard lock(mMutex);
    return mImpl ? mImpl->registryError : RegistryError::None;
}

// Returns the text by value, so the caller's copy stays valid after the lock is released and the
// context changes.
std::string TelemetryDispatcher::skellContext(int32_t id) const {
    Vey::Thread::LockGuard lock(mMutex);
    return mImpl ? mImpl->skell->contextAttribute(id) : std::string();
}

std::string TelemetryDispatcher::vornContext(int32_t id) const {
    Vey::Thread::LockGuard lock(mMutex);
    return mImpl ? mImpl->vorn->contextAttribute(id) : std::string();
}

bool TelemetryDispatcher::eventLogOpen() const {
    Vey::Thread::LockGuard lock(mMutex);
    return mImpl && mImpl->eventLog.is_open();
}

// The log route ends here: a debug line with the event's name, without its attributes, and always
// a success.
bool sendLogTelemetryEvent(const foundation::TelemetryEvent& event) {
    VYX_LOG_DEBUG("Sending Telemetry event %s", event.name);
    return true;
}

// Matches any part of the name and ignores case, so "AccessToken" is secret, and so is a harmless
// "tokenCount". It looks only at the name, never at the value.
bool isSecretAttributeName(const std::string& name) {
    static const char* const kSecretWords[] = {"token",  "password",      "passwd", "secret",
                                               "cookie", "authorization", "apikey", "api_key"};
    const std::string lower = foundation::toLower(name);
    return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                       [&](const char* word) { return lower.find(word) != std::string::npos; });
}

// The caller must still initialise the result and then load a registry before any event is sent.
std::unique_ptr<ITelemetryDispatcher> createTelemetryDispatcher() {
    return std::make_unique<TelemetryDispatcher>();
}

} // namespace vyx::services
