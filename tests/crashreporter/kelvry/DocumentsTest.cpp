/*
 * Checks the XML reports and JSON events made for crashes, asserts, desyncs, servers and sessions
 * against exact expected text. A shared fixture holds one configuration and pins the clock, so the
 * output is the same on every run. A test fills a record, passes it with that configuration to the
 * generator of its kind, and compares what the memory writer collected, either whole or by
 * fragments. The sample values carry characters that XML and JSON must escape, and some cases take
 * values away to see defaults and refusals.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crashreporter/kelvry/ReportGenerator.h"
#include "crashreporter/kelvry/ReportWriter.h"

namespace {

using namespace Vey::Kelvry;

// Stands in for the clock. The documents print whole seconds, so the 250 milliseconds must not
// show up in them.
void fixedNow(int64_t* seconds, uint32_t* milliseconds) {
    *seconds = 1714571109; // 2024-05-01 13:45:09 UTC
    *milliseconds = 250;
}

const char kSession[] = "0123456789abcdef01234567";
// Opening shared by the documents whose root element is report; the session report orders its
// elements differently and spells its head out.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><report><version>2</version>"
    "<sdkversion>20.3.1.1.1</sdkversion><sessionid>0123456789abcdef01234567</sessionid>";
const std::string kIds = "<optinstate>true</optinstate><uniqueidentifiers><hasheddeviceid>dev&lt;id&gt;"
                         "</hasheddeviceid><hasheduserid>user&apos;id</hasheduserid></uniqueidentifiers>";

class Documents : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is replaced for the whole process, not for one generator, which is why
        // TearDown takes the replacement out again.
        SetReportNowFunction(fixedNow);
        config.mpAllocator = Vey::Allocator::GetDefaultAllocator();
        config.mpTitleId = "sku&1";
        config.mpBuildSignature = "bs\"2\"";
        config.mbOptIn = 1;
        std::strcpy(config.mHashedDeviceId, "dev<id>");
        std::strcpy(config.mHashedUserId, "user'id");
        std::strcpy(config.mModuleInfo, "mod\r\ninfo");
    }
    void TearDown() override { SetReportNowFunction(nullptr); }

    // Copies the identity onto the record, because the report reads the title id from there:
    // setting only the record's pointer to null is enough to make writeReport fail.
    void fill(BugData& record) {
        record.titleId = config.mpTitleId;
        record.buildSignature = config.mpBuildSignature;
        std::strcpy(record.sessionId, kSession);
        record.sequence = 7;
    }

    // Runs the generator into a memory writer and returns the bytes written. With no ok pointer a
    // refusal fails the test; with one, the result goes to the caller and the text written up to
    // the failure is still returned.
    std::string report(ReportGenerator& generator, BugData& record, bool inlineContext = true,
                       bool* ok = nullptr) {
        std::string buffer(1 << 20, '\0');
        ReportMemoryWriter writer(buffer.data(), static_cast<int32_t>(buffer.size()));
        const bool written = generator.writeReport(writer, record, config, inlineContext);
        if (ok != nullptr) {
            *ok = written;
        } else {
            EXPECT_TRUE(written);
        }
        return buffer.substr(0, static_cast<size_t>(writer.size()));
    }

    std::string event(ReportGenerator& generator, BugData& record, bool* ok = nullptr) {
        std::string buffer(1 << 16, '\0');
        ReportMemoryWriter writer(buffer.data(), static_cast<int32_t>(buffer.size()));
        const bool written = generator.writeEvent(writer, record, config);
        if (ok != nullptr) {
            *ok = written;
        } else {
            EXPECT_TRUE(written);
        }
        return buffer.substr(0, static_cast<size_t>(writer.size()));
    }

    // A crash with three frames, each absolute address being the relative one plus 0x7f0000000000.
    // The category id stays unset, so the generator has to build it from the stack.
    CrashData crashRecord() {
        CrashData crash;
        fill(crash);
        crash.stackCount = 3;
        crash.stack[0] = reinterpret_cast<void*>(0x1000);
        crash.stack[1] = reinterpret_cast<void*>(0x2a0);
        crash.stack[2] = reinterpret_cast<void*>(0x3000);
        crash.absoluteStackCount = 3;
        crash.absoluteStack[0] = reinterpret_cast<void*>(0x7f0000001000);
        crash.absoluteStack[1] = reinterpret_cast<void*>(0x7f00000002a0);
        crash.absoluteStack[2] = reinterpret_cast<void*>(0x7f0000003000);
        // Besides XML's special characters this holds a control character and a lone 0xff, which
        // is not valid UTF-8; both come out as the replacement character EF BF BD.
        crash.contextData = "ctx <&> \x01 \xff";
        crash.attachment = "Man";
        crash.attachmentSize = 3;
        return crash;
    }

    KelvryConfig config;
};

// The category id comes from the first frame alone and keeps the space that precedes each address.
// The three attachment bytes appear base64-encoded in memdump.
TEST_F(Documents, CrashReportCharacterByCharacter) {
    CrashReportGenerator generator;
    CrashData crash = crashRecord();
    EXPECT_EQ(report(generator, crash),
              kHead +
                  "<type>crash</type><sku>sku&amp;1</sku><createtime>2024-05-01 13:45:09</createtime>"
                  "<buildsignature>bs&quot;2&quot;</buildsignature><systemconfig></systemconfig>"
                  "<categoryid> 0x1000</categoryid><stack> 0x1000 0x2a0 0x3000</stack>"
                  "<absolutestack> 0x7f0000001000 0x7f00000002a0 0x7f0000003000</absolutestack>"
                  "<threads></threads><screenshot></screenshot><memdump>TWFu</memdump>"
                  "<moduleinfo>mod&#13;&#10;info</moduleinfo>" +
                  kIds +
                  "<contextdata>ctx &lt;&amp;&gt; \xEF\xBF\xBD \xEF\xBF\xBD</contextdata></report>\r\n");

    // Measuring pass: the context is left out, its position kept, its length counted apart.
    const std::string measured = report(generator, crash, false);
    EXPECT_NE(measured.find("<contextdata></contextdata></report>\r\n"), std::string::npos);
    // The length counts escaped output, not input: the 11 raw bytes grow to 25, as the markup
    // characters take 4, 5 and 4 bytes and each replacement character 3.
    EXPECT_EQ(generator.contextLength(crash),
              static_cast<int32_t>(std::strlen("ctx &lt;&amp;&gt; \xEF\xBF\xBD \xEF\xBF\xBD")));

    // JSON has its own escaping: the ampersand of the title id stays as it is, and the quotes of
    // the build signature get a backslash. The sequence number 7 is written as a string.
    EXPECT_EQ(event(generator, crash),
              "{\"taxv\":\"2.0\",\"tidt\":\"kvsku\",\"tid\":\"sku&1\",\"rel\":\"prod\",\"v\":\"bs\\\"2\\\"\","
              "\"sdkv\":\"20.3.1.1.1\",\"sdkt\":\"kelvry\",\"ts_post\":\"2024-05-01T13:45:09\","
              "\"sid\":\"0123456789abcdef01234567\",\"entity_type\":\"player\",\"plat\":\"pc\","
              "\"et\":\"client_kelvry\",\"events\":[{\"core\":{\"en\":\"error\",\"s\":\"7\",\"gid\":\"0\","
              "\"pidt\":\"unknown\",\"pid\":\"unknown\",\"ts_event\":\"2024-05-01T13:45:09\",\"lev\":\"\","
              "\"lev_name\":\"\",\"is_sess\":true,\"is_player\":true,\"is_mlu\":false,"
              "\"custom\":{\"underage_flag\": \"null\"}},\"sid\":\"0123456789abcdef01234567\","
              "\"type\":\"crash\",\"catgid\":\" 0x1000\"}]}\r\n");
}

TEST_F(Documents, CrashDefaultsAndConsent) {
    CrashReportGenerator generator;
    CrashData crash;
    fill(crash);
    // An empty category id counts as unset; with no frames to build one from, the fallback is
    // 0x00.
    crash.categoryId = "";
    crash.contextData = "secret";
    config.mbOptIn = 0;
    config.mbRelativeCallstack = 0;
    config.mbIncludeMemoryDump = 0;
    crash.attachment = "Man";
    crash.attachmentSize = 3;
    const std::string text = report(generator, crash);
    EXPECT_NE(text.find("<categoryid>0x00</categoryid><stack></stack><threads>"), std::string::npos) << text;
    EXPECT_NE(text.find("<memdump></memdump>"), std::string::npos);
    EXPECT_NE(text.find("<optinstate>false</optinstate>"), std::string::npos);
    EXPECT_NE(text.find("<hasheduserid></hasheduserid>"), std::string::npos);
    EXPECT_NE(text.find("<contextdata></contextdata>"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // This element has to be absent altogether, while stack, memdump and contextdata stay in the
    // document as empty elements.
    EXPECT_EQ(text.find("absolutestack"), std::string::npos);

    // A category depth of 0 gives an empty element; a null title id fails the document at sku.
    config.mnCategoryCallstackDepth = 0;
    crash.stackCount = 1;
    EXPECT_NE(report(generator, crash).find("<categoryid></categoryid>"), std::string::npos);
    crash.titleId = nullptr;
    bool ok = true;
    const std::string partial = report(generator, crash, true, &ok);
    EXPECT_FALSE(ok);
    // Writing stops at the null value, so the text ends right after the opening tag, without a
    // closing one.
    EXPECT_EQ(partial.substr(partial.size() - 5), "<sku>");
}

// The category id is built from file and line. Condition, message and function are base64-encoded,
// while file is escaped as XML text. The context is written even though the call passes false for
// inlineContext.
TEST_F(Documents, AssertReport) {
    AssertReportGenerator generator;
    AssertData data;
    fill(data);
    data.condition = "x < y";
    data.function = "f&g";
    data.file = "a\"b.cpp";
    data.line = 42;
    data.severity = AssertSeverity::kError;
    data.stackCount = 1;
    data.stack[0] = reinterpret_cast<void*>(0x10);
    data.absoluteStackCount = 1;
    data.absoluteStack[0] = reinterpret_cast<void*>(0x7f10);
    data.contextData = "c\"d";
    EXPECT_EQ(
        report(generator, data, false),
        kHead +
            "<type>assert</type><sku>sku&amp;1</sku><createtime>2024-05-01 13:45:09</createtime>"
            "<buildsignature>bs&quot;2&quot;</buildsignature><systemconfig></systemconfig>"
            "<categoryid>a&quot;b.cpp:42</categoryid><condition>eCA8IHk=</condition>"
            "<message>W0ZBVEFMXSBBU1NFUlQgUmVwb3J0ZWQ=</message><file>a&quot;b.cpp</file><line>42</line>"
            "<function>ZiZn</function>" +
            kIds +
            "<severity>ERROR</severity><screenshot></screenshot><moduleinfo>mod&#13;&#10;info</moduleinfo>"
            "<stack> 0x10</stack><absolutestack> 0x7f10</absolutestack><contextdata>c&quot;d</contextdata>"
            "</report>\r\n");
    // An assert makes no event: writeEvent succeeds, as the helper checks, with nothing written.
    EXPECT_EQ(event(generator, data), "");
    EXPECT_EQ(generator.contextLength(data), 0);

    // Defaults, and texts longer than the encoding buffer are cut rather than overrun it.
    AssertData empty;
    fill(empty);
    empty.condition = nullptr;
    std::string longText(2000, 'm');
    empty.message = longText.c_str();
    const std::string text = report(generator, empty);
    EXPECT_NE(text.find("<categoryid>Unknown File:-1</categoryid><condition>ZmFsc2U=</condition>"),
              std::string::npos);
    EXPECT_NE(text.find("<function>VW5rbm93biBGdW5jdGlvbg==</function>"), std::string::npos);
    EXPECT_NE(text.find("<severity></severity>"), std::string::npos);
    const size_t open = text.find("<message>") + 9;
    // Base64 makes 4 characters of 3 bytes, so 508 characters are 127 groups and hold at most 381
    // of the 2000 bytes.
    EXPECT_EQ(text.find("</message>") - open, 508u);
}

TEST_F(Documents, DesyncReport) {
    DesyncReportGenerator generator;
    DesyncData data;
    fill(data);
    data.desyncId = "id>";
    data.group = -5;
    // XML forbids this closing sequence in plain text; escaping its last character is enough, and
    // the square brackets pass unchanged.
    data.desyncData = "dd]]>";
    EXPECT_EQ(report(generator, data),
              kHead +
                  "<type>desync</type><sku>sku&amp;1</sku><createtime>2024-05-01 13:45:09</createtime>"
                  "<buildsignature>bs&quot;2&quot;</buildsignature><systemconfig></systemconfig>"
                  "<categoryid></categoryid><desyncid>id&gt;</desyncid><desyncgroup>-5</desyncgroup>"
                  "<screenshot></screenshot>" +
                  kIds + "<desyncdata>dd]]&gt;</desyncdata></report>\r\n");
    // The event needs the category id.
    bool ok = true;
    (void)event(generator, data, &ok);
    // The report above accepted the same unset category id and wrote an empty element; the event
    // refuses it.
    EXPECT_FALSE(ok);
    data.categoryId = "cat";
    EXPECT_NE(event(generator, data).find("\"type\":\"desync\",\"catgid\":\"cat\",\"errid\":\"id>\"}]}\r\n"),
              std::string::npos);
    data.group = INT32_MIN;
    (void)report(generator, data, true, &ok);
    // INT32_MIN has no positive counterpart in 32 bits and is refused, whereas -5 was written.
    EXPECT_FALSE(ok);
}

TEST_F(Documents, ServerReport) {
    ServerReportGenerator generator;
    ServerData data;
    fill(data);
    data.categoryId = "c";
    data.serverName = "name\"";
    data.serverType = "type";
    data.errorText = "ignored";
    // With code 1 the error is written as disconnect and the error text is not used; with -1 below
    // the text itself is written, escaped.
    data.errorCode = 1;
    data.contextData = "ctx";
    EXPECT_EQ(report(generator, data),
              kHead +
                  "<type>server</type><sku>sku&amp;1</sku><createtime>2024-05-01 13:45:09</createtime>"
                  "<buildsignature>bs&quot;2&quot;</buildsignature><categoryid>c</categoryid>"
                  "<servertype>type</servertype><servername>name&quot;</servername>"
                  "<servererror>disconnect</servererror><screenshot></screenshot>" +
                  kIds + "<contextdata>ctx</contextdata></report>\r\n");
    EXPECT_NE(event(generator, data)
                  .find("\"sid\":\"0123456789abcdef01234567\",\"type\":\"servererror\","
                        "\"catgid\":\"c\",\"server_type\":\"type\",\"server_name\":\"name\\\"\","
                        "\"errid\":\"disconnect\"}]}\r\n"),
              std::string::npos);
    data.errorCode = -1;
    data.errorText = "</servererror><injected/>";
    EXPECT_NE(
        report(generator, data).find("<servererror>&lt;/servererror&gt;&lt;injected/&gt;</servererror>"),
        std::string::npos);
    data.serverName = nullptr;
    bool ok = true;
    (void)report(generator, data, true, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(Documents, SessionReport) {
    SessionReportGenerator generator;
    SessionData data;
    fill(data);
    // The number selects the names on both sides: 2 gives server and the event login, 1 gives game
    // and game_start, and 9, which matches neither, gives an empty type and boot_start.
    data.sessionType = 2;
    // An empty server name gives an empty element in the report but unknown in the event.
    data.serverInfo = ServerInfo{"st", ""};
    data.contextData = "c";
    EXPECT_EQ(report(generator, data),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><session><version>2</version>"
              "<sdkversion>20.3.1.1.1</sdkversion><sku>sku&amp;1</sku><buildsignature>bs&quot;2&quot;"
              "</buildsignature><sessionid>0123456789abcdef01234567</sessionid><type>server</type>" +
                  kIds +
                  "<contextdata>c</contextdata><servertype>st</servertype><servername></servername>"
                  "</session>\r\n");
    EXPECT_NE(event(generator, data).find("\"core\":{\"en\":\"login\""), std::string::npos);
    EXPECT_NE(
        event(generator, data)
            .find(
                "\"sid\":\"0123456789abcdef01234567\",\"server_type\":\"st\",\"server_name\":\"unknown\"}]}"),
        std::string::npos);
    data.sessionType = 1;
    const std::string game = report(generator, data);
    EXPECT_NE(game.find("<type>game</type>"), std::string::npos);
    // The server info is still set on the record; the change of session type alone keeps it out.
    EXPECT_EQ(game.find("servertype"), std::string::npos);
    EXPECT_NE(event(generator, data).find("\"en\":\"game_start\""), std::string::npos);
    data.sessionType = 9;
    EXPECT_NE(report(generator, data).find("<type></type>"), std::string::npos);
    EXPECT_NE(event(generator, data).find("\"en\":\"boot_start\""), std::string::npos);
}

TEST_F(Documents, EventWithEveryOptionalMember) {
    config.mpTitleIdType = "tt\"";
    std::strcpy(config.mCustomJson, "{\"a\":1}");
    std::strcpy(config.mMacAddress, "aa:bb");
    // This setting holds JSON and is inserted as it stands, as are the pidm, exp_info and subs
    // values; plain texts such as the locale are escaped, so its line feed becomes a backslash and
    // an n.
    std::strcpy(config.mDidm, "{\"d\":1}");
    std::strcpy(config.mLocale, "en\n");
    std::strcpy(config.mMid, "m<");
    std::strcpy(config.mDateOfBirth, "2000-01-01");
    std::strcpy(config.mPidm, "{\"p\":2}");
    std::strcpy(config.mExpInfo, "[1]");
    std::strcpy(config.mSubs, "[]");
    std::strcpy(config.mGameMode, "gm");
    std::strcpy(config.mModeType, "mt");
    std::strcpy(config.mGameType, "gt");
    std::strcpy(config.mMap, "map\x01");
    std::strcpy(config.mPlatform, "linux");
    std::strcpy(config.mPersonaId, "p1");
    std::strcpy(config.mPersonaIdType, "nucleus");
    std::strcpy(config.mLevel, "l");
    std::strcpy(config.mLevelName, "ln");
    std::strcpy(config.mEventTypePrefix, "game");
    std::strcpy(config.mReleaseType, "beta");
    config.mGameId = -12345678901LL;
    config.mbIsMlu = 1;
    CrashReportGenerator generator;
    CrashData crash = crashRecord();
    // A category id that is set wins over the one built from the stack.
    crash.categoryId = "cat";
    // With a birth date present, dob is written and the core's custom object holds the custom JSON
    // alone, with no underage flag.
    EXPECT_EQ(
        event(generator, crash),
        "{\"taxv\":\"2.0\",\"tidt\":\"tt\\\"\",\"tid\":\"sku&1\",\"rel\":\"beta\",\"v\":\"bs\\\"2\\\"\","
        "\"sdkv\":\"20.3.1.1.1\",\"sdkt\":\"kelvry\",\"ts_post\":\"2024-05-01T13:45:09\","
        "\"sid\":\"0123456789abcdef01234567\",\"entity_type\":\"player\",\"plat\":\"linux\","
        "\"et\":\"game_kelvry\",\"custom\":{\"kvsku\": \"tt\\\"\" \"a\":1},\"mac\":\"aa:bb\","
        "\"didm\":{\"d\":1},\"loc\":\"en\\n\",\"custom\":{\"game_attr\":{\"mid\":\"m<\"}},"
        "\"events\":[{\"core\":{\"en\":\"error\",\"s\":\"7\",\"gid\":\"-12345678901\",\"pidt\":\"nucleus\","
        "\"pid\":\"p1\",\"ts_event\":\"2024-05-01T13:45:09\",\"lev\":\"l\",\"lev_name\":\"ln\","
        "\"dob\":\"2000-01-01\",\"pidm\":{\"p\":2},\"exp_info\":[1],\"subs\":[],\"game_mode\":\"gm\","
        "\"mode_type\":\"mt\",\"game_type\":\"gt\",\"map\":\"map\\u0001\",\"is_sess\":true,"
        "\"is_player\":true,\"is_mlu\":true,\"custom\":{\"a\":1}},\"sid\":\"0123456789abcdef01234567\","
        "\"type\":\"crash\",\"catgid\":\"cat\"}]}\r\n");

    // Without a birth date the custom JSON joins the underage flag.
    config.mDateOfBirth[0] = '\0';
    // The outer braces of the custom JSON are dropped here, so its member follows the flag inside
    // one object.
    EXPECT_NE(event(generator, crash).find("\"custom\":{\"underage_flag\": \"null\",\"a\":1}}"),
              std::string::npos);
}

// The document up to the end of the sdkversion element takes 101 bytes, one more than the buffer
// holds, so the writer runs full inside the head and writeReport has to return false.
TEST_F(Documents, WriterAtCapacityEndsTheDocument) {
    CrashReportGenerator generator;
    CrashData crash = crashRecord();
    char buffer[100];
    ReportMemoryWriter writer(buffer, sizeof(buffer));
    EXPECT_FALSE(generator.writeReport(writer, crash, config, true));
    EXPECT_LE(writer.size(), 100);
    // Read by length, since a full buffer leaves no room for a terminator.
    EXPECT_EQ(std::string(buffer, 5), "<?xml");
}

} // namespace
