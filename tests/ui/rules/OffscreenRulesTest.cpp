/*
 * Runs tables of inputs through small rule functions: the next refresh interval, the place of a
 * page in its overlay and the match of a host against an allowed site. Each row stands alone, with
 * its expected result beside its inputs. The last test calls the URL opener itself and expects a
 * refusal for each URL it passes.
 */
#include <gtest/gtest.h>

#include <QString>

#include "ui/offscreen/OffscreenRules.h"
#include "ui/windowing/QmlWebView.h"

using namespace vyx::services;

TEST(RefreshInterval, AdjustsTowardTheMeasuredGapAndClamps) {
    // The result is the measured gap plus the difference to the previous interval divided by the
    // rate, cut toward zero and then clamped. A rate of 0 gives 14 + 6 / 1 = 20, and -3 gives the
    // same.
    const struct {
        int64_t interval, measured, rate, minimum, maximum, expected;
    } cases[] = {
        {20, 14, 10, 15, 25, 15},                           // 14 + 6 / 10 = 14, clamped up
        {20, 40, 10, 15, 25, 25},                           // 40 - 20 / 10 = 38, clamped down
        {20, 20, 10, 15, 25, 20}, {20, 18, 10, 15, 25, 18}, // 18 + 2 / 10 = 18
        {25, 10, 2, 5, 30, 17},                             // 10 + 15 / 2 = 17
        {20, 30, 4, 15, 25, 25},                            // 30 - 10 / 4 = 28 (toward zero), clamped
        {15, 17, 4, 10, 25, 17},                            // 17 - 2 / 4 = 17
        {20, 14, 0, 15, 25, 20},                            // a rate of 0 counts as 1: the previous interval
        {20, 14, -3, 10, 25, 20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qtUtils::nextRefreshInterval(c.interval, c.measured, c.rate, c.minimum, c.maximum),
                  c.expected)
            << c.interval << " " << c.measured << " " << c.rate;
    }
}

TEST(Alignment, PlacesThePageInTheOverlay) {
    const QSize overlay(800, 600);
    const QSize page(600, 400);
    // The spare room is 800 - 600 = 200 across and 600 - 400 = 200 down; 0x10 and 0x20 each give
    // half of it on their own axis. When 0x01 and 0x02 are set beside 0x10, the offset is 0.
    const struct {
        int alignment;
        QPoint expected;
    } cases[] = {
        {0x30, {100, 100}}, {0x01 | 0x08, {0, 200}}, {0x02 | 0x04, {200, 0}},      {0, {0, 0}},
        {0x10, {100, 0}},   {0x20, {0, 100}},        {0x01 | 0x02 | 0x10, {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qtUtils::alignedPageOffset(overlay, page, c.alignment), c.expected) << c.alignment;
    }
}

TEST(AllowedSites, WholeHostLabelsOnly) {
    // A plain entry matches the host itself and its subdomains, an entry with a leading dot its
    // subdomains only. The match must start at a label, which keeps evilexample.com out.
    const struct {
        const char* host;
        const char* entry;
        bool allowed;
    } cases[] = {
        {"example.com", "example.com", true},
        {"a.example.com", "example.com", true},
        {"A.Example.COM", "example.com", true},
        {"evilexample.com", "example.com", false},
        {"example.com.evil.net", "example.com", false},
        {"a.example.com", ".example.com", true},
        {"SHOP.Example.com", ".example.com", true},
        {"example.com", ".example.com", false},
        {"evilexample.com", ".example.com", false},
        {"example.com", "", false},
        {"example.com", " example.com ", true},
        {"", "example.com", false},
        {"x.com", ".", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowing::hostMatchesAllowedSite(QString::fromUtf8(c.host), QString::fromUtf8(c.entry)),
                  c.allowed)
            << c.host << " vs " << c.entry;
    }
}

TEST(AllowedSites, RefusesInvalidAndLocalUrls) {
    EXPECT_FALSE(windowing::openExternalUrl(QUrl()));
    EXPECT_FALSE(windowing::openExternalUrl(QUrl::fromLocalFile(QStringLiteral("/etc/passwd"))));
    EXPECT_FALSE(windowing::openExternalUrl(QUrl(QStringLiteral("javascript:alert(1)"))));
}
