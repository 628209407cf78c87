/*
 * Checks the Zentha UI module from C++ and from a loaded QML page: markup conversion, link
 * styling, enum name lists, layout direction and key state. Expected colours are read through
 * token() from the ZenthaContext singleton instead of being written out, so a palette change does
 * not disturb the tests. The cases share process-wide state, namely the QML type registration, the
 * application's layout direction and the tracked key state, so a test that changes the direction
 * or presses a key also undoes it. Key events are sent synchronously, while direction changes and
 * rendering are polled with waitUntil().
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include "ui/zentha/EnumHolders.h"
#include "ui/zentha/KeyHandler.h"
#include "ui/zentha/ParsedRichText.h"
#include "ui/zentha/Registration.h"
#include "ui/zentha/Typography.h"
#include "ui/zentha/ZenthaContext.h"

using namespace vyx::zentha;

namespace {

// Polls done() while running the event loop, so queued signals and window events can arrive. The
// condition is tested before the deadline, so a result that comes in during the last pass still
// counts even if the time is up.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

// A name that is not in the token map gives an empty string, not an error. Comparing two such
// lookups would succeed without proving anything, which is why TextLinkColoursAndUnderlines also
// checks that a token has a value.
QString token(const char* name) {
    return ZenthaContext::instance()->tokens().value(QLatin1String(name)).toString();
}

class ZenthaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite setup runs again when gtest repeats the tests in one process; the static flag
        // keeps the QML types from being registered twice.
        static bool registered = false;
        if (!registered) {
            registerZenthaQmlTypes();
            registered = true;
        }
    }
};

TEST_F(ZenthaTest, MarkupToRichText) {
    // strong and red both set font-weight, so their order in a class attribute shows which one
    // wins. The blank class has an empty colour, which must leave no style attribute at all.
    const QVariantMap classes{
        {QStringLiteral("strong"), QVariantMap{{QStringLiteral("font-weight"), QStringLiteral("600")}}},
        {QStringLiteral("red"), QVariantMap{{QStringLiteral("color"), QStringLiteral("#f00")},
                                            {QStringLiteral("font-weight"), QStringLiteral("700")}}},
        {QStringLiteral("blank"), QVariantMap{{QStringLiteral("color"), QString()}}},
    };
    const QString link300 = token("colorBrandPrimary300");
    const QString link200 = token("colorBrandPrimary200");
    // The later class wins: "strong red" gives weight 700, "red   strong" gives 600, and repeated
    // spaces between names do not matter. An inline style attribute is dropped while id stays.
    // White space between two elements disappears from the output but stays in the plain text,
    // which has its tags cut out and its entities left undecoded. Only TextLink elements add to
    // links, a plain anchor does not; without a link attribute, "nolink" is used for both the href
    // and the list.
    const struct {
        const char* input;
        QString output;
        QString plain;
        QStringList links;
    } cases[] = {
        {"Hello", "Hello", "Hello", {}},
        {"<b>Hi</b> <i>there</i>", "<b>Hi</b><i>there</i>", "Hi there", {}},
        {"<p></p><br/>", "<p/><br/>", "", {}},
        {"<span style=\"color:red\" id=\"x\">a</span>", "<span id=\"x\">a</span>", "a", {}},
        {"<span class=\"strong red\">x</span>",
         "<span style=\"color:#f00;font-weight:700;\">x</span>",
         "x",
         {}},
        {"<span class=\"red   strong\">x</span>",
         "<span style=\"color:#f00;font-weight:600;\">x</span>",
         "x",
         {}},
        {"<span class=\"blank unknown\">x</span>", "<span>x</span>", "x", {}},
        // Decoded text is escaped again: an entity never turns into markup.
        {"a &amp; b", "a &amp; b", "a &amp; b", {}},
        {"&lt;script&gt;alert(1)&lt;/script&gt;",
         "&lt;script&gt;alert(1)&lt;/script&gt;",
         "&lt;script&gt;alert(1)&lt;/script&gt;",
         {}},
        {"<a href=\"x&quot; onclick=&quot;y\">t</a>", "<a href=\"x&quot; onclick=&quot;y\">t</a>", "t", {}},
        {"<a title=\"&lt;b&gt;\">t</a>", "<a title=\"&lt;b&gt;\">t</a>", "t", {}},
        {"<a href=\"x\" onclick=\"go()\">t</a>", "<a href=\"x\" onclick=\"go()\">t</a>", "t", {}},
        {"<![CDATA[<b>]]>", " ", "<![CDATA[]]>", {}},
        {"&bogus;", "&amp;bogus;", "&bogus;", {}},
        {"<foo bar=\"1\">x<!-- note --></foo>", "<foo bar=\"1\">x</foo>", "x", {}},
        {"<TextLink>go</TextLink>",
         "<a href=\"nolink\" style=\"color:" + link300 + ";text-decoration:none;\">go</a>",
         "go",
         {"nolink"}},
        {"<TextLink link=\"a\">x<TextLink link=\"b\" class=\"red\">y</TextLink></TextLink>",
         "<a href=\"a\" style=\"color:" + link300 +
             ";text-decoration:none;\">x<a href=\"b\" "
             "style=\"color:#f00;font-weight:700;text-decoration:none;\">y</a></a>",
         "xy",
         {"a", "b"}},
        {"<TextLink link=\"h\" hovered=\"true\"/>",
         "<a href=\"h\" style=\"color:" + link200 + ";text-decoration:underline;\"/>",
         "",
         {"h"}},
    };
    for (const auto& c : cases) {
        // A new object for each row keeps output from an earlier row from hiding a failed
        // conversion, since refused input leaves the old output in place.
        ParsedRichText text;
        // The classes go in before the text so that the conversion started by setInputText() can
        // already resolve them.
        text.setClasses(classes);
        text.setInputText(QString::fromUtf8(c.input));
        // Converted to std::string because gtest prints that type readably when a comparison
        // fails.
        EXPECT_EQ(text.outputText().toStdString(), c.output.toStdString()) << c.input;
        EXPECT_EQ(text.plainOutputText().toStdString(), c.plain.toStdString()) << c.input;
        EXPECT_EQ(text.links(), c.links) << c.input;
    }
}

TEST_F(ZenthaTest, MalformedAndHostileMarkupKeepsTheLastGoodOutput) {
    // Each entry breaks well-formedness in its own way: a bare bracket, an unquoted attribute
    // value, a missing or stray end tag, crossed elements, an unclosed quote and a lone bracket.
    const char* bad[] = {
        "a < b",
        "<a href=\"x\" onclick=alert(1)>t</a>",
        "<b>x",
        "</b>",
        "<b><i>x</b></i>",
        "<a href=\"x>t</a>",
        "<",
    };
    for (const char* input : bad) {
        ParsedRichText text;
        text.setInputText(QStringLiteral("<b>good</b>"));
        // Attached after the good text is set, so the expected count of zero covers the malformed
        // input alone.
        QSignalSpy outputs(&text, &ParsedRichText::outputTextChanged);
        text.setInputText(QString::fromUtf8(input));
        EXPECT_EQ(text.outputText(), QStringLiteral("<b>good</b>")) << input;
        EXPECT_EQ(outputs.count(), 0) << input;
    }
    ParsedRichText text;
    text.setInputText(QStringLiteral("a < b"));
    // The plain text does not depend on a successful parse: refused input still updates it,
    // although the rich output stays as it was.
    EXPECT_EQ(text.plainOutputText(), QStringLiteral("a < b"));
    // Only a bracket pair with no other opening bracket inside counts as a tag. Here <i> and </i>
    // are removed, while "<b" and the later " > " stay, leaving "x<byz > w".
    text.setInputText(QStringLiteral("x<b<i>y</i>z > w"));
    EXPECT_EQ(text.plainOutputText(), QStringLiteral("x<byz > w"));

    // Nesting deeper than the renderer takes is refused like markup that does not parse.
    QString deep;
    // The 5000 start tags are matched by 5000 end tags below, so the text is well formed and depth
    // is the only reason to refuse it.
    for (int i = 0; i < 5000; ++i) {
        deep += QStringLiteral("<b>");
    }
    deep += QStringLiteral("x");
    for (int i = 0; i < 5000; ++i) {
        deep += QStringLiteral("</b>");
    }
    ParsedRichText nested;
    nested.setInputText(QStringLiteral("ok"));
    nested.setInputText(deep);
    EXPECT_EQ(nested.outputText(), QStringLiteral("ok"));
    // Tag removal has no depth limit at this size, so the plain text is reduced to the single
    // letter even though the rich output is refused.
    EXPECT_EQ(nested.plainOutputText(), QStringLiteral("x"));

    // Long input converts whole.
    QString longText;
    for (int i = 0; i < 20000; ++i) {
        longText += QStringLiteral("<i>word</i> & ");
    }
    // Turns the bare ampersand of each repetition into an entity. The replacement does not scan
    // its own inserted text, so the new ampersands are not escaped again.
    longText.replace(QStringLiteral("&"), QStringLiteral("&amp;"));
    ParsedRichText big;
    big.setInputText(longText);
    EXPECT_EQ(big.outputText().count(QStringLiteral("<i>word</i>")), 20000);
}

TEST_F(ZenthaTest, ConversionSignalsAndLinkStates) {
    ParsedRichText text;
    QSignalSpy links(&text, &ParsedRichText::linksChanged);
    QSignalSpy classes(&text, &ParsedRichText::classesChanged);
    EXPECT_TRUE(text.outputText().isEmpty());
    text.setInputText(QStringLiteral("<TextLink link=\"a\">x</TextLink>"));
    EXPECT_EQ(text.links(), QStringList{QStringLiteral("a")});
    // Going from no links to one changes the list length and gives the first signal. The next text
    // also has one link, so the second signal comes only when the text is cleared.
    EXPECT_EQ(links.count(), 1);
    const QString before = text.outputText();
    text.setInputText(QStringLiteral("<TextLink link=\"b\">x</TextLink>"));
    EXPECT_NE(text.outputText(), before);
    EXPECT_EQ(text.links(), QStringList{QStringLiteral("a")}); // same length: the list stays
    // Focus is matched against the link attribute in the current markup, not against links(),
    // which still holds "a" at this point.
    text.setFocusedLink(QStringLiteral("b"));
    EXPECT_TRUE(text.outputText().contains(QStringLiteral("underline")));
    // Empty input is not treated like a parse failure: it clears the output, the plain text and
    // the links instead of keeping the last good result.
    text.setInputText(QString());
    EXPECT_TRUE(text.outputText().isEmpty());
    EXPECT_TRUE(text.plainOutputText().isEmpty());
    EXPECT_TRUE(text.links().isEmpty());
    EXPECT_EQ(links.count(), 2);
    const QVariantMap map{
        {QStringLiteral("c"), QVariantMap{{QStringLiteral("color"), QStringLiteral("red")}}}};
    text.setClasses(map);
    // Setting an equal map again still emits classesChanged, hence the count of two; the setter
    // does not compare values.
    text.setClasses(map);
    EXPECT_EQ(classes.count(), 2);
    // A value that is not a map is accepted and read back as an empty map.
    text.setClasses(QStringLiteral("not a map"));
    EXPECT_EQ(text.classes().toMap(), QVariantMap());
}

TEST_F(ZenthaTest, TextLinkColoursAndUnderlines) {
    using typography::AttributeMap;
    // The hovered value must be exactly "true", so "TRUE" leaves the link in its normal state,
    // while color and variant names match in other letter cases too. With the default variant,
    // dark gives shade 500 and dark with focus gives 700. The plain variant is underlined even
    // without hover, and neutral becomes so at medium emphasis. "secondary" yields the same result
    // as giving no variant.
    const struct {
        AttributeMap attributes;
        QString color;
        const char* decoration;
    } cases[] = {
        {{{"link", "l"}}, token("colorBrandPrimary300"), "none"},
        {{{"link", "l"}, {"hovered", "true"}}, token("colorBrandPrimary200"), "underline"},
        {{{"link", "l"}, {"hovered", "TRUE"}}, token("colorBrandPrimary300"), "none"},
        {{{"link", "l"}, {"focused", "true"}, {"color", "DARK"}}, token("colorBrandPrimary700"), "underline"},
        {{{"link", "l"}, {"color", "dark"}}, token("colorBrandPrimary500"), "none"},
        {{{"variant", "PLAIN"}}, "rgba(" + token("textColorRgbLight") + ", 1.0)", "underline"},
        {{{"variant", "plain"}, {"emphasis", "low"}, {"hovered", "true"}, {"color", "dark"}},
         "rgba(" + token("textColorRgbDark") + ", 0.8)",
         "underline"},
        {{{"variant", "neutral"}, {"color", "Dark"}, {"emphasis", "medium"}},
         token("colorNeutral300"),
         "underline"},
        {{{"variant", "neutral"}}, token("colorNeutral200"), "none"},
        {{{"variant", "neutral"}, {"hovered", "true"}}, token("colorBrandPrimary200"), "underline"},
        {{{"variant", "secondary"}}, token("colorBrandPrimary300"), "none"},
    };
    for (const auto& c : cases) {
        const typography::ComponentParts parts = typography::buildTextLink(c.attributes);
        EXPECT_EQ(parts.tag, QStringLiteral("a"));
        EXPECT_EQ(parts.style.at(QStringLiteral("color")), c.color);
        EXPECT_EQ(parts.style.at(QStringLiteral("text-decoration")), QLatin1String(c.decoration));
        // Only link is carried over as an attribute, so the size is 1 when it is given and 0
        // otherwise; hovered, focused, color, variant and emphasis affect the style alone. The
        // "nolink" fallback seen in converted markup is not added here.
        EXPECT_EQ(parts.attributes.size(), c.attributes.count(QStringLiteral("link")));
    }
    EXPECT_FALSE(token("colorBrandPrimary300").isEmpty());
}

TEST_F(ZenthaTest, HolderNames) {
    // In Size, the names are indexed directly by enum value, with "undefined" at index 0. Nine
    // names therefore put XXXL, the last one, at value 8.
    EXPECT_EQ(Size().names().size(), 9);
    EXPECT_EQ(Size().names().at(Size::XXXL), QStringLiteral("XXXL"));
    EXPECT_EQ(Size().names().at(0), QStringLiteral("undefined"));
    EXPECT_EQ(IconNames().names().size(), 134);
    EXPECT_EQ(IconNames().names().front(), QStringLiteral("ADD"));
    // Icon values start at 1 and the list has no "undefined" entry, so the index is the value
    // minus one: YOUTUBE is 134 and sits at index 133.
    EXPECT_EQ(IconNames().names().at(IconNames::YOUTUBE - 1), QStringLiteral("YOUTUBE"));
    EXPECT_EQ(IconNames::YOUTUBE, 134);
    EXPECT_EQ(TypographyMargin().names().size(), 10);
    EXPECT_EQ(TypographyMargin().names().at(TypographyMargin::NONE), QStringLiteral("NONE"));
    EXPECT_EQ(AvatarStatus().names().size(), 6);
    const TextColor color;
    // An assertion rather than an expectation, because the at() calls below need these entries to
    // exist. tokenValues() is indexed by the TextColor value and runs parallel to names().
    ASSERT_EQ(color.tokenValues().size(), 19);
    EXPECT_EQ(color.names().size(), 19);
    EXPECT_EQ(color.tokenValues().at(0), token("textColorNeutral"));
    EXPECT_EQ(color.tokenValues().at(TextColor::DARK), token("textColorDark"));
    EXPECT_EQ(color.tokenValues().at(TextColor::NEUTRAL1000), token("colorNeutral1000"));
}

TEST_F(ZenthaTest, ContextTokensAndDirection) {
    // Qt tells top-level windows of a direction change: the application needs one.
    QWindow topLevel;
    ZenthaContext* context = ZenthaContext::instance();
    EXPECT_FALSE(context->tokens().isEmpty());
    EXPECT_FALSE(context->tokensTv().isEmpty());
    EXPECT_FALSE(context->debug());
    ZenthaContextWrapper wrapper;
    QSignalSpy fromContext(context, &ZenthaContext::rtlChanged);
    QSignalSpy fromWrapper(&wrapper, &ZenthaContextWrapper::rtlChanged);
    const Qt::LayoutDirection start = QGuiApplication::layoutDirection();
    // The steps below assume a left-to-right start: otherwise setRtl(false) would be a real change
    // and the no-signal check would not hold.
    ASSERT_EQ(start, Qt::LeftToRight);
    wrapper.setRtl(false); // unchanged: nothing happens
    // Gives a queued direction change the chance to arrive before the zero count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(fromContext.count(), 0);
    wrapper.toggleRtl();
    // The wrapper is toggled but the context is watched, which shows that both follow the same
    // application direction. The change may only be seen after events have run, so it is polled.
    EXPECT_TRUE(waitUntil([&] { return context->rtl(); }));
    EXPECT_TRUE(wrapper.rtl());
    // At least one signal is required, not exactly one, so repeated notifications for the same
    // change are tolerated.
    EXPECT_GE(fromWrapper.count(), 1);
    // Toggling back through the context tests the opposite route and also restores the
    // application-wide direction for the tests that follow.
    context->toggleRtl();
    EXPECT_TRUE(waitUntil([&] { return !context->rtl(); }));
    EXPECT_EQ(QGuiApplication::layoutDirection(), start);
}

// sendEvent() delivers before it returns, so callers can check the key state on the next line
// without waiting. It does not take ownership of the event, which is why a stack object works
// here.
void sendKey(QObject* to, QEvent::Type type, int key, Qt::KeyboardModifiers mods, bool repeat = false) {
    QKeyEvent event(type, key, mods, QString(), repeat);
    QCoreApplication::sendEvent(to, &event);
}

TEST_F(ZenthaTest, GlobalKeyState) {
    // None of the handlers is connected to this object. They still react to its key events, so the
    // state is tracked for the application and not per receiver.
    QObject target;
    KeyHandler space;
    space.setKey(Qt::Key_Space);
    QSignalSpy pressed(&space, &KeyHandler::pressed);
    QSignalSpy held(&space, &KeyHandler::heldChanged);
    KeyHandler twin;
    twin.setKey(Qt::Key_Space);
    sendKey(&target, QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    // An auto-repeat press, as sent while a key stays down. It must not count as a new press, so
    // pressed and heldChanged both stay at one.
    sendKey(&target, QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, true);
    EXPECT_TRUE(space.held());
    EXPECT_TRUE(twin.held());
    EXPECT_EQ(pressed.count(), 1);
    EXPECT_EQ(held.count(), 1);
    sendKey(&target, QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier);
    EXPECT_FALSE(space.held());
    EXPECT_EQ(held.count(), 2);

    KeyHandler save;
    save.setSequence(QStringLiteral("ctrl+s")); // letter case does not matter
    // Control alone is only the modifier part of the sequence and must not make the handler held;
    // the S press that carries ControlModifier does.
    sendKey(&target, QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_FALSE(save.held());
    sendKey(&target, QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(save.held());
    // Lets go of Control first, so the S release arrives without the modifier. The handler then
    // stays held until a release with the full key and modifier combination comes in.
    sendKey(&target, QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
    sendKey(&target, QEvent::KeyRelease, Qt::Key_S, Qt::NoModifier);
    EXPECT_TRUE(save.held()); // an S release without Control does not match
    sendKey(&target, QEvent::KeyRelease, Qt::Key_S, Qt::ControlModifier);
    EXPECT_FALSE(save.held());

    // Pressed again so that the handler is held when it gets disabled; otherwise there would be no
    // release to observe.
    sendKey(&target, QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(save.held());
    std::vector<std::string> order;
    QObject::connect(&save, &KeyHandler::disabledChanged, [&] { order.push_back("disabled"); });
    QObject::connect(&save, &KeyHandler::released, [&] { order.push_back("released"); });
    QObject::connect(&save, &KeyHandler::heldChanged, [&](bool h) { order.push_back(h ? "held" : "free"); });
    save.setDisabled(true);
    // Disabling a held handler ends the hold by itself, with no key event. Listeners are told of
    // the disabled state first, then of the release, and last that held has become false.
    EXPECT_EQ(order, (std::vector<std::string>{"disabled", "released", "free"}));
    // A disabled handler ignores a matching press, so held stays false.
    sendKey(&target, QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier);
    EXPECT_FALSE(save.held());
}

TEST_F(ZenthaTest, PageUsesBothModulesAndSeesKeyState) {
    QQuickView view;
    view.setSource(
        QUrl::fromLocalFile(QStringLiteral(VEY_TEST_SOURCE_DIR "/tests/ui/zentha/qml/ZenthaPage.qml")));
    // A local file is loaded synchronously, so the status is final here. The assertion stops the
    // test before the root object is used if the page has errors.
    ASSERT_EQ(view.status(), QQuickView::Ready);
    QQuickItem* root = view.rootObject();
    ASSERT_NE(root, nullptr);
    const QVariantList counts = root->property("nameCounts").toList();
    // One entry per enum holder, in the order in which the page lists them; changing the order on
    // one side means changing it on the other and in expectedValues.
    const int expectedCounts[] = {134, 9, 4, 3, 4, 3, 3, 3, 3, 4, 13, 19, 4, 3, 7, 3, 10, 2, 6, 4, 4, 4};
    ASSERT_EQ(counts.size(), 22);
    for (int i = 0; i < 22; ++i) {
        EXPECT_EQ(counts.at(i).toInt(), expectedCounts[i]) << i;
    }
    const QVariantList values = root->property("values").toList();
    // Enum values as seen from QML, in the same holder order. Most are the name count minus one,
    // because those enums start at 0: 9 names give 8. The icons start at 1, so 134 names give 134.
    // The fifth entry is 2 although that holder has 4 names.
    const int expectedValues[] = {134, 8, 3, 2, 2, 2, 2, 2, 2, 3, 12, 18, 3, 2, 6, 2, 9, 1, 5, 3, 3, 3};
    for (int i = 0; i < 22; ++i) {
        EXPECT_EQ(values.at(i).toInt(), expectedValues[i]) << i;
    }
    EXPECT_EQ(root->property("sizeName").toString(), QStringLiteral("XXXL"));
    EXPECT_EQ(root->property("iconName").toString(), QStringLiteral("YOUTUBE"));
    EXPECT_EQ(root->property("darkText").toString(), token("textColorDark"));
    EXPECT_EQ(root->property("primary300").toString(), token("colorBrandPrimary300"));
    EXPECT_FALSE(root->property("debugFlag").toBool());
    EXPECT_EQ(root->property("richLinks").toStringList(), QStringList{QStringLiteral("terms")});
    // Among the link variants checked in TextLinkColoursAndUnderlines, plain is the one whose
    // colour is written as rgba(), so this text shows that a styled link reached the page's
    // output.
    EXPECT_TRUE(root->property("richOutput").toString().contains(QStringLiteral("rgba(")));

    view.show();
    // The window has to be exposed before its contents can be grabbed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 15000));
    QImage image;
    const QColor swatch(token("colorBrandPrimary500"));
    // The first frames may not show the page yet, so the window is grabbed again until the pixel
    // at (50, 50) has the token's colour or the time runs out.
    EXPECT_TRUE(waitUntil([&] {
        image = view.grabWindow();
        return !image.isNull() && image.pixelColor(50, 50) == swatch;
    }));

    // Delivered synchronously to the window, so the page's property must already have changed when
    // the next line reads it.
    sendKey(&view, QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    EXPECT_TRUE(root->property("spaceHeld").toBool());
    sendKey(&view, QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier);
    EXPECT_FALSE(root->property("spaceHeld").toBool());
    EXPECT_EQ(root->property("spacePresses").toInt(), 1);

    // Each engine gets its own holder objects with equal contents.
    QQmlEngine other;
    QQmlComponent component(&other);
    // The source comes from this string; the URL only gives the component a name and a base for
    // relative paths. Storing Size in a property makes the second engine create its own singleton.
    component.setData("import QtQuick 2.15\nimport Zentha 1.0\nQtObject { property var holder: Size; "
                      "property var names: Size.names }",
                      QUrl(QStringLiteral("file:///holder.qml")));
    // create() hands the object to the caller. Declared after the engine and the component, it is
    // destroyed before both.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    // Both pointers belong to their engines and must not be deleted here. Different addresses with
    // equal names show that the holders are created per engine and not shared.
    auto* first = view.engine()->singletonInstance<Size*>(qmlTypeId("Zentha", 1, 0, "Size"));
    auto* second = other.singletonInstance<Size*>(qmlTypeId("Zentha", 1, 0, "Size"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->names(), second->names());
}

} // namespace
