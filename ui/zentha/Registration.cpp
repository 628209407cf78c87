/*
 * Makes the design system's C++ types known to QML under two module names. Registering only stores
 * a type and a way to create it; no object is built until an engine asks for one. That lets this
 * run before the application object exists, although the context behind the ZenthaContext
 * singleton needs that object when it is created.
 */
#include "ui/zentha/Registration.h"

#include <QQmlEngine>

#include "ui/zentha/EnumHolders.h"
#include "ui/zentha/KeyHandler.h"
#include "ui/zentha/ParsedRichText.h"
#include "ui/zentha/ZenthaContext.h"

namespace vyx::zentha {

namespace {

// The engine owns what the provider returns; it calls it once per engine.
template <typename T>
void registerSingleton(const char* name) {
    // T must derive from QObject and be constructible without arguments. Each engine gets an
    // object of its own.
    qmlRegisterSingletonType<T>("Zentha", 1, 0, name,
                                [](QQmlEngine*, QJSEngine*) -> QObject* { return new T(); });
}

} // namespace

void registerZenthaQmlTypes() {
    // The wrapper is registered instead of the context itself, because an engine deletes its
    // singletons when it goes away and the context has to outlive every engine.
    registerSingleton<ZenthaContextWrapper>("ZenthaContext");
    qmlRegisterType<ParsedRichText>("Zentha", 1, 0, "ParsedRichText");
    // Unlike the singletons, this and ParsedRichText are ordinary types, which QML creates as
    // often as it declares them.
    qmlRegisterType<KeyHandler>("Zentha.Utilities", 1, 0, "GlobalKeyState");
    registerSingleton<IconNames>("IconNames");
    registerSingleton<Size>("Size");
    registerSingleton<DividerEmphasis>("DividerEmphasis");
    registerSingleton<DividerType>("DividerType");
    registerSingleton<Emphasis>("Emphasis");
    registerSingleton<LoaderStrokeCap>("LoaderStrokeCap");
    registerSingleton<ObjectFit>("ObjectFit");
    registerSingleton<ButtonVariant>("ButtonVariant");
    registerSingleton<IconPlacement>("IconPlacement");
    registerSingleton<KeyModifiers>("KeyModifiers");
    registerSingleton<Position>("Position");
    registerSingleton<TextColor>("TextColor");
    registerSingleton<TextLinkVariant>("TextLinkVariant");
    registerSingleton<TextLinkEmphasis>("TextLinkEmphasis");
    registerSingleton<TypographyLetterSpacing>("TypographyLetterSpacing");
    registerSingleton<TypographyLineHeight>("TypographyLineHeight");
    registerSingleton<TypographyMargin>("TypographyMargin");
    registerSingleton<TypographyGradient>("TypographyGradient");
    registerSingleton<AvatarStatus>("AvatarStatus");
    registerSingleton<ModalType>("ModalType");
    registerSingleton<AlertType>("AlertType");
    registerSingleton<ModalBackgroundGradientOverlay>("ModalBackgroundGradientOverlay");
}

} // namespace vyx::zentha
