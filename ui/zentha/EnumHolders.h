/*
 * Declares small QObject holders that make enumerations and their names readable from QML. A
 * constructor fills the list once, names() hands it out, and Q_ENUM publishes the enum to Qt's
 * meta-object system. The properties are CONSTANT and have no change signal, so a list must be
 * complete when its constructor returns. Numbers follow the order of declaration: a key inserted
 * in the middle renumbers those after it and needs the same insertion in the constructor's list.
 * Nesting an enum in its class lets keys such as LOW or WARNING recur with different numbers.
 */
#pragma once

#include <QObject>
#include <QStringList>

// The design system's vocabulary for QML: one enumeration per holder and the parallel list of its
// names, so a page can turn a value into its name.
namespace vyx::zentha {

// The one holder whose enum starts at 1 while its list has no entry for 0, so the name of value v
// is names[v - 1].
class IconNames : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    // Only the first key has an explicit number; the rest count up to YOUTUBE at 134. The keys are
    // nearly alphabetical, but the position is what counts.
    enum Icons {
        ADD = 1,
        ADD_USER,
        ALARM,
        ANDROID,
        ANIMALS_NATURE,
        ANIMATION,
        APPLE,
        ARROW_DOWN,
        ARROW_LEFT,
        ARROW_RIGHT,
        ARROW_UP,
        AVATAR,
        AWAY_ACCESSIBILITY,
        BLOCK,
        BOOKMARK,
        BROWSE,
        BUSY_ACCESSIBILITY,
        CALENDAR_MONTH,
        CALENDAR_YEAR,
        CAMERA,
        CAST,
        CHAT,
        CHECK,
        CHECK_CIRCLE,
        CLOCK,
        CLOSE,
        CLOSE_LOCK,
        CLOSED_CAPTIONING,
        CODE,
        COLLECTION,
        CONNECTED_ACCOUNTS,
        CONTROLLER,
        COPY,
        CREDIT_CARD,
        DEBUG,
        // The Windows headers define DELETE as a macro. If they are included before this header
        // and the macro is still defined, the enum doesn't compile.
        DELETE,
        DIMENSION,
        DISCOVER,
        DOWNLOAD,
        DOWNLOAD_QUEUE,
        VEY,
        VEY_CIRCLE,
        VEY_STROKED,
        EDIT,
        ELEVATOR,
        FACEBOOK,
        FAST_FORWARD,
        FILTER,
        FLAGS,
        FOOD_DRINK,
        FRIENDS,
        FRIENDS_OF_FRIENDS,
        FULL_SCREEN,
        GIFT,
        GOOGLE,
        GROUP_CHAT,
        HAPPY_FACE,
        HEART,
        HELP,
        HIDDEN,
        HOME,
        IMAGE,
        INFORMATION,
        INSTAGRAM,
        JOIN_HOUSEHOLD,
        KEYBOARD,
        LAYOUT,
        LINK,
        LOCATION,
        LOGOUT,
        MAIL,
        MENU,
        MIC,
        MIC_MUTE,
        MINIMIZE_SCREEN,
        MINUS,
        MORE_HORIZONTAL,
        MORE_VERTICAL,
        MUTE,
        NEXT_VIDEO,
        NINTENDO_SWITCH,
        NOTIFICATION,
        NOTIFICATION_MUTE,
        NOW_PLAYING,
        NOW_PLAYING_ACCESSIBILITY,
        OFFLINE,
        ONLINE_ACCESSIBILITY,
        OPEN_EXTERNAL,
        OPEN_LOCK,
        PALLACK,
        PALLACK_FULL,
        PAGINATION_ACTIVE,
        PAGINATION_STANDBY,
        PAUSE,
        PLAY,
        PLAYSTATION,
        PLUS,
        PUBLIC,
        RADIATION,
        RECORDS,
        REFRESH,
        REWIND,
        SEARCH,
        SEEK_BACKWARDS_10,
        SEEK_FORWARD_10,
        SEND,
        SETTINGS,
        SHAPE,
        SHARE,
        SNAPCHAT,
        SPEND_CONTROLS,
        STAR_EMPTY,
        STAR_FILLED,
        STAR_HALF,
        STEAM,
        SWAP_LINK,
        SYMBOLS,
        TEXT,
        TIME_CONTROLS,
        TRAVEL_PLACES,
        TWITCH,
        TWITTER,
        UNLINK,
        UPLOAD,
        VIEWS,
        VOIP,
        VOLUME_DOWN,
        VOLUME_UP,
        WARNING,
        WATCH,
        WINDOWS,
        WRITE_NEW_MESSAGE,
        XBOX,
        YOUTUBE,
    };
    // Q_ENUM has to come after the enum's declaration. It makes the keys available to the
    // meta-object system, which is where QML finds them once the type is registered.
    Q_ENUM(Icons)

    explicit IconNames(QObject* parent = nullptr);
    // Returns by value, but QStringList is implicitly shared, so the call copies no strings unless
    // the caller modifies its result.
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Sizes in ascending order from 1 to 8, so a larger number is a larger size and comparisons such
// as value >= LG make sense. That holds only as long as new sizes are inserted in order.
class Size : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        XXS = 1,
        XS,
        SM,
        MD,
        LG,
        XL,
        XXL,
        XXXL,
    };
    Q_ENUM(Values)

    explicit Size(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// A scale of its own with LOWER below LOW. LOW is 2 here but 1 in Emphasis, so the two enums can't
// stand in for each other.
class DividerEmphasis : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        LOWER = 1,
        LOW,
        HIGH,
    };
    Q_ENUM(Values)

    explicit DividerEmphasis(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Values start at 1, which leaves 0 free to mean that no type was chosen; the list answers
// "undefined" for it.
class DividerType : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        FULL = 1,
        ACCENT,
    };
    Q_ENUM(Values)

    explicit DividerType(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Rises with the number: LOW is 1 and HIGH is 3. Other holders reuse these keys with different
// numbers.
class Emphasis : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        LOW = 1,
        MEDIUM,
        HIGH,
    };
    Q_ENUM(Values)

    explicit Emphasis(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Two values, 1 and 2, with 0 left unassigned, so a property that still holds 0 can be told from
// ROUND.
class LoaderStrokeCap : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        ROUND = 1,
        FLAT,
    };
    Q_ENUM(Values)

    explicit LoaderStrokeCap(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// CONTAIN is 1 and COVER is 2. In a condition both are true, while the unassigned 0 is false.
class ObjectFit : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        CONTAIN = 1,
        COVER,
    };
    Q_ENUM(Values)

    explicit ObjectFit(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// DEFAULT is an explicit variant with value 1, not the value of an unset property, which would be
// 0.
class ButtonVariant : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        DEFAULT = 1,
        FLUID,
    };
    Q_ENUM(Values)

    explicit ButtonVariant(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// The two places are given relative to the label, and 0 belongs to neither of them.
class IconPlacement : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        BEFORE_LABEL = 1,
        AFTER_LABEL,
    };
    Q_ENUM(Values)

    explicit IconPlacement(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Consecutive numbers and not flags: ALT | CONTROL is 1 | 2 = 3, which is SHIFT. A set of
// modifiers needs a list of values or a type of its own. The numbers also differ from
// Qt::KeyboardModifier, so they need a mapping before use with Qt events.
class KeyModifiers : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        ALT = 1,
        CONTROL,
        SHIFT,
    };
    Q_ENUM(Values)

    explicit KeyModifiers(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Twelve values in four groups of three. The first word names the group, so TOP_LEFT (1) and
// LEFT_TOP (7) are separate positions. Within a group the middle value is the centred one: 2, 5, 8
// and 11.
class Position : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        TOP_LEFT = 1,
        TOP_CENTER,
        TOP_RIGHT,
        BOTTOM_LEFT,
        BOTTOM_CENTER,
        BOTTOM_RIGHT,
        LEFT_TOP,
        LEFT_CENTER,
        LEFT_BOTTOM,
        RIGHT_TOP,
        RIGHT_CENTER,
        RIGHT_BOTTOM,
    };
    Q_ENUM(Values)

    explicit Position(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// The only holder with a second list. Both lists are indexed by the same value, so for SUCCESS (5)
// names[5] is the key and tokenValues[5] the value of its token.
class TextColor : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
    Q_PROPERTY(QStringList tokenValues READ tokenValues CONSTANT)
public:
    enum Values {
        DARK = 1,
        LIGHT,
        NEUTRAL,
        // wingdi.h also defines ERROR as a macro, so the rule for DELETE above applies here too.
        ERROR,
        SUCCESS,
        ATTENTION,
        WARNING,
        // The neutral scale begins at 8. The number in the key is not the enum value: NEUTRAL100
        // is 9 and NEUTRAL1000 is 18.
        NEUTRAL0,
        NEUTRAL100,
        NEUTRAL200,
        NEUTRAL300,
        NEUTRAL400,
        NEUTRAL500,
        NEUTRAL600,
        NEUTRAL700,
        NEUTRAL800,
        NEUTRAL900,
        NEUTRAL1000,
    };
    Q_ENUM(Values)

    explicit TextColor(QObject* parent = nullptr);
    QStringList names() const { return mNames; }
    // Values as they were when the holder was built. The property is CONSTANT, so bindings to it
    // are not told of any later token change.
    QStringList tokenValues() const { return mTokenValues; }

private:
    QStringList mNames;
    // Same length and order as mNames, including an entry at index 0 that holds the neutral text
    // colour for an unset value.
    QStringList mTokenValues;
};

// NEUTRAL is 1 here and unrelated to TextColor's NEUTRAL, which is 3.
class TextLinkVariant : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        NEUTRAL = 1,
        PLAIN,
        PRIMARY,
    };
    Q_ENUM(Values)

    explicit TextLinkVariant(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Has no HIGH, unlike Emphasis. LOW and MEDIUM happen to have the same numbers in both, but an
// Emphasis value of 3 has no meaning here.
class TextLinkEmphasis : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        LOW = 1,
        MEDIUM,
    };
    Q_ENUM(Values)

    explicit TextLinkEmphasis(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Keys name kinds of text, not amounts, so comparing two values by size says nothing about their
// spacing.
class TypographyLetterSpacing : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        ALL_CAPS = 1,
        DATA_LOOSE,
        DATA_MODERATE,
        DISPLAY,
        HEADING,
        PARAGRAPH,
    };
    Q_ENUM(Values)

    explicit TypographyLetterSpacing(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Holds just the two tightened settings; a line height without either is the unassigned 0.
class TypographyLineHeight : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        TIGHT = 1,
        TIGHTER,
    };
    Q_ENUM(Values)

    explicit TypographyLineHeight(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Starts at 0 because NONE is a setting of its own, so an unset 0 and an explicit NONE are the
// same. The values rise from NONE to MACRO at 9, and names[v] needs no offset.
class TypographyMargin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        NONE = 0,
        MICRO,
        SMALLEST,
        SMALLER,
        SMALL,
        MEDIUM,
        LARGE,
        LARGER,
        LARGEST,
        MACRO,
    };
    Q_ENUM(Values)

    explicit TypographyMargin(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// With NONE as 0, the value works directly as a condition: it is true only when a gradient was
// chosen.
class TypographyGradient : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        NONE = 0,
        SECONDARY,
    };
    Q_ENUM(Values)

    explicit TypographyGradient(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// NONE is 0, so a status that was never set reads as no status. OFFLINE is a separate state with
// value 4.
class AvatarStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        NONE = 0,
        ONLINE,
        BUSY,
        AWAY,
        OFFLINE,
        NOW_PLAYING,
    };
    Q_ENUM(Values)

    explicit AvatarStatus(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// FULL is 3 here and 1 in DividerType, so the class name matters when the key is used from QML.
class ModalType : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        RAILED = 1,
        RAILED_COMPACT,
        FULL,
    };
    Q_ENUM(Values)

    explicit ModalType(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Starts at 1, so 0 is no alert type. The numbers are not those of the text colours with the same
// keys.
class AlertType : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        SUCCESS = 1,
        WARNING,
        PERSISTENT,
    };
    Q_ENUM(Values)

    explicit AlertType(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

// Counts down in strength: HIGH is 1 and LOW is 3, the reverse of Emphasis. Passing an Emphasis
// value here would turn a low setting into a high one, and only MEDIUM, 2 in both, would survive.
class ModalBackgroundGradientOverlay : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
public:
    enum Values {
        HIGH = 1,
        MEDIUM,
        LOW,
    };
    Q_ENUM(Values)

    explicit ModalBackgroundGradientOverlay(QObject* parent = nullptr);
    QStringList names() const { return mNames; }

private:
    QStringList mNames;
};

} // namespace vyx::zentha
