/*
 * Fills the name lists, and for text colours a parallel list of token values, that the holders
 * expose to QML. The work happens in the constructors, and nothing here changes a list later.
 * Position in a list is the only link between a name and its enum value, so entries must keep the
 * order of the enum in the header. Lists for enums that start at 1 open with an "undefined"
 * placeholder, except the icon list; lists for enums that start at 0 need none.
 */
#include "ui/zentha/EnumHolders.h"

#include "ui/zentha/ZenthaContext.h"

namespace vyx::zentha {

// A lookup by icon value has to subtract 1, unlike in the other holders: ADD is 1 and sits at
// index 0, YOUTUBE is 134 and sits at index 133. Adding a placeholder here would shift each name
// by one for code that already subtracts. A new icon has to go in at the same place here and in
// the enum.
IconNames::IconNames(QObject* parent) : QObject(parent) {
    // No placeholder: the name of value v is entry v - 1.
    mNames = QStringList{
        QStringLiteral("ADD"),
        QStringLiteral("ADD_USER"),
        QStringLiteral("ALARM"),
        QStringLiteral("ANDROID"),
        QStringLiteral("ANIMALS_NATURE"),
        QStringLiteral("ANIMATION"),
        QStringLiteral("APPLE"),
        QStringLiteral("ARROW_DOWN"),
        QStringLiteral("ARROW_LEFT"),
        QStringLiteral("ARROW_RIGHT"),
        QStringLiteral("ARROW_UP"),
        QStringLiteral("AVATAR"),
        QStringLiteral("AWAY_ACCESSIBILITY"),
        QStringLiteral("BLOCK"),
        QStringLiteral("BOOKMARK"),
        QStringLiteral("BROWSE"),
        QStringLiteral("BUSY_ACCESSIBILITY"),
        QStringLiteral("CALENDAR_MONTH"),
        QStringLiteral("CALENDAR_YEAR"),
        QStringLiteral("CAMERA"),
        QStringLiteral("CAST"),
        QStringLiteral("CHAT"),
        QStringLiteral("CHECK"),
        QStringLiteral("CHECK_CIRCLE"),
        QStringLiteral("CLOCK"),
        QStringLiteral("CLOSE"),
        QStringLiteral("CLOSE_LOCK"),
        QStringLiteral("CLOSED_CAPTIONING"),
        QStringLiteral("CODE"),
        QStringLiteral("COLLECTION"),
        QStringLiteral("CONNECTED_ACCOUNTS"),
        QStringLiteral("CONTROLLER"),
        QStringLiteral("COPY"),
        QStringLiteral("CREDIT_CARD"),
        QStringLiteral("DEBUG"),
        QStringLiteral("DELETE"),
        QStringLiteral("DIMENSION"),
        QStringLiteral("DISCOVER"),
        QStringLiteral("DOWNLOAD"),
        QStringLiteral("DOWNLOAD_QUEUE"),
        QStringLiteral("VEY"),
        QStringLiteral("VEY_CIRCLE"),
        QStringLiteral("VEY_STROKED"),
        QStringLiteral("EDIT"),
        QStringLiteral("ELEVATOR"),
        QStringLiteral("FACEBOOK"),
        QStringLiteral("FAST_FORWARD"),
        QStringLiteral("FILTER"),
        QStringLiteral("FLAGS"),
        QStringLiteral("FOOD_DRINK"),
        QStringLiteral("FRIENDS"),
        QStringLiteral("FRIENDS_OF_FRIENDS"),
        QStringLiteral("FULL_SCREEN"),
        QStringLiteral("GIFT"),
        QStringLiteral("GOOGLE"),
        QStringLiteral("GROUP_CHAT"),
        QStringLiteral("HAPPY_FACE"),
        QStringLiteral("HEART"),
        QStringLiteral("HELP"),
        QStringLiteral("HIDDEN"),
        QStringLiteral("HOME"),
        QStringLiteral("IMAGE"),
        QStringLiteral("INFORMATION"),
        QStringLiteral("INSTAGRAM"),
        QStringLiteral("JOIN_HOUSEHOLD"),
        QStringLiteral("KEYBOARD"),
        QStringLiteral("LAYOUT"),
        QStringLiteral("LINK"),
        QStringLiteral("LOCATION"),
        QStringLiteral("LOGOUT"),
        QStringLiteral("MAIL"),
        QStringLiteral("MENU"),
        QStringLiteral("MIC"),
        QStringLiteral("MIC_MUTE"),
        QStringLiteral("MINIMIZE_SCREEN"),
        QStringLiteral("MINUS"),
        QStringLiteral("MORE_HORIZONTAL"),
        QStringLiteral("MORE_VERTICAL"),
        QStringLiteral("MUTE"),
        QStringLiteral("NEXT_VIDEO"),
        QStringLiteral("NINTENDO_SWITCH"),
        QStringLiteral("NOTIFICATION"),
        QStringLiteral("NOTIFICATION_MUTE"),
        QStringLiteral("NOW_PLAYING"),
        QStringLiteral("NOW_PLAYING_ACCESSIBILITY"),
        QStringLiteral("OFFLINE"),
        QStringLiteral("ONLINE_ACCESSIBILITY"),
        QStringLiteral("OPEN_EXTERNAL"),
        QStringLiteral("OPEN_LOCK"),
        QStringLiteral("PALLACK"),
        QStringLiteral("PALLACK_FULL"),
        QStringLiteral("PAGINATION_ACTIVE"),
        QStringLiteral("PAGINATION_STANDBY"),
        QStringLiteral("PAUSE"),
        QStringLiteral("PLAY"),
        QStringLiteral("PLAYSTATION"),
        QStringLiteral("PLUS"),
        QStringLiteral("PUBLIC"),
        QStringLiteral("RADIATION"),
        QStringLiteral("RECORDS"),
        QStringLiteral("REFRESH"),
        QStringLiteral("REWIND"),
        QStringLiteral("SEARCH"),
        QStringLiteral("SEEK_BACKWARDS_10"),
        QStringLiteral("SEEK_FORWARD_10"),
        QStringLiteral("SEND"),
        QStringLiteral("SETTINGS"),
        QStringLiteral("SHAPE"),
        QStringLiteral("SHARE"),
        QStringLiteral("SNAPCHAT"),
        QStringLiteral("SPEND_CONTROLS"),
        QStringLiteral("STAR_EMPTY"),
        QStringLiteral("STAR_FILLED"),
        QStringLiteral("STAR_HALF"),
        QStringLiteral("STEAM"),
        QStringLiteral("SWAP_LINK"),
        QStringLiteral("SYMBOLS"),
        QStringLiteral("TEXT"),
        QStringLiteral("TIME_CONTROLS"),
        QStringLiteral("TRAVEL_PLACES"),
        QStringLiteral("TWITCH"),
        QStringLiteral("TWITTER"),
        QStringLiteral("UNLINK"),
        QStringLiteral("UPLOAD"),
        QStringLiteral("VIEWS"),
        QStringLiteral("VOIP"),
        QStringLiteral("VOLUME_DOWN"),
        QStringLiteral("VOLUME_UP"),
        QStringLiteral("WARNING"),
        QStringLiteral("WATCH"),
        QStringLiteral("WINDOWS"),
        QStringLiteral("WRITE_NEW_MESSAGE"),
        QStringLiteral("XBOX"),
        QStringLiteral("YOUTUBE"),
    };
}

// The placeholder at index 0 lets a size index the list directly: XXS is 1 and XXXL is 8, so the
// list has nine entries.
Size::Size(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("XXS"), QStringLiteral("XS"),
                         QStringLiteral("SM"),        QStringLiteral("MD"),  QStringLiteral("LG"),
                         QStringLiteral("XL"),        QStringLiteral("XXL"), QStringLiteral("XXXL")};
}

// LOWER comes before LOW, so index 1 is LOWER and index 2 is LOW. Swapping them would still
// compile but give both values the wrong name.
DividerEmphasis::DividerEmphasis(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("LOWER"), QStringLiteral("LOW"),
                         QStringLiteral("HIGH")};
}

// The list has three entries for two values: FULL is found at index 1 and ACCENT at index 2.
DividerType::DividerType(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("FULL"), QStringLiteral("ACCENT")};
}

// LOW, MEDIUM and HIGH rise from index 1 to 3. The order is this holder's own; the gradient
// overlay list at the end runs the other way.
Emphasis::Emphasis(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("LOW"), QStringLiteral("MEDIUM"),
                         QStringLiteral("HIGH")};
}

// Index 0 answers "undefined" for a value that was left at 0, so ROUND is not reported by mistake.
LoaderStrokeCap::LoaderStrokeCap(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("ROUND"), QStringLiteral("FLAT")};
}

// CONTAIN is at index 1 and COVER at index 2, matching their values without an offset.
ObjectFit::ObjectFit(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("CONTAIN"), QStringLiteral("COVER")};
}

// DEFAULT is a real value with index 1. It differs from index 0, whose "undefined" stands for no
// enum value at all.
ButtonVariant::ButtonVariant(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("DEFAULT"), QStringLiteral("FLUID")};
}

// The names keep the underscore of the enum keys, so BEFORE_LABEL reads the same in the list as in
// the enum.
IconPlacement::IconPlacement(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("BEFORE_LABEL"),
                         QStringLiteral("AFTER_LABEL")};
}

// The list is indexed by a single modifier, 1 to 3. It can't name a combination, because the
// values are consecutive numbers and not bits.
KeyModifiers::KeyModifiers(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("ALT"), QStringLiteral("CONTROL"),
                         QStringLiteral("SHIFT")};
}

// Twelve positions follow the placeholder in groups of three: top at 1 to 3, bottom at 4 to 6,
// left at 7 to 9 and right at 10 to 12. LEFT_TOP at index 7 is a different entry from TOP_LEFT at
// index 1.
Position::Position(QObject* parent) : QObject(parent) {
    mNames = QStringList{
        QStringLiteral("undefined"),    QStringLiteral("TOP_LEFT"),    QStringLiteral("TOP_CENTER"),
        QStringLiteral("TOP_RIGHT"),    QStringLiteral("BOTTOM_LEFT"), QStringLiteral("BOTTOM_CENTER"),
        QStringLiteral("BOTTOM_RIGHT"), QStringLiteral("LEFT_TOP"),    QStringLiteral("LEFT_CENTER"),
        QStringLiteral("LEFT_BOTTOM"),  QStringLiteral("RIGHT_TOP"),   QStringLiteral("RIGHT_CENTER"),
        QStringLiteral("RIGHT_BOTTOM")};
}

// Builds two lists of 19 entries that share one index: the name of a colour and the value of its
// design token. Reading the tokens makes this constructor depend on ZenthaContext, so the
// context's instance has to be available before the holder is created.
TextColor::TextColor(QObject* parent) : QObject(parent) {
    mNames =
        QStringList{QStringLiteral("undefined"),  QStringLiteral("DARK"),       QStringLiteral("LIGHT"),
                    QStringLiteral("NEUTRAL"),    QStringLiteral("ERROR"),      QStringLiteral("SUCCESS"),
                    QStringLiteral("ATTENTION"),  QStringLiteral("WARNING"),    QStringLiteral("NEUTRAL0"),
                    QStringLiteral("NEUTRAL100"), QStringLiteral("NEUTRAL200"), QStringLiteral("NEUTRAL300"),
                    QStringLiteral("NEUTRAL400"), QStringLiteral("NEUTRAL500"), QStringLiteral("NEUTRAL600"),
                    QStringLiteral("NEUTRAL700"), QStringLiteral("NEUTRAL800"), QStringLiteral("NEUTRAL900"),
                    QStringLiteral("NEUTRAL1000")};
    // Entry v is the token for enum value v, so the order must match the names above. Index 0 has
    // no enum value and takes the neutral text token, the same one as NEUTRAL at index 3. From
    // index 8 on the entries switch from the text colours to the neutral scale: NEUTRAL0 is 8 and
    // maps to colorNeutral0, NEUTRAL1000 is 18 and maps to colorNeutral1000.
    static const char* const kTokens[] = {
        "textColorNeutral", "textColorDark",      "textColorLight",   "textColorNeutral", "textColorError",
        "textColorSuccess", "textColorAttention", "textColorWarning", "colorNeutral0",    "colorNeutral100",
        "colorNeutral200",  "colorNeutral300",    "colorNeutral400",  "colorNeutral500",  "colorNeutral600",
        "colorNeutral700",  "colorNeutral800",    "colorNeutral900",  "colorNeutral1000",
    };
    // A snapshot of the default tokens: the holder never changes afterwards.
    const QVariantMap tokens = ZenthaContext::instance()->tokens();
    // Each token adds exactly one string, even when the map lacks it: value() then returns an
    // invalid QVariant, whose toString() is empty. Skipping such a token instead would move the
    // later colours to the wrong index.
    for (const char* token : kTokens) {
        mTokenValues.append(tokens.value(QLatin1String(token)).toString());
    }
}

// NEUTRAL is index 1 here but index 3 in the text colours, so a value must be looked up in the
// list of its own holder.
TextLinkVariant::TextLinkVariant(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("NEUTRAL"), QStringLiteral("PLAIN"),
                         QStringLiteral("PRIMARY")};
}

// The list stops at MEDIUM, index 2. Index 3, which is HIGH for Emphasis, lies past its end.
TextLinkEmphasis::TextLinkEmphasis(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("LOW"), QStringLiteral("MEDIUM")};
}

// Six settings follow the placeholder, from ALL_CAPS at index 1 to PARAGRAPH at index 6, in the
// order of the enum and not sorted by spacing.
TypographyLetterSpacing::TypographyLetterSpacing(QObject* parent) : QObject(parent) {
    mNames =
        QStringList{QStringLiteral("undefined"),     QStringLiteral("ALL_CAPS"), QStringLiteral("DATA_LOOSE"),
                    QStringLiteral("DATA_MODERATE"), QStringLiteral("DISPLAY"),  QStringLiteral("HEADING"),
                    QStringLiteral("PARAGRAPH")};
}

// TIGHT is index 1 and TIGHTER index 2, so the stronger setting has the larger number.
TypographyLineHeight::TypographyLineHeight(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("TIGHT"), QStringLiteral("TIGHTER")};
}

// No placeholder is needed, as NONE is a real value with number 0. The index still equals the
// value: MEDIUM is 5 and MACRO is 9, the last of ten entries.
TypographyMargin::TypographyMargin(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("NONE"),    QStringLiteral("MICRO"),  QStringLiteral("SMALLEST"),
                         QStringLiteral("SMALLER"), QStringLiteral("SMALL"),  QStringLiteral("MEDIUM"),
                         QStringLiteral("LARGE"),   QStringLiteral("LARGER"), QStringLiteral("LARGEST"),
                         QStringLiteral("MACRO")};
}

// NONE takes index 0 as a proper value, so a lookup with 0 answers "NONE" and not "undefined".
TypographyGradient::TypographyGradient(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("NONE"), QStringLiteral("SECONDARY")};
}

// Index equals value from NONE at 0 to NOW_PLAYING at 5. Some of these names also occur among the
// icons, where they have other numbers.
AvatarStatus::AvatarStatus(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("NONE"), QStringLiteral("ONLINE"),  QStringLiteral("BUSY"),
                         QStringLiteral("AWAY"), QStringLiteral("OFFLINE"), QStringLiteral("NOW_PLAYING")};
}

// RAILED_COMPACT sits between RAILED and FULL, which puts FULL at index 3, while the divider type
// of that name is at index 1.
ModalType::ModalType(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("RAILED"),
                         QStringLiteral("RAILED_COMPACT"), QStringLiteral("FULL")};
}

// SUCCESS and WARNING are 1 and 2 here but 5 and 7 in the text colours, so an alert type can't be
// used to index the colour lists.
AlertType::AlertType(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("SUCCESS"), QStringLiteral("WARNING"),
                         QStringLiteral("PERSISTENT")};
}

// Runs from strong to weak: HIGH is index 1 and LOW index 3. Copying the order of Emphasis would
// swap the two names and leave only MEDIUM right.
ModalBackgroundGradientOverlay::ModalBackgroundGradientOverlay(QObject* parent) : QObject(parent) {
    mNames = QStringList{QStringLiteral("undefined"), QStringLiteral("HIGH"), QStringLiteral("MEDIUM"),
                         QStringLiteral("LOW")};
}

} // namespace vyx::zentha
