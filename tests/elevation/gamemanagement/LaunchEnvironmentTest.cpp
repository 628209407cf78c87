/*
 * Checks two separate steps of a launch: turning launch data plus extra variables into one
 * NUL-separated text block, and getting from an active session to a user, a profile and an
 * environment. The block tests start from fully filled data and blank chosen fields, then split
 * the block back into entries to compare names, values and order. The session test replaces the
 * system's session list with a fixed one, but looks up a real account on the machine.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include <unistd.h>

#include "elevation/gamemanagement/LaunchEnvironment.h"
#include "elevation/platform/IUserSession.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::services::gameManagement::EnvironmentData;
using vyx::services::gameManagement::prepareLaunchEnvironment;

// Gives each string field its own value, so a field written under the wrong variable name shows in
// the comparison. offlineMode is left at its default, which the sorted list below expects to read
// as false.
EnvironmentData fullData() {
    EnvironmentData d;
    d.authToken = "tok";
    d.authCode = "code";
    d.launchCode = "lc";
    d.rtpLaunchCode = "rtp";
    d.contentId = "cid";
    d.connectionId = "conn";
    d.sessionKey = "sk";
    d.gameLocale = "en_US";
    d.launchEnvironment = "prod";
    d.launchUserId = "uid";
    return d;
}

// Splits at NULs and stops at the first empty entry. For "A=x\0B=y\0\0" the start lands on the
// last NUL after "B=y", giving two entries. Each entry must have a NUL behind it, because the next
// start is computed from the position found.
std::vector<std::string> entries(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size() && text[start] != '\0') {
        const size_t end = text.find('\0', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(LaunchEnvironment, HoldsEveryVariableSortedAndDoublyTerminated) {
    std::string text;
    // ContentId is passed in as "old" but expected as "cid": launch data wins over a variable of
    // the same name, while the unrelated Other is kept.
    ASSERT_TRUE(prepareLaunchEnvironment(fullData(), {{"Other", "x"}, {"ContentId", "old"}}, text));
    // Vector equality also checks the order. authToken is expected twice, under the generic and
    // the user token names.
    const std::vector<std::string> expected = {"ContentId=cid",
                                               "Other=x",
                                               "PallackSessionKey=sk",
                                               "VeyAuthCode=code",
                                               "VeyConnectionId=conn",
                                               "VeyGameLocale=en_US",
                                               "VeyGenericAuthToken=tok",
                                               "VeyLaunchCode=lc",
                                               "VeyLaunchEnv=prod",
                                               "VeyLaunchOfflineMode=false",
                                               "VeyLaunchUserAuthToken=tok",
                                               "VeyLaunchVeyID=uid",
                                               "VeyRtPLaunchCode=rtp"};
    EXPECT_EQ(entries(text), expected);
    // Guards the substr below, where size() - 2 would wrap around for a shorter text.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), std::string(2, '\0'));
}

TEST(LaunchEnvironment, OptionalAndEmptyValues) {
    EnvironmentData d = fullData();
    d.authCode.clear();
    d.launchUserId.clear();
    d.rtpLaunchCode.clear();
    d.offlineMode = true;
    std::string text;
    ASSERT_TRUE(prepareLaunchEnvironment(d, {}, text));
    const std::vector<std::string> e = entries(text);
    auto has = [&](const std::string& entry) { return std::find(e.begin(), e.end(), entry) != e.end(); };
    // An empty rtpLaunchCode still produces its variable, with nothing after the equals sign,
    // whereas an empty authCode or launchUserId drops the variable altogether.
    EXPECT_TRUE(has("VeyRtPLaunchCode="));
    EXPECT_TRUE(has("VeyLaunchOfflineMode=true"));
    for (const std::string& entry : e) {
        // With position 0, rfind can match only at the start, so 0 means the entry begins with
        // this name.
        EXPECT_NE(entry.rfind("VeyAuthCode=", 0), 0u);
        EXPECT_NE(entry.rfind("VeyLaunchVeyID=", 0), 0u);
    }
}

TEST(LaunchEnvironment, MissingRequiredValueFailsBeforeWriting) {
    vyx::test::RecordingLogger logger;
    // Each pass starts from full data again, so exactly one required field is empty and it alone
    // explains the refusal.
    for (auto field : {&EnvironmentData::authToken, &EnvironmentData::launchCode, &EnvironmentData::contentId,
                       &EnvironmentData::connectionId, &EnvironmentData::sessionKey}) {
        EnvironmentData d = fullData();
        d.*field = "";
        std::string text = "untouched";
        EXPECT_FALSE(prepareLaunchEnvironment(d, {}, text));
        EXPECT_EQ(text, "untouched");
    }
    EXPECT_TRUE(logger.contains("[GLS] Cannot get environment variable block: invalid input data"));
}

TEST(LaunchEnvironment, SizeLimitIsInclusive) {
    vyx::test::RecordingLogger logger;
    // "A=" + value + NUL + NUL
    std::string text;
    // 2 characters of "A=", 32763 of value and 2 NULs make 32767, the longest accepted. One more
    // value character makes 32768, which is refused although the text has already been filled.
    EXPECT_TRUE(vyx::foundation::serializeEnvironment({{"A", std::string(32767 - 4, 'v')}}, text));
    EXPECT_EQ(text.size(), 32767u);
    EXPECT_FALSE(vyx::foundation::serializeEnvironment({{"A", std::string(32768 - 4, 'v')}}, text));
    EXPECT_EQ(text.size(), 32768u);
    EXPECT_TRUE(logger.contains("Cannot serialize environment: the result is too long, 32768"));
}

// Answers with the list it was built from, so which session is chosen depends on the test's data
// alone.
class FakeSessions : public vyx::services::platform::ISessionSource {
public:
    explicit FakeSessions(std::vector<vyx::services::platform::SessionInfo> s) : mSessions(std::move(s)) {}
    std::vector<vyx::services::platform::SessionInfo> sessions() override { return mSessions; }

private:
    std::vector<vyx::services::platform::SessionInfo> mSessions;
};

TEST(UserSession, FirstActiveSessionGivesTheUser) {
    using vyx::services::platform::obtainActiveUserCredentials;
    FakeSessions none({{"1", 0, false}});
    EXPECT_EQ(obtainActiveUserCredentials(none), nullptr);
    const uint32_t me = static_cast<uint32_t>(getuid());
    // The inactive session comes first and must be passed over. The active one carries the uid
    // running the test, so that account's name, groups and home can be looked up.
    FakeSessions second({{"1", 65534, false}, {"2", me, true}});
    auto credentials = obtainActiveUserCredentials(second);
    ASSERT_NE(credentials, nullptr);
    EXPECT_EQ(credentials->uid, me);
    EXPECT_FALSE(credentials->groups.empty());
    auto profile = vyx::services::platform::loadUserProfile(*credentials);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->userName, credentials->userName);
    auto environment = vyx::services::platform::createUserEnvironment(*credentials, *profile);
    ASSERT_NE(environment, nullptr);
    EXPECT_EQ((*environment)[0], "HOME=" + profile->home);
    // The system source answers without failing, whatever the machine has.
    auto system = vyx::services::platform::makeSystemSessionSource();
    system->sessions();
}

} // namespace
