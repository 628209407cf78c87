import QtQuick 2.15
import Zentha 1.0
import Zentha.Utilities 1.0

// Uses every type and enumeration holder of both modules: a missing registration fails the load.
Rectangle {
    id: root
    width: 320; height: 200
    color: "#ffffff"

    property var nameCounts: [
        IconNames.names.length, Size.names.length, DividerEmphasis.names.length, DividerType.names.length,
        Emphasis.names.length, LoaderStrokeCap.names.length, ObjectFit.names.length, ButtonVariant.names.length,
        IconPlacement.names.length, KeyModifiers.names.length, Position.names.length, TextColor.names.length,
        TextLinkVariant.names.length, TextLinkEmphasis.names.length, TypographyLetterSpacing.names.length,
        TypographyLineHeight.names.length, TypographyMargin.names.length, TypographyGradient.names.length,
        AvatarStatus.names.length, ModalType.names.length, AlertType.names.length,
        ModalBackgroundGradientOverlay.names.length
    ]
    property var values: [
        IconNames.YOUTUBE, Size.XXXL, DividerEmphasis.HIGH, DividerType.ACCENT, Emphasis.MEDIUM,
        LoaderStrokeCap.FLAT, ObjectFit.COVER, ButtonVariant.FLUID, IconPlacement.AFTER_LABEL,
        KeyModifiers.SHIFT, Position.RIGHT_BOTTOM, TextColor.NEUTRAL1000, TextLinkVariant.PRIMARY,
        TextLinkEmphasis.MEDIUM, TypographyLetterSpacing.PARAGRAPH, TypographyLineHeight.TIGHTER,
        TypographyMargin.MACRO, TypographyGradient.SECONDARY, AvatarStatus.NOW_PLAYING, ModalType.FULL,
        AlertType.PERSISTENT, ModalBackgroundGradientOverlay.LOW
    ]
    property string sizeName: Size.names[Size.XXXL]
    property string iconName: IconNames.names[IconNames.YOUTUBE - 1]
    property string darkText: TextColor.tokenValues[TextColor.DARK]
    property string primary300: ZenthaContext.tokens.colorBrandPrimary300
    property bool rtl: ZenthaContext.rtl
    property bool debugFlag: ZenthaContext.debug
    property bool spaceHeld: spaceKey.held
    property int spacePresses: 0
    property alias richOutput: rich.outputText
    property alias richLinks: rich.links

    ParsedRichText {
        id: rich
        inputText: "<p>Read the <TextLink link=\"terms\" variant=\"PLAIN\">terms</TextLink></p>"
        hoveredLink: "terms"
    }

    GlobalKeyState {
        id: spaceKey
        key: Qt.Key_Space
        onPressed: root.spacePresses++
    }

    Rectangle {
        objectName: "swatch"
        x: 0; y: 0; width: 100; height: 100
        color: ZenthaContext.tokens.colorBrandPrimary500
    }

    Text {
        x: 110; y: 10
        textFormat: Text.RichText
        text: rich.outputText
    }
}
