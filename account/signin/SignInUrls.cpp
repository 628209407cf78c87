/*
 * Builds the addresses of the sign-in and sign-out pages and takes apart the address a finished
 * sign-in page hands back. The functions keep nothing between calls except a constant locale
 * table. The two halves of a sign-in meet in kRedirectUri: buildAuthUrl sends it as the place to
 * return to, and parseSignInRedirect turns down a result for another address.
 */
#include "account/signin/SignInUrls.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <QUrl>
#include <QUrlQuery>

namespace vyx::auth {

std::string buildAuthUrl(const AuthCodeRequest& request, const AuthUrlInputs& inputs) {
    // Every flow other than 1 gets the plain sign-in path.
    const char* path = request.flow == 1 ? "/connect/linking/ondevice" : "/connect/auth";
    QUrl url(QString::fromStdString(inputs.loginUrl + path));
    QUrlQuery query;
    // The challenge and its method go in together or not at all, so an empty challenge leaves no
    // lone method behind.
    if (!inputs.codeChallenge.empty()) {
        query.addQueryItem(QStringLiteral("code_challenge"), QString::fromStdString(inputs.codeChallenge));
        query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    }
    query.addQueryItem(QStringLiteral("client_id"), QString::fromStdString(inputs.clientId));
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code id_token"));
    query.addQueryItem(QStringLiteral("redirect_uri"), QString::fromLatin1(kRedirectUri));
    query.addQueryItem(QStringLiteral("display"), QStringLiteral("quarroClient/login"));
    query.addQueryItem(QStringLiteral("locale"), QString::fromStdString(inputs.locale));
    query.addQueryItem(QStringLiteral("nonce"), QString::fromStdString(inputs.nonce));
    query.addQueryItem(QStringLiteral("pc_sign"), QString::fromStdString(inputs.pcSign));
    // Decided by linkingType alone, not by flow: flow 1 with linkingType 0 opens the linking path
    // without a partner token.
    if (request.linkingType == 1) {
        query.addQueryItem(QStringLiteral("external_party"), QStringLiteral("xbox"));
        query.addQueryItem(QStringLiteral("xbox_pc_token"), QString::fromStdString(request.externalToken));
    }
    url.setQuery(query);
    return url.toString().toStdString();
}

std::string buildLogoutUrl(const std::string& loginUrl, const std::string& clientId) {
    QUrl url(QString::fromStdString(loginUrl + "/connect/logout"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), QString::fromStdString(clientId));
    url.setQuery(query);
    return url.toString().toStdString();
}

std::string authLocaleFor(const std::string& language) {
    static const std::unordered_map<std::string, std::string> kLocales = {
        {"en", "en_US"}, {"de", "de_DE"}, {"es-mx", "es_MX"},   {"es", "es_ES"},      {"fr", "fr_FR"},
        {"it", "it_IT"}, {"ja", "ja_JP"}, {"ko", "ko_KR"},      {"pl", "pl_PL"},      {"pt-br", "pt_BR"},
        {"ru", "ru_RU"}, {"th", "th_TH"}, {"zh-hans", "zh_CN"}, {"zh-hant", "zh_TW"},
    };
    // The match is exact and case-sensitive: "pt-br" gives "pt_BR", while "pt" and "pt-BR" both
    // give an empty string.
    const auto it = kLocales.find(language);
    return it != kLocales.end() ? it->second : std::string();
}

RedirectStatus parseSignInRedirect(const std::string& url, std::string& code, std::string& idToken) {
    code.clear();
    idToken.clear();
    // Checked before the text is copied or parsed; 65536 bytes still pass, 65537 do not. Both
    // outputs are already empty here, so a refused result never leaves old values with the caller.
    if (url.size() > kMaxRedirectBytes) {
        return RedirectStatus::TooLong;
    }
    // The response type "code id_token" answers in the fragment.
    std::string text = url;
    // QUrlQuery reads only the query, so the fragment is made into one:
    // "login_successful.html#code=a&id_token=b" becomes "login_successful.html?code=a&id_token=b".
    std::replace(text.begin(), text.end(), '#', '?');
    const QUrl parsed(QString::fromStdString(text));
    const QUrl expected(QString::fromLatin1(kRedirectUri));
    if (!parsed.isValid() || parsed.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment) != expected) {
        return RedirectStatus::WrongAddress;
    }
    const QUrlQuery query(parsed);
    code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).toStdString();
    idToken = query.queryItemValue(QStringLiteral("id_token"), QUrl::FullyDecoded).toStdString();
    return RedirectStatus::Accepted;
}

} // namespace vyx::auth
