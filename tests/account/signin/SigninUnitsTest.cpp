// The pure pieces of the sign-in flow: addresses, locales, the page's result, the window's place
// and the object the page talks to.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QUrl>
#include <QUrlQuery>

#include "account/signin/AuthCodeCoordinator.h"
#include "account/signin/AuthProxy.h"
#include "account/signin/AuthViewDelegate.h"
#include "account/signin/SignInUrls.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"
#include "ui/windowing/WindowConfiguration.h"

using namespace vyx;
using services::settings::ConfigScope;
using services::settings::ConfigSystem;

namespace {

// Keeps the items in the order of the address, so comparing with a Query also catches a reordered,
// doubled or missing parameter.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> out;
    // FullyDecoded undoes the percent-encoding. An `&` inside a value survives as part of that
    // value only if the builder escaped it.
    for (const auto& item : QUrlQuery(QUrl(QString::fromStdString(url))).queryItems(QUrl::FullyDecoded)) {
        out.emplace_back(item.first.toStdString(), item.second.toStdString());
    }
    return out;
}

// Each call returns a fresh set, so a test can change one field, as the linking case does with the
// challenge, without touching the others.
auth::AuthUrlInputs inputs() {
    auth::AuthUrlInputs in;
    in.loginUrl = "https://login.example.test";
    in.clientId = "client";
    in.codeChallenge = "challenge";
    in.locale = "de_DE";
    in.nonce = "17";
    in.pcSign = "sig.nature";
    return in;
}

using Query = std::vector<std::pair<std::string, std::string>>;

TEST(SignInUrls, PlainSignInAndPartnerLinking) {
    const std::string plain = auth::buildAuthUrl(AuthCodeRequest{0, 0, ""}, inputs());
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test that yields 0 or npos.
    EXPECT_EQ(plain.rfind("https://login.example.test/connect/auth?", 0), 0u) << plain;
    EXPECT_EQ(queryOf(plain), (Query{{"code_challenge", "challenge"},
                                     {"code_challenge_method", "S256"},
                                     {"client_id", "client"},
                                     {"response_type", "code id_token"},
                                     {"redirect_uri", "qrc:///html/login_successful.html"},
                                     {"display", "quarroClient/login"},
                                     {"locale", "de_DE"},
                                     {"nonce", "17"},
                                     {"pc_sign", "sig.nature"}}));

    // An empty challenge is allowed when linking. The prefix expected below has client_id directly
    // after the `?`, where the plain address has code_challenge.
    auth::AuthUrlInputs noChallenge = inputs();
    noChallenge.codeChallenge.clear();
    const std::string link = auth::buildAuthUrl(AuthCodeRequest{1, 1, "partner&token=1"}, noChallenge);
    EXPECT_EQ(link.rfind("https://login.example.test/connect/linking/ondevice?client_id=client&", 0), 0u)
        << link;
    const Query q = queryOf(link);
    // Stops the test here, since size() is unsigned and `q.size() - 2` would wrap around on a
    // shorter list.
    ASSERT_GE(q.size(), 2u);
    EXPECT_EQ(q[q.size() - 2], (std::pair<std::string, std::string>{"external_party", "xbox"}));
    // The token holds `&` and `=` on purpose. Unescaped it would come apart into
    // xbox_pc_token=partner and token=1, and the last item would be a different one.
    EXPECT_EQ(q.back(), (std::pair<std::string, std::string>{"xbox_pc_token", "partner&token=1"}));

    // An empty client id still leaves the parameter in the address, with nothing after the equals
    // sign.
    EXPECT_EQ(auth::buildLogoutUrl("https://login.example.test", ""),
              "https://login.example.test/connect/logout?client_id=");
    EXPECT_EQ(auth::buildLogoutUrl("https://login.example.test", "c1"),
              "https://login.example.test/connect/logout?client_id=c1");
}

TEST(SignInUrls, Locales) {
    ConfigSystem config;
    // The configuration is published through a global pointer to a local object, so it has to be
    // cleared again before the test returns.
    services::settings::gConfigSystem = &config;
    test::RecordingLogger logger;
    EXPECT_EQ(getAuthLocale("pt-br"), "pt_BR");
    // The script tag becomes a region here, so the mapping is more than a change of case and
    // separator.
    EXPECT_EQ(getAuthLocale("zh-hant"), "zh_TW");
    EXPECT_EQ(logger.records().size(), 0u);
    // No default language is configured yet, so an unknown code ends at en_US and leaves one
    // record that names it.
    EXPECT_EQ(getAuthLocale("xx"), "en_US");
    EXPECT_EQ(logger.count("Cannot find language with code [xx]"), 1u);
    // The default is itself a language code and goes through the same mapping: `fr` comes back as
    // fr_FR.
    config.set("location.defaultLanguage", "fr", ConfigScope::Application);
    EXPECT_EQ(getAuthLocale("yy"), "fr_FR");
    // A default that is unknown too ends at en_US.
    config.set("location.defaultLanguage", "nope", ConfigScope::Application);
    EXPECT_EQ(getAuthLocale("zz"), "en_US");
    services::settings::gConfigSystem = nullptr;
}

TEST(SignInUrls, RedirectResults) {
    struct Case {
        std::string url;
        auth::RedirectStatus status;
        std::string code;
        std::string idToken;
    };
    const std::string base = auth::kRedirectUri;
    // Values are read from the fragment or the query and are percent-decoded, so `a%2Eb` gives
    // `a.b`. A missing code or token is still Accepted and comes back empty. Scheme, host and path
    // all have to match: the second qrc address differs from the base only in its host, the third
    // only in its path. Refused addresses yield neither value, even when they carry a code.
    const Case cases[] = {
        {base + "#code=c1&id_token=a.b.c", auth::RedirectStatus::Accepted, "c1", "a.b.c"},
        {base + "?code=c1&id_token=a.b.c", auth::RedirectStatus::Accepted, "c1", "a.b.c"},
        {base + "#id_token=a%2Eb", auth::RedirectStatus::Accepted, "", "a.b"},
        {base, auth::RedirectStatus::Accepted, "", ""},
        {"https://evil.example/html/login_successful.html#code=c1", auth::RedirectStatus::WrongAddress, "",
         ""},
        {"qrc://evil/html/login_successful.html#code=c1", auth::RedirectStatus::WrongAddress, "", ""},
        {"qrc:///html/other.html#code=c1", auth::RedirectStatus::WrongAddress, "", ""},
        {"javascript:alert(1)", auth::RedirectStatus::WrongAddress, "", ""},
        {"", auth::RedirectStatus::WrongAddress, "", ""},
        {base + "#code=" + std::string(70000, 'x'), auth::RedirectStatus::TooLong, "", ""},
    };
    for (const Case& c : cases) {
        // Both outputs start with a leftover value, which shows that the parser overwrites them on
        // every result, including the refusals.
        std::string code = "stale";
        std::string idToken = "stale";
        // The failure text is cut to 80 characters because one case is more than 70000 long.
        EXPECT_EQ(auth::parseSignInRedirect(c.url, code, idToken), c.status) << c.url.substr(0, 80);
        EXPECT_EQ(code, c.code) << c.url.substr(0, 80);
        EXPECT_EQ(idToken, c.idToken) << c.url.substr(0, 80);
    }
}

TEST(AuthViewDelegate, WindowPlacement) {
    struct Case {
        int32_t w, h;
        int32_t x, y, width, height;
    };
    // Each side is 0.9 of the screen, capped at 496 x 840, and the rest is split evenly. For 1920
    // x 1040 both caps apply: x = (1920 - 496) / 2 = 712 and y = (1040 - 840) / 2 = 100. For 500 x
    // 700 neither does: 450 x 630 with margins of 25 and 35. A screen of size zero gets the full
    // window at 0, 0 instead of an empty one.
    const Case cases[] = {
        {1920, 1040, 712, 100, 496, 840},
        {500, 700, 25, 35, 450, 630},
        {551, 935, 28, 48, 496, 840}, // 0.9 x 551 = 495.9 rounds to 496; a margin of 47.5 rounds up
        {0, 0, 0, 0, 496, 840},
    };
    for (const Case& c : cases) {
        const auto p = components::auth::authWindowPlacement(c.w, c.h);
        EXPECT_EQ(p.x, c.x) << c.w << "x" << c.h;
        EXPECT_EQ(p.y, c.y) << c.w << "x" << c.h;
        EXPECT_EQ(p.width, c.width) << c.w << "x" << c.h;
        EXPECT_EQ(p.height, c.height) << c.w << "x" << c.h;
    }
}

TEST(AuthViewDelegate, ConfigurationOfTheSignInWindow) {
    auto proxy = std::make_shared<components::auth::AuthProxy>();
    components::auth::AuthViewDelegate delegate(proxy);
    // Casting the address gives null on a wrong type, where casting the reference would throw, so
    // the assertion below can report it.
    auto* config = dynamic_cast<services::windowing::WebWindowConfiguration*>(&delegate.configuration());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->scale, 1.0F);
    EXPECT_EQ(config->scaleOption, 0);
    EXPECT_EQ(config->windowFlags, 0x6801);
    EXPECT_EQ(config->qmlSource, "qrc:/qml/SpaWebView.qml");
    EXPECT_EQ(config->sourceOption, 1);
    EXPECT_EQ(config->backgroundColor, 0xffffffffU);
    EXPECT_FALSE(config->backgroundOption);
    EXPECT_EQ(config->title, "Client_Window_Title");
    EXPECT_EQ(config->maximumWidth, -1);
    EXPECT_EQ(config->maximumHeight, -1);
    ASSERT_EQ(config->proxies.size(), 1u);
    // Comparing shared pointers compares addresses: the window has to expose this very object, not
    // another proxy.
    EXPECT_EQ(config->proxies[0], proxy);
    EXPECT_TRUE(config->disableRightClick);
}

TEST(AuthProxy, WhatThePageSeesAndCauses) {
    test::RecordingLogger logger;
    components::auth::AuthProxy proxy;
    EXPECT_EQ(proxy.name(), "authenticationJsHelper");
    EXPECT_EQ(proxy.property("online").toBool(), true);
    EXPECT_EQ(proxy.property("currentEnvironment").toString(), QStringLiteral("production"));
    EXPECT_EQ(proxy.property("showAgeUpFlow").toBool(), false);
    // The write is reported as successful, yet the value read back stays false, so the page cannot
    // switch the flow on.
    EXPECT_TRUE(proxy.setProperty("showAgeUpFlow", true));
    EXPECT_EQ(proxy.property("showAgeUpFlow").toBool(), false);

    // A spy counts only what is emitted after its creation, so all three have to exist before the
    // first call.
    QSignalSpy login(&proxy, &components::auth::AuthProxy::loginSuccess);
    QSignalSpy error(&proxy, &components::auth::AuthProxy::loginError);
    QSignalSpy logout(&proxy, &components::auth::AuthProxy::logoutSuccess);
    // Calls go by name through Qt's meta-object, so they work only while these methods stay slots
    // or invokable. On the same thread they run at once, and the results can be checked directly
    // afterwards.
    QMetaObject::invokeMethod(&proxy, "onNuxBegin", Q_ARG(QString, QStringLiteral("step1")));
    QMetaObject::invokeMethod(&proxy, "onNuxEnd", Q_ARG(QString, QStringLiteral("step2")));
    // The two NUX steps are only logged; none of the three signals may fire for them.
    EXPECT_EQ(login.count() + error.count() + logout.count(), 0);
    ASSERT_EQ(logger.records().size(), 2u);
    EXPECT_EQ(logger.records()[0].severity, ILogger::Debug);
    EXPECT_EQ(logger.records()[0].message, "NUX begin step: step1");
    EXPECT_EQ(logger.records()[0].function, "vyx::components::auth::AuthProxy::onNuxBegin");
    EXPECT_EQ(logger.records()[1].message, "NUX end step: step2");

    QMetaObject::invokeMethod(&proxy, "onLoginSuccess", Q_ARG(QString, QStringLiteral("u")));
    QMetaObject::invokeMethod(&proxy, "onAuthenticationError", Q_ARG(QString, QStringLiteral("e")),
                              Q_ARG(QString, QStringLiteral("c")));
    QMetaObject::invokeMethod(&proxy, "onLogoutSuccess");
    ASSERT_EQ(login.count(), 1);
    EXPECT_EQ(login[0][0].toString(), QStringLiteral("u"));
    ASSERT_EQ(error.count(), 1);
    // The first index picks the emission, the second the argument: the code has to arrive as the
    // second argument.
    EXPECT_EQ(error[0][1].toString(), QStringLiteral("c"));
    EXPECT_EQ(logout.count(), 1);
}

} // namespace
