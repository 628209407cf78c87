/*
 * Turns telemetry events into JSON bodies for two services and posts them through the send
 * function each sender was given. The first sender posts every event on its own, wrapped in header
 * fields and identity data. The second collects events in a queue and posts them as one array when
 * the batch is full or sendQueue is called. Both keep context values by numeric id, which must be
 * set before the event that should carry them, and both repeat failed posts only for critical
 * events. Neither has a lock of its own.
 */
#include "online/telemetry/TelemetrySenders.h"

#include <unordered_set>

#include "foundation/clock/DefaultClock.h"
#include "foundation/clock/TimeUtils.h"
#include "foundation/clock/TrustedClock.h"
#include "foundation/logging/Log.h"

namespace vyx::services {

namespace {

// The position is the ContextId: EntityType (0) is sent as "entity_type", Subscription (10) as
// "subs". Reordering either list sends values under wrong names.
const char* const kSkellFieldNames[] = {"entity_type", "et",   "plat", "rel", "sid", "taxv",
                                        "tid",         "tidt", "v",    "loc", "subs"};
// Covers ids 0 to 10. CorrelationId (11) and UserId (12) lie beyond it and go into the context
// block instead.
constexpr int32_t kSkellHeaderIds = 11;

// Whole seconds in UTC without a zone suffix. The trusted clock is preferred when there is one.
std::string postTime() {
    const IClock* clock = gTrustedClock != nullptr ? gTrustedClock : &DefaultClock::instance();
    return foundation::toIso8601Utc(clock->nowSeconds(), false, "%Y-%m-%dT%H:%M:%S");
}

// The name's parts between points; nothing follows a final point.
std::vector<std::string> splitTaxonomy(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < name.size()) {
        const size_t point = name.find('.', start);
        if (point == std::string::npos) {
            parts.push_back(name.substr(start));
            break;
        }
        parts.push_back(name.substr(start, point - start));
        start = point + 1;
    }
    return parts;
}

} // namespace

// With the library's default handler, dump would throw on invalid UTF-8, and one bad attribute
// would lose the whole post.
std::string compactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct SkellTelemetrySender::Impl {
    TelemetrySendFunction send;
    bool sendFlag = true;
    std::unordered_map<int32_t, std::string> context;
    // Remembers which identity ids were ever set, even to an empty text. This tells a set but
    // empty value from one never set, which value() cannot do.
    std::unordered_set<int32_t> identitySet;
    uint64_t sequence = 0;

    bool sendEvent(const SkellTelemetrySender& owner, const foundation::TelemetryEvent& event,
                   const AttributeTypes& types);
    std::string value(int32_t id) const {
        const auto found = context.find(id);
        return found != context.end() ? found->second : std::string();
    }
};

SkellTelemetrySender::SkellTelemetrySender(TelemetrySendFunction send, bool sendFlag)
    : mImpl(std::make_unique<Impl>()) {
    mImpl->send = std::move(send);
    mImpl->sendFlag = sendFlag;
}

SkellTelemetrySender::~SkellTelemetrySender() = default;

void SkellTelemetrySender::setContextAttribute(int32_t id, const std::string& value) {
    mImpl->context[id] = value;
    if (id == CorrelationId || id == UserId) {
        mImpl->identitySet.insert(id);
    }
}

void SkellTelemetrySender::setContextAttributes(const ContextValues& values) {
    for (const auto& [id, value] : values) {
        setContextAttribute(id, value);
    }
}

std::string SkellTelemetrySender::contextAttribute(int32_t id) const {
    return mImpl->value(id);
}

nlohmann::json SkellTelemetrySender::buildBody(const foundation::TelemetryEvent& event,
                                               const AttributeTypes& types, uint64_t sequence) const {
    // Members are written in the order core, attributes, payload, and a later one replaces an
    // earlier one of the same name.
    nlohmann::json object = nlohmann::json::object();
    object["core"] = {
        {"en", event.name}, {"ts_event", event.attributes.getString("ts_event", "")}, {"s", sequence}};
    for (const auto& [name, text] : event.attributes) {
        // Already placed in "core", so it is not repeated among the attributes.
        if (name == "ts_event") {
            continue;
        }
        const auto type = types.find(name);
        // An attribute without a registered type stays text, even when it looks like a number.
        object[name] =
            type != types.end() ? foundation::convertAttribute(type->second, text) : nlohmann::json(text);
    }
    if (!event.payload.empty()) {
        // A payload that is no JSON, or a scalar, adds nothing.
        const nlohmann::json payload = nlohmann::json::parse(event.payload, nullptr, false);
        if (payload.is_object()) {
            for (const auto& [name, member] : payload.items()) {
                object[name] = member;
            }
        } else if (payload.is_array()) {
            for (size_t i = 0; i < payload.size(); ++i) {
                // Array elements are named by their position: [7, 8] adds "0": 7 and "1": 8.
                object[std::to_string(i)] = payload[i];
            }
        }
    }

    nlohmann::json block = nlohmann::json::object();
    block["c_delta"] = false;
    // Identity members are left out entirely until their id has been set, unlike the header
    // fields.
    if (mImpl->identitySet.count(CorrelationId) != 0) {
        block["pidt"] = "uid";
        block["pid"] = mImpl->value(CorrelationId);
    }
    if (mImpl->identitySet.count(UserId) != 0) {
        block["pidm"] = {{"corvix", mImpl->value(UserId)}};
    }
    block["events"] = nlohmann::json::array({std::move(object)});

    nlohmann::json post = nlohmann::json::object();
    post["ts_post"] = postTime();
    // Facts never set (the session before sign-in, a culture without country) go as empty texts.
    for (int32_t id = 0; id < kSkellHeaderIds; ++id) {
        post[kSkellFieldNames[id]] = mImpl->value(id);
    }
    post["contexts"] = nlohmann::json::array({std::move(block)});
    return post;
}

bool SkellTelemetrySender::sendEvent(const foundation::TelemetryEvent& event, const AttributeTypes& types) {
    return mImpl->sendEvent(*this, event, types);
}

bool SkellTelemetrySender::Impl::sendEvent(const SkellTelemetrySender& owner,
                                           const foundation::TelemetryEvent& event,
                                           const AttributeTypes& types) {
    // Counted from 1, and also for events that are then not posted because sending is off. All
    // tries of an event carry the same number and the same "ts_post", because the body is built
    // once before the loop.
    const uint64_t sequenceNow = ++sequence;
    const nlohmann::json post = owner.buildBody(event, types, sequenceNow);
    int tries = 0;
    // debugAllowed lets a single event through while sending is switched off. Otherwise tries
    // stays 0 and the loop is skipped.
    if (sendFlag || event.debugAllowed) {
        tries = event.critical ? kCriticalTries : 1;
    }
    for (int n = 0; n < tries; ++n) {
        if (n > 0) {
            VYX_LOG_DEBUG("[Telemetry] Retrying sending Http request. Attempt: ({}/{})", n, kCriticalTries);
        }
        TelemetryHeaders headers = {{"Content-Type", "application/json"}, {"x-vey-taxv", "2.0"}};
        // An empty send function counts as a failed try. Tries follow each other without a pause,
        // on the calling thread.
        if (send && send(std::move(headers), compactJson(post))) {
            break;
        }
    }
    return true;
}

// A batch size of 0 selects the default of 5; taken literally, it would post after every single
// event.
VornTelemetrySender::VornTelemetrySender(TelemetrySendFunction send, uint64_t batchSize, bool sendFlag)
    : mSend(std::move(send)), mBatchSize(batchSize == 0 ? kDefaultBatchSize : batchSize),
      mSendFlag(sendFlag) {}

void VornTelemetrySender::setContextAttributes(const ContextValues& values) {
    for (const auto& [id, value] : values) {
        mContext[id] = value;
    }
}

std::string VornTelemetrySender::contextAttribute(int32_t id) const {
    const auto found = mContext.find(id);
    return found != mContext.end() ? found->second : std::string();
}

// Context that belongs to the moment of the event, such as session, language and subscription, is
// copied in here, so a later change does not alter events already queued.
void VornTelemetrySender::sendEvent(const foundation::TelemetryEvent& event) {
    nlohmann::json object = nlohmann::json::object();
    if (!event.payload.empty()) {
        nlohmann::json payload = nlohmann::json::parse(event.payload, nullptr, false);
        // A payload that is no JSON goes as its text.
        object["param"] = payload.is_discarded() ? nlohmann::json(event.payload) : std::move(payload);
    } else {
        // Attributes are used only when there is no payload. Without registered types, the text
        // itself decides: "12" goes as a number, "abc" as text.
        nlohmann::json param = nlohmann::json::object();
        for (const auto& [name, text] : event.attributes) {
            double number = 0;
            param[name] =
                foundation::parseNumericText(text, number) ? nlohmann::json(number) : nlohmann::json(text);
        }
        object["param"] = std::move(param);
    }
    object["critical"] = event.critical;
    const std::vector<std::string> parts = splitTaxonomy(event.name);
    // The three parts fill the "m", "g" and "s" members, so a name such as "a.b" is dropped before
    // it reaches the queue.
    if (parts.size() != 3) {
        VYX_LOG_DEBUG("Malformed event taxonomy %s", event.name);
        return;
    }
    object["m"] = parts[0];
    object["g"] = parts[1];
    object["s"] = parts[2];
    object["correlation"] = contextAttribute(Correlation);
    object["session"] = contextAttribute(Session);
    object["crxhash"] = contextAttribute(UserHash);
    object["subs"] = contextAttribute(SubscriptionStatus);
    object["subl"] = contextAttribute(SubscriptionLevel);
    object["lang"] = contextAttribute(Language);
    object["cntry"] = contextAttribute(Country);
    if (!mSendFlag && !event.debugAllowed) {
        return;
    }
    // A critical event waits for the batch to fill like the others; the flag stored in it matters
    // only when the batch is posted.
    mQueue.push_back(std::move(object));
    if (mQueue.size() >= mBatchSize) {
        sendQueue();
    }
}

void VornTelemetrySender::sendQueue() {
    std::deque<nlohmann::json> taken;
    // Emptying the queue first means a batch that fails all its tries is given up and does not
    // come back with the next one.
    taken.swap(mQueue);
    bool critical = false;
    nlohmann::json body = nlohmann::json::array();
    for (nlohmann::json& object : taken) {
        // One critical event makes the whole batch critical, so the ordinary events beside it are
        // repeated too.
        critical = critical || object.value("critical", false);
        // These values are read when the batch is posted, so all its events carry the same ones
        // even if they changed after queueing.
        object["app"] = contextAttribute(App);
        object["build"] = contextAttribute(Build);
        object["environment"] = contextAttribute(Environment);
        object["fullvers"] = contextAttribute(FullVersion);
        object["machash"] = contextAttribute(MachineHash);
        body.push_back(std::move(object));
    }
    const std::string text = compactJson(body);
    for (int i = 0;; ++i) {
        if (i > 0) {
            VYX_LOG_DEBUG("[Telemetry] Retrying sending Http request. Attempt: ({}/{})", i, kCriticalRetries);
        }
        TelemetryHeaders headers = {{"Content-Type", "application/json"},
                                    {"x-pallack-client-version", contextAttribute(ClientVersion)},
                                    {"OsVersion", contextAttribute(OsVersion)},
                                    {"x-pallack-client-platform", contextAttribute(ClientPlatform)}};
        if (mSend && mSend(std::move(headers), text)) {
            break;
        }
        // An ordinary batch ends after its first failure. A critical one fails at i = 0, 1 and 2,
        // tries again, and gives up at i = 3.
        if (!critical || i >= kCriticalRetries) {
            break;
        }
    }
}

} // namespace vyx::services
