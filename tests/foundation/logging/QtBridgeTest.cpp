/*
 * Checks how Qt log output turns into logger records, both through direct calls to
 * qtMessageHandler with a hand-made context and through qWarning once the bridge is installed. The
 * fixture gives Qt a recording handler before each test installs the bridge, so gPreviousSaw shows
 * what the bridge passes on. That order matters, because the bridge can only echo to a handler
 * that was in place before it.
 */
#include <gtest/gtest.h>

#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>

#include <string>
#include <vector>

#include "foundation/logging/Log.h"
#include "foundation/logging/QtMessageBridge.h"
#include "support/RecordingLogger.h"

namespace {

std::vector<QtMsgType> gPreviousSaw;

void previousHandler(QtMsgType type, const QMessageLogContext&, const QString&) {
    gPreviousSaw.push_back(type);
}

class QtBridge : public ::testing::Test {
protected:
    void SetUp() override {
        // The vector is global and outlives each fixture, so entries left by an earlier test would
        // upset the size checks.
        gPreviousSaw.clear();
        qInstallMessageHandler(&previousHandler);
    }
    void TearDown() override { vyx::uninstallQtMessageHandler(); }
    vyx::test::RecordingLogger logger;
};

TEST_F(QtBridge, MapsTypesToSeveritiesAndKeepsPercentAsWritten) {
    vyx::installQtMessageHandler(false);
    struct Case {
        QtMsgType type;
        const char* file;
        const char* function;
        const char* text;
        vyx::ILogger::Severity severity;
        std::string function_;
        std::string message;
    };
    const std::vector<Case> cases = {
        {QtWarningMsg, nullptr, nullptr, "careful 100%", vyx::ILogger::Debug, "?",
         "[Qt] [WARNING] file[?] careful 100%"},
        {QtWarningMsg, "qrc:/main.js", "onClick", "js %s {}", vyx::ILogger::Verbose, "onClick",
         "[Qt] [DEBUG] file[qrc:/main.js] js %s {}"},
        {QtFatalMsg, "view.cpp", "f", "dead", vyx::ILogger::Error, "f", "[Qt] [FATAL] file[view.cpp] dead"},
        {QtCriticalMsg, "a.qml", "g", "c", vyx::ILogger::Debug, "g", "[Qt] [CRITICAL] file[a.qml] c"},
        {QtInfoMsg, nullptr, nullptr, "\xc3\xa9", vyx::ILogger::Debug, "?", "[Qt] [INFO] file[?] \xc3\xa9"},
        {QtDebugMsg, nullptr, nullptr, "d", vyx::ILogger::Verbose, "?", "[Qt] [DEBUG] file[?] d"},
        {static_cast<QtMsgType>(6), nullptr, nullptr, "x", vyx::ILogger::Verbose, "?",
         "[Qt] [???] file[?] x"},
    };
    for (const Case& c : cases) {
        QMessageLogContext context(c.file, 1, c.function, "default");
        // Calling the handler directly lets QtFatalMsg be tried, since qFatal would end the
        // process.
        vyx::qtMessageHandler(c.type, context, QString::fromUtf8(c.text));
        ASSERT_FALSE(logger.records().empty());
        EXPECT_EQ(logger.records().back().severity, c.severity) << c.text;
        EXPECT_EQ(logger.records().back().function, c.function_) << c.text;
        EXPECT_EQ(logger.records().back().message, c.message);
    }
    // The loop looks only at the last record, so this catches a message that was logged twice.
    EXPECT_EQ(logger.records().size(), cases.size());
    EXPECT_TRUE(gPreviousSaw.empty());
}

TEST_F(QtBridge, EchoesToThePreviousHandlerOnlyWhenAsked) {
    vyx::installQtMessageHandler(true);
    vyx::installQtMessageHandler(true); // a second installation must not echo to itself
    qWarning("through qt %d%%", 5);
    ASSERT_EQ(logger.records().size(), 1u);
    EXPECT_EQ(logger.records()[0].message, "[Qt] [WARNING] file[?] through qt 5%");
    ASSERT_EQ(gPreviousSaw.size(), 1u);
    EXPECT_EQ(gPreviousSaw[0], QtWarningMsg);

    QMessageLogContext jsContext("x.js", 1, "fn", "default");
    vyx::qtMessageHandler(QtWarningMsg, jsContext, "w");
    ASSERT_EQ(gPreviousSaw.size(), 2u);
    // The echo carries the lowered type, not the QtWarningMsg that was passed in.
    EXPECT_EQ(gPreviousSaw[1], QtDebugMsg);
}

TEST_F(QtBridge, NothingIsLoggedWithoutALogger) {
    vyx::gLogger = nullptr;
    vyx::installQtMessageHandler(false);
    qWarning("nobody listens");
    EXPECT_TRUE(logger.records().empty());
}

} // namespace
