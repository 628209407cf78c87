/*
 * Writes bug reports as XML documents, and telemetry events as JSON documents, through an
 * IReportWriter. Each generator casts the BugData record to its own type and runs one long &&
 * chain of element writers, so the first refused write or null required text ends the document and
 * returns false, with the earlier output already sent. Long context text is either written in
 * place or left out, with its position kept in mContextPosition for the caller. The event
 * functions share one document writer and differ by an EventKind. Timestamps come from a
 * replaceable clock shared by all generators.
 */
#include "crashreporter/kelvry/ReportGenerator.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <time.h>

#include "base/stdc/StdCPrintf.h"
#include "base/stdc/StdCTime.h"
#include "crashreporter/kelvry/DateTime.h"
#include "crashreporter/kelvry/ImageSampler.h"
#include "crashreporter/kelvry/JpegEncoder.h"
#include "crashreporter/kelvry/ReportText.h"
#include "crashreporter/kelvry/StackWalk.h"
#include "netsdk/http/httputil.h"
#include "netsdk/platform/netlibtime.h"

namespace Vey::Kelvry {

namespace {

constexpr char kProlog[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr char kLineEnd[] = "\r\n";
// Days from 0001-01-01 (day 1) to 1970-01-01.
constexpr int64_t kUnixEpochDay = 719163;
// Assert texts are Base64-encoded into 512 bytes: 381 input bytes fit.
constexpr size_t kMaxAssertText = 381;

// The default clock. Nanoseconds are cut, not rounded, to milliseconds, so 999999999 gives 999 and
// the result stays below 1000.
void systemNow(int64_t* unixSeconds, uint32_t* milliseconds) {
    // Zeroed first, so a failed clock_gettime yields the epoch instead of stack garbage.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *unixSeconds = now.tv_sec;
    *milliseconds = static_cast<uint32_t>(now.tv_nsec / 1000000);
}

// Atomic, so the clock can be replaced while another thread is writing a report. Each timestamp
// loads the pointer anew, and it must never hold null because it is called unchecked.
std::atomic<ReportNowFunction> gNow{systemNow};

// Gives "20.3.1.1.1". The XML head and the JSON "sdkv" member both take it from here, so they stay
// equal.
void sdkVersion(char (&out)[32]) {
    Vey::StdC::Snprintf(out, sizeof(out), "%d.%d.%d.%d.%d", 20, 3, 1, 1, 1);
}

// A strlen that stops at maximum, for text that may lack a terminator within that range. The bound
// is tested before the character is read, so text[maximum] is not touched. The text must not be
// null.
size_t lengthOf(const char* text, size_t maximum) {
    size_t length = 0;
    while (length < maximum && text[length] != '\0') {
        ++length;
    }
    return length;
}

// Writes text without escaping, so it suits markup, literals and ready-made JSON. Empty text
// counts as success without calling the writer; null is not allowed.
[[nodiscard]] bool raw(IReportWriter& w, const char* text) {
    const size_t length = std::strlen(text);
    return length == 0 || w.write(text, static_cast<int32_t>(length));
}

// Writes escaped text. Null is a failure, not an empty value, and so ends the whole document;
// callers with optional text must go through orEmpty or isEmpty first.
[[nodiscard]] bool value(IReportWriter& w, const char* text, TextEscape mode = TextEscape::kXml) {
    if (text == nullptr) {
        return false;
    }
    return WriteEscaped(w, mode, text, std::strlen(text));
}

// The name is copied into the tag unescaped, and 64 bytes leave room for 61 characters beside the
// brackets and the terminator. The names passed in this code are short literals.
[[nodiscard]] bool openTag(IReportWriter& w, const char* name) {
    char tag[64];
    Vey::StdC::Snprintf(tag, sizeof(tag), "<%s>", name);
    return raw(w, tag);
}

[[nodiscard]] bool closeTag(IReportWriter& w, const char* name) {
    char tag[64];
    Vey::StdC::Snprintf(tag, sizeof(tag), "</%s>", name);
    return raw(w, tag);
}

// If the text is null, the opening tag has already been written when this returns false, so the
// output has to be dropped by then.
[[nodiscard]] bool element(IReportWriter& w, const char* name, const char* text) {
    return openTag(w, name) && value(w, text) && closeTag(w, name);
}

// Turns a missing text into an empty element or member where a null would make the document fail.
const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}
bool isEmpty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// Puts a blank and "0x" before each address, so a list also starts with a blank. The buffer holds
// 16 hexadecimal digits and the terminator, enough for a 64-bit pointer.
[[nodiscard]] bool addressList(IReportWriter& w, void* const* addresses, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        char text[17];
        Vey::StdC::Snprintf(text, sizeof(text), "%p", addresses[i]);
        if (!raw(w, " 0x") || !raw(w, text)) {
            return false;
        }
    }
    return true;
}

[[nodiscard]] bool stackElement(IReportWriter& w, const char* name, void* const* addresses, int32_t count) {
    // Keeps the loop inside the record's fixed arrays even if the stored count is larger: 60
    // becomes 50. A zero or negative count writes an empty element.
    if (count > kMaxStackDepth) {
        count = kMaxStackDepth;
    }
    return openTag(w, name) && addressList(w, addresses, count) && closeTag(w, name);
}

void createTime(char (&out)[64]) {
    int64_t unixSeconds = 0;
    uint32_t milliseconds = 0;
    gNow.load()(&unixSeconds, &milliseconds);
    // DateTime gets seconds counted from the year 1, so the epoch day is added first: Unix second
    // 0 becomes 719163 * 86400 = 62135683200. The nanosecond part is at most 999000000 and fits 32
    // bits.
    const Vey::StdC::DateTime time(kUnixEpochDay * 86400 + unixSeconds, milliseconds * 1000000u);
    std::tm parts{};
    time.toTm(parts);
    // Leaves an empty string, not stack garbage, if the formatter writes nothing.
    out[0] = '\0';
    Vey::StdC::Strftime(out, sizeof(out), "%Y-%m-%d %H:%M:%S", &parts);
}

// Timestamp of the JSON events, in UTC. It is separate from createTime because the XML reports use
// a blank between date and time and the events use the ISO form.
void eventTime(char (&out)[20]) {
    int64_t unixSeconds = 0;
    uint32_t milliseconds = 0;
    gNow.load()(&unixSeconds, &milliseconds);
    std::tm parts{};
    const time_t seconds = static_cast<time_t>(unixSeconds);
    gmtime_r(&seconds, &parts);
    out[0] = '\0';
    // The ISO form ends in 'Z'; the 20-character buffer drops it.
    NetLibTimeToString(&parts, NETLIB_TIMEFORM_ISO, 0, out, sizeof(out));
}

// Starts an XML document and leaves the root element open. The same root name must be passed to
// tail, or the document is not well formed.
[[nodiscard]] bool head(IReportWriter& w, const char* root) {
    char version[32];
    sdkVersion(version);
    return raw(w, kProlog) && openTag(w, root) && element(w, "version", "2") &&
           element(w, "sdkversion", version);
}

[[nodiscard]] bool tail(IReportWriter& w, const char* root) {
    return closeTag(w, root) && raw(w, kLineEnd);
}

// Reads the clock at the moment the element is written, so the time is that of the report and not
// of the fault.
[[nodiscard]] bool createTimeElement(IReportWriter& w) {
    char time[64];
    createTime(time);
    return element(w, "createtime", time);
}

// Consent is given only by the exact value 1; any other value writes "false". The user id is then
// blanked, but its element stays, so the document keeps its shape. The hashed device id is written
// in both cases.
[[nodiscard]] bool optInElements(IReportWriter& w, const KelvryConfig& config) {
    return element(w, "optinstate", config.mbOptIn == 1 ? "true" : "false") &&
           openTag(w, "uniqueidentifiers") && element(w, "hasheddeviceid", config.mHashedDeviceId) &&
           element(w, "hasheduserid", config.mbOptIn == 1 ? config.mHashedUserId : "") &&
           closeTag(w, "uniqueidentifiers");
}

// Writes "name":"value" with the separator a JSON object needs.
class JsonObject {
public:
    // Holds a reference only, so the writer must outlive the object. Several objects may share one
    // writer as long as an inner one is closed before the outer one goes on.
    explicit JsonObject(IReportWriter& w) : mWriter(w) {}
    [[nodiscard]] bool open() { return raw(mWriter, "{"); }
    [[nodiscard]] bool close() { return raw(mWriter, "}"); }
    // Writes the comma before a member rather than after it, so the last member needs no special
    // case: two calls give "a": and then ,"b":. Member names are not escaped and must be plain
    // literals.
    [[nodiscard]] bool name(const char* member) {
        const bool ok = (mFirst || raw(mWriter, ",")) && raw(mWriter, "\"") && raw(mWriter, member) &&
                        raw(mWriter, "\":");
        mFirst = false;
        return ok;
    }
    // Null text fails here, after the name and the opening quote have already gone out.
    [[nodiscard]] bool string(const char* member, const char* text) {
        return name(member) && raw(mWriter, "\"") && value(mWriter, text, TextEscape::kJson) &&
               raw(mWriter, "\"");
    }
    // Absent text writes nothing, not even the separator, and still returns true so that the
    // caller's && chain continues.
    [[nodiscard]] bool optionalString(const char* member, const char* text) {
        return isEmpty(text) || string(member, text);
    }
    // The caller's JSON, as it stands.
    [[nodiscard]] bool rawMember(const char* member, const char* json) {
        // The text is neither checked nor escaped: it must be non-null and a complete JSON value,
        // or the surrounding document breaks.
        return name(member) && raw(mWriter, json);
    }
    // Writes a bare JSON true or false without quotes; any non-zero flag counts as true.
    [[nodiscard]] bool boolean(const char* member, uint8_t flag) {
        return name(member) && raw(mWriter, flag != 0 ? "true" : "false");
    }
    IReportWriter& writer() { return mWriter; }

private:
    IReportWriter& mWriter;
    bool mFirst = true;
};

// Selects the cast applied to the record, so the kind passed must match the record's real type.
// Asserts have no entry because their writeEvent produces no document.
enum class EventKind { kCrash, kDesync, kServerError, kSession };

// The record is cast only after the kind is known to be a session. Type 0 and the unset -1 both
// fall to the default, "boot_start".
const char* eventName(EventKind kind, const BugData& record) {
    if (kind != EventKind::kSession) {
        return "error";
    }
    switch (static_cast<const SessionData&>(record).sessionType) {
    case 1:
        return "game_start";
    case 2:
        return "login";
    default:
        return "boot_start";
    }
}

// Adds the members that follow "core" in the event object. The object must still be open, and the
// caller closes it.
[[nodiscard]] bool eventTail(JsonObject& event, EventKind kind, const BugData& record) {
    if (!event.string("sid", record.sessionId)) {
        return false;
    }
    switch (kind) {
    case EventKind::kCrash: {
        const auto& crash = static_cast<const CrashData&>(record);
        if (!event.string("type", "crash")) {
            return false;
        }
        // The caller's category wins. Without one, the first stack address alone stands in for it,
        // where the XML report may list several frames.
        if (!isEmpty(crash.categoryId)) {
            return event.string("catgid", crash.categoryId);
        }
        char address[17];
        Vey::StdC::Snprintf(address, sizeof(address), "%p", crash.stack[0]);
        // Needs 20 bytes at most: blank, "0x", 16 digits and the terminator.
        char category[24];
        Vey::StdC::Snprintf(category, sizeof(category), " 0x%s", address);
        return event.string("catgid", category);
    }
    case EventKind::kDesync: {
        const auto& desync = static_cast<const DesyncData&>(record);
        // Both ids must be non-null here, unlike in the XML report, which replaces null by an
        // empty text.
        return event.string("type", "desync") && event.string("catgid", desync.categoryId) &&
               event.string("errid", desync.desyncId);
    }
    case EventKind::kServerError: {
        const auto& server = static_cast<const ServerData&>(record);
        // Code 0 has a fixed name and -1 takes the caller's text, empty if null. Every other code
        // is written as "disconnect".
        const char* error = server.errorCode == 0    ? "connectionfailure"
                            : server.errorCode == -1 ? orEmpty(server.errorText)
                                                     : "disconnect";
        return event.string("type", "servererror") && event.string("catgid", server.categoryId) &&
               event.string("server_type", server.serverType) &&
               event.string("server_name", server.serverName) && event.string("errid", error);
    }
    case EventKind::kSession: {
        const auto& session = static_cast<const SessionData&>(record);
        // Boot and game sessions end after the session id; the server members belong to type 2
        // only.
        if (session.sessionType != 2) {
            return true;
        }
        const char* type = isEmpty(session.serverInfo.serverType) ? "unknown" : session.serverInfo.serverType;
        const char* name = isEmpty(session.serverInfo.serverName) ? "unknown" : session.serverInfo.serverName;
        return event.string("server_type", type) && event.string("server_name", name);
    }
    }
    // Reached only for a kind outside the four enumerators; it makes the document fail.
    return false;
}

// Writes one JSON object whose "events" array holds a single event, itself made of a "core" object
// followed by the members of eventTail. Shared fields such as title and platform stand at the top
// level, player and game state in "core".
[[nodiscard]] bool writeEventDocument(IReportWriter& w, EventKind kind, const BugData& record,
                                      const KelvryConfig& config) {
    char version[32];
    sdkVersion(version);
    // Taken once, so that "ts_post" and "ts_event" are identical within a document.
    char time[20];
    eventTime(time);
    char eventType[96];
    Vey::StdC::Snprintf(eventType, sizeof(eventType), "%s_kelvry", config.mEventTypePrefix);

    JsonObject top(w);
    bool ok = top.open() && top.string("taxv", "2.0") &&
              top.string("tidt", config.mpTitleIdType != nullptr ? config.mpTitleIdType : "kvsku") &&
              top.string("tid", config.mpTitleId) && top.string("rel", config.mReleaseType) &&
              top.string("v", config.mpBuildSignature) && top.string("sdkv", version) &&
              top.string("sdkt", "kelvry") && top.string("ts_post", time) &&
              top.string("sid", record.sessionId) && top.string("entity_type", "player") &&
              top.string("plat", isEmpty(config.mPlatform) ? "pc" : config.mPlatform) &&
              top.string("et", eventType);
    if (ok && config.mpTitleIdType != nullptr) {
        // The caller's custom JSON after its opening brace is spliced in as it stands.
        const size_t customLength = lengthOf(config.mCustomJson, 1024);
        const char* brace = static_cast<const char*>(std::memchr(config.mCustomJson, '{', customLength));
        ok = top.name("custom") && raw(w, "{\"kvsku\": \"") &&
             value(w, config.mpTitleIdType, TextEscape::kJson) && raw(w, "\"");
        if (ok && brace != nullptr) {
            char rest[1088];
            Vey::StdC::Snprintf(rest, sizeof(rest), " %s", brace + 1);
            ok = raw(w, rest);
        } else if (ok) {
            ok = raw(w, "}");
        }
    }
    // Each optional part counts as success when its text is empty, so absence does not stop the
    // chain. "didm" goes in as raw JSON, the other two as escaped strings.
    ok = ok && top.optionalString("mac", config.mMacAddress) &&
         (isEmpty(config.mDidm) || top.rawMember("didm", config.mDidm)) &&
         top.optionalString("loc", config.mLocale);
    if (ok && (!isEmpty(config.mMid) || !isEmpty(config.mGoid))) {
        // Each nesting level has its own JsonObject because the comma state belongs to one object.
        // With only a "mid" set, this gives "custom":{"game_attr":{"mid":"..."}}.
        JsonObject custom(w);
        JsonObject attributes(w);
        ok = top.name("custom") && custom.open() && custom.name("game_attr") && attributes.open() &&
             attributes.optionalString("mid", config.mMid) &&
             attributes.optionalString("goid", config.mGoid) && attributes.close() && custom.close();
    }
    if (!ok || !top.name("events") || !raw(w, "[")) {
        return false;
    }

    char sequence[16];
    // The sequence and the game id are sent as JSON strings, so they are formatted to text first.
    Vey::StdC::Snprintf(sequence, sizeof(sequence), "%d", record.sequence);
    char gameId[24];
    Vey::StdC::Snprintf(gameId, sizeof(gameId), "%lld", static_cast<long long>(config.mGameId));
    JsonObject event(w);
    JsonObject core(w);
    // "core" is opened inside the event and stays open past this chain, since its "custom" member
    // is still to come. Persona fields fall back to "unknown", while level and level name go
    // through unchanged.
    ok = event.open() && event.name("core") && core.open() && core.string("en", eventName(kind, record)) &&
         core.string("s", sequence) && core.string("gid", gameId) &&
         core.string("pidt", isEmpty(config.mPersonaIdType) ? "unknown" : config.mPersonaIdType) &&
         core.string("pid", isEmpty(config.mPersonaId) ? "unknown" : config.mPersonaId) &&
         core.string("ts_event", time) && core.string("lev", config.mLevel) &&
         core.string("lev_name", config.mLevelName) && core.optionalString("dob", config.mDateOfBirth) &&
         (isEmpty(config.mPidm) || core.rawMember("pidm", config.mPidm)) &&
         (isEmpty(config.mExpInfo) || core.rawMember("exp_info", config.mExpInfo)) &&
         (isEmpty(config.mSubs) || core.rawMember("subs", config.mSubs)) &&
         core.optionalString("game_mode", config.mGameMode) &&
         core.optionalString("mode_type", config.mModeType) &&
         core.optionalString("game_type", config.mGameType) && core.optionalString("map", config.mMap) &&
         core.boolean("is_sess", config.mbIsSession) && core.boolean("is_player", config.mbIsPlayer) &&
         core.boolean("is_mlu", config.mbIsMlu);
    if (!ok) {
        return false;
    }
    char custom[1024];
    if (isEmpty(config.mDateOfBirth)) {
        if (isEmpty(config.mCustomJson) || std::strstr(config.mCustomJson, "underage_flag") != nullptr) {
            Vey::StdC::Snprintf(custom, sizeof(custom), "%s", "{\"underage_flag\": \"null\"}");
        } else {
            Vey::StdC::Snprintf(custom, sizeof(custom), "{\"underage_flag\": \"null\",%s}",
                                config.mCustomJson + 1);
        }
    } else {
        Vey::StdC::Snprintf(custom, sizeof(custom), "%s",
                            isEmpty(config.mCustomJson) ? "{}" : config.mCustomJson);
    }
    // The closing order mirrors the opening order: core, then the event's own members, the event,
    // the array and the top object.
    return core.rawMember("custom", custom) && core.close() && eventTail(event, kind, record) &&
           event.close() && raw(w, "]") && top.close() && raw(w, kLineEnd);
}

// Category of a crash without one: the first stack addresses, always module-relative.
[[nodiscard]] bool crashCategory(IReportWriter& w, const CrashData& crash, const KelvryConfig& config) {
    if (!isEmpty(crash.categoryId)) {
        return element(w, "categoryid", crash.categoryId);
    }
    if (!openTag(w, "categoryid")) {
        return false;
    }
    // Without a stack the category is the fixed text "0x00", so the element is not left empty.
    if (crash.stackCount <= 0) {
        if (!raw(w, "0x00")) {
            return false;
        }
    } else {
        // The depth is the smallest of the configured depth, the captured count and the array
        // size. A configured 4 with 2 frames captured writes 2 addresses.
        int32_t depth = config.mnCategoryCallstackDepth;
        depth = depth > crash.stackCount ? crash.stackCount : depth;
        depth = depth > kMaxStackDepth ? kMaxStackDepth : depth;
        for (int32_t i = 0; i < depth; ++i) {
            // A mbRelativeCallstack of 0 means the stack entries still need converting; otherwise
            // they are used as stored. The local copy lets addressList treat the result as a list
            // of one.
            void* address =
                config.mbRelativeCallstack == 0 ? RelativeAddress(crash.stack[i]) : crash.stack[i];
            if (!addressList(w, &address, 1)) {
                return false;
            }
        }
    }
    return closeTag(w, "categoryid");
}

// The element is written even without a dump, so its presence does not show that one was included;
// its content does.
[[nodiscard]] bool memdumpElement(IReportWriter& w, const BugData& record, const KelvryConfig& config) {
    if (!openTag(w, "memdump")) {
        return false;
    }
    if (config.mbIncludeMemoryDump == 1 && record.attachment != nullptr && record.attachmentSize > 0) {
        Base64EncoderWriter base64(w);
        // finish must follow the last write, because Base64 works on groups of three bytes and the
        // final one or two need padding.
        if (!base64.write(record.attachment, record.attachmentSize) || !base64.finish()) {
            return false;
        }
    }
    return closeTag(w, "memdump");
}

// Base64 (padded) of an assert text cut to what the 512-byte buffer holds.
[[nodiscard]] bool assertTextElement(IReportWriter& w, const char* name, const char* text,
                                     const char* fallback) {
    const char* source = isEmpty(text) ? fallback : text;
    const size_t length = lengthOf(source, kMaxAssertText);
    char encoded[512];
    // 381 bytes are 127 groups of three and become 508 characters plus the terminator. One byte
    // more would start another group and need 513, so the cut above must come before this call.
    TallisBase64Encode(static_cast<int32_t>(length), source, encoded);
    return element(w, name, encoded);
}

} // namespace

// Null restores the system clock, which keeps the stored pointer callable.
void SetReportNowFunction(ReportNowFunction function) {
    gNow.store(function != nullptr ? function : systemNow);
}

// Size of the context text after XML escaping, with the same length cap as the inline path of
// writeContext, so both agree on the byte count. Null text counts as 0. The opt-in state is not
// looked at here.
int32_t ReportGenerator::contextLength(const BugData& record) const {
    const char* text = contextText(record);
    if (text == nullptr) {
        return 0;
    }
    return static_cast<int32_t>(EscapedLength(TextEscape::kXml, text, lengthOf(text, kMaxContextLength)));
}

bool ReportGenerator::writeContext(IReportWriter& writer, const char* name, const char* text,
                                   const KelvryConfig& config, bool contextInline) {
    // Without opt-in the context is withheld, but its element is still written, empty.
    const bool carried = config.mbOptIn == 1 && text != nullptr;
    if (!openTag(writer, name)) {
        return false;
    }
    if (contextInline) {
        if (carried && !WriteEscaped(writer, TextEscape::kXml, text, lengthOf(text, kMaxContextLength))) {
            return false;
        }
    } else {
        // The writer stands between the two tags at this moment, so this is the place where the
        // left-out text has to go. Null tells the caller there is nothing to insert.
        mContextPosition = carried ? writer.position() : nullptr;
    }
    return closeTag(writer, name);
}

// The element is always written; an image goes in only if every condition below holds. A null
// config gives an empty element.
bool WriteScreenshotElement(IReportWriter& writer, const BugData& record, const KelvryConfig* config,
                            bool kindFlag) {
    if (!openTag(writer, "screenshot")) {
        return false;
    }
    if (config != nullptr && kindFlag && config->mpAllocator != nullptr && config->mbOptIn == 1 &&
        record.image.pixels != nullptr) {
        uint8_t rowBuffer[kJpegRowBufferSize] = {};
        // The encoder's output passes through Base64 directly into the writer, so the compressed
        // image is not collected in a buffer here.
        Base64EncoderWriter base64(writer);
        const ImageSampler sampler(record.image);
        const JpegResult result = EncodeJpeg(rowBuffer, sampler, base64);
        // Only a refused write or a failed finish fails the report. After other encoder errors
        // finish still runs, so a partial image ends as complete Base64.
        if (result == JpegResult::kWriteRefused || !base64.finish()) {
            return false;
        }
        // A library error or an image too wide for the row buffer leaves the element without an
        // image, or with the part written before the error; the report still goes out.
    }
    return closeTag(writer, "screenshot");
}

// ---- crash ----

const char* CrashReportGenerator::contextText(const BugData& record) const {
    // The cast is unchecked: this generator must be given a CrashData. A null result is allowed
    // and makes contextLength return 0.
    return static_cast<const CrashData&>(record).contextData;
}

bool CrashReportGenerator::writeReport(IReportWriter& w, BugData& record, const KelvryConfig& config,
                                       bool contextInline) {
    auto& crash = static_cast<CrashData&>(record);
    // Cleared before the first write, so a report that fails early does not leave the position of
    // a previous one behind.
    mContextPosition = nullptr;
    // The elements go out in exactly this order. Title id, build signature and the other plain
    // strings must be non-null. The absolute stack is added only when mbRelativeCallstack is 1,
    // since the normal stack then holds relative addresses.
    return head(w, "report") && element(w, "sessionid", crash.sessionId) && element(w, "type", "crash") &&
           element(w, "sku", crash.titleId) && createTimeElement(w) &&
           element(w, "buildsignature", crash.buildSignature) && element(w, "systemconfig", "") &&
           crashCategory(w, crash, config) && stackElement(w, "stack", crash.stack, crash.stackCount) &&
           (config.mbRelativeCallstack != 1 ||
            stackElement(w, "absolutestack", crash.absoluteStack, crash.absoluteStackCount)) &&
           element(w, "threads", "") &&
           WriteScreenshotElement(w, crash, &config, config.mbIncludeScreenshot != 0) &&
           memdumpElement(w, crash, config) && element(w, "moduleinfo", config.mModuleInfo) &&
           optInElements(w, config) &&
           writeContext(w, "contextdata", crash.contextData, config, contextInline) && tail(w, "report");
}

bool CrashReportGenerator::writeEvent(IReportWriter& w, BugData& record, const KelvryConfig& config) {
    return writeEventDocument(w, EventKind::kCrash, record, config);
}

// ---- assert ----

bool AssertReportGenerator::writeReport(IReportWriter& w, BugData& record, const KelvryConfig& config,
                                        bool /*contextInline*/) {
    auto& data = static_cast<AssertData&>(record);
    mContextPosition = nullptr;
    const char* file = isEmpty(data.file) ? "Unknown File" : data.file;
    char category[512];
    if (isEmpty(data.categoryId)) {
        // Without a category, asserts are grouped by place, such as "main.cpp:42". A record with
        // neither file nor line gives "Unknown File:-1".
        Vey::StdC::Snprintf(category, sizeof(category), "%s:%d", file, data.line);
    } else {
        Vey::StdC::Snprintf(category, sizeof(category), "%s", data.categoryId);
    }
    char line[10];
    Vey::StdC::Snprintf(line, sizeof(line), "%d", data.line);
    // Stays empty for kNone, which still writes the severity element.
    const char* severity = "";
    switch (data.severity) {
    case AssertSeverity::kFatal:
        severity = "FATAL";
        break;
    case AssertSeverity::kWarning:
        severity = "WARNING";
        break;
    case AssertSeverity::kError:
        severity = "ERROR";
        break;
    case AssertSeverity::kFailure:
        severity = "FAILURE";
        break;
    case AssertSeverity::kNone:
        break;
    }
    // Condition, message and function are Base64-encoded, while file and category are only
    // escaped. The context is always written inline, whatever the caller asked for, so
    // mContextPosition stays null after an assert report.
    return head(w, "report") && element(w, "sessionid", data.sessionId) && element(w, "type", "assert") &&
           element(w, "sku", data.titleId) && createTimeElement(w) &&
           element(w, "buildsignature", data.buildSignature) && element(w, "systemconfig", "") &&
           element(w, "categoryid", category) && assertTextElement(w, "condition", data.condition, "false") &&
           assertTextElement(w, "message", data.message, "[FATAL] ASSERT Reported") &&
           element(w, "file", file) && element(w, "line", line) &&
           assertTextElement(w, "function", data.function, "Unknown Function") && optInElements(w, config) &&
           element(w, "severity", severity) &&
           WriteScreenshotElement(w, data, &config, config.mbAssertScreenshot != 0) &&
           element(w, "moduleinfo", config.mModuleInfo) &&
           stackElement(w, "stack", data.stack, data.stackCount) &&
           (config.mbRelativeCallstack != 1 ||
            stackElement(w, "absolutestack", data.absoluteStack, data.absoluteStackCount)) &&
           writeContext(w, "contextdata", data.contextData, config, true) && tail(w, "report");
}

// Asserts have no event. Returning true without writing lets the caller treat this as success, so
// true does not mean that there is a document.
bool AssertReportGenerator::writeEvent(IReportWriter& /*w*/, BugData& /*record*/,
                                       const KelvryConfig& /*config*/) {
    return true;
}

// ---- desync ----

const char* DesyncReportGenerator::contextText(const BugData& record) const {
    return static_cast<const DesyncData&>(record).desyncData;
}

bool DesyncReportGenerator::writeReport(IReportWriter& w, BugData& record, const KelvryConfig& config,
                                        bool contextInline) {
    auto& data = static_cast<DesyncData&>(record);
    mContextPosition = nullptr;
    // This group value is refused before anything is written, so the caller gets a failure with no
    // partial output.
    if (data.group == INT32_MIN) {
        return false;
    }
    char group[12];
    Vey::StdC::Snprintf(group, sizeof(group), "%d", data.group);
    // Category and desync id may be null here and become empty elements. The desync text takes the
    // context role under its own element name, "desyncdata".
    return head(w, "report") && element(w, "sessionid", data.sessionId) && element(w, "type", "desync") &&
           element(w, "sku", data.titleId) && createTimeElement(w) &&
           element(w, "buildsignature", data.buildSignature) && element(w, "systemconfig", "") &&
           element(w, "categoryid", orEmpty(data.categoryId)) &&
           element(w, "desyncid", orEmpty(data.desyncId)) && element(w, "desyncgroup", group) &&
           WriteScreenshotElement(w, data, &config, config.mbIncludeScreenshot != 0) &&
           optInElements(w, config) &&
           writeContext(w, "desyncdata", data.desyncData, config, contextInline) && tail(w, "report");
}

bool DesyncReportGenerator::writeEvent(IReportWriter& w, BugData& record, const KelvryConfig& config) {
    return writeEventDocument(w, EventKind::kDesync, record, config);
}

// ---- server error ----

const char* ServerReportGenerator::contextText(const BugData& record) const {
    return static_cast<const ServerData&>(record).contextData;
}

bool ServerReportGenerator::writeReport(IReportWriter& w, BugData& record, const KelvryConfig& config,
                                        bool contextInline) {
    auto& data = static_cast<ServerData&>(record);
    mContextPosition = nullptr;
    // Codes 0 and 1 have fixed names; any other code uses the caller's text, or an empty element
    // if that is null.
    const char* error = data.errorCode == 0   ? "connectionfailure"
                        : data.errorCode == 1 ? "disconnect"
                                              : orEmpty(data.errorText);
    // Category, server type and server name are passed on unchanged, so a null in any of them
    // fails the report.
    return head(w, "report") && element(w, "sessionid", data.sessionId) && element(w, "type", "server") &&
           element(w, "sku", data.titleId) && createTimeElement(w) &&
           element(w, "buildsignature", data.buildSignature) && element(w, "categoryid", data.categoryId) &&
           element(w, "servertype", data.serverType) && element(w, "servername", data.serverName) &&
           element(w, "servererror", error) &&
           WriteScreenshotElement(w, data, &config, config.mbIncludeScreenshot != 0) &&
           optInElements(w, config) &&
           writeContext(w, "contextdata", data.contextData, config, contextInline) && tail(w, "report");
}

bool ServerReportGenerator::writeEvent(IReportWriter& w, BugData& record, const KelvryConfig& config) {
    return writeEventDocument(w, EventKind::kServerError, record, config);
}

// ---- session ----

const char* SessionReportGenerator::contextText(const BugData& record) const {
    return static_cast<const SessionData&>(record).contextData;
}

bool SessionReportGenerator::writeReport(IReportWriter& w, BugData& record, const KelvryConfig& config,
                                         bool contextInline) {
    auto& data = static_cast<SessionData&>(record);
    mContextPosition = nullptr;
    // An unset or unknown type gives an empty type element rather than a failure.
    const char* type = data.sessionType == 0   ? "boot"
                       : data.sessionType == 1 ? "game"
                       : data.sessionType == 2 ? "server"
                                               : "";
    // Sessions use their own root element and carry no creation time, stack or screenshot.
    bool ok = head(w, "session") && element(w, "sku", data.titleId) &&
              element(w, "buildsignature", data.buildSignature) && element(w, "sessionid", data.sessionId) &&
              element(w, "type", type) && optInElements(w, config) &&
              writeContext(w, "contextdata", data.contextData, config, contextInline);
    // The server elements follow the context element, so a kept context position lies before them
    // in the document. Both strings must be non-null here, whereas the event replaces missing ones
    // by "unknown".
    if (ok && data.sessionType == 2) {
        ok = element(w, "servertype", data.serverInfo.serverType) &&
             element(w, "servername", data.serverInfo.serverName);
    }
    return ok && tail(w, "session");
}

bool SessionReportGenerator::writeEvent(IReportWriter& w, BugData& record, const KelvryConfig& config) {
    return writeEventDocument(w, EventKind::kSession, record, config);
}

} // namespace Vey::Kelvry
