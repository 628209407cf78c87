/*
 * Holds the one design-system context of the process and keeps it in step with the application's
 * layout direction. The first call to instance() creates it, reads the tokens from the resource
 * file and adds the fonts. Direction changes take a round trip: the setters only tell Qt, and the
 * event that Qt sends back updates the stored flag and notifies. Wrappers for QML pass the
 * context's signals on.
 */
#include "ui/zentha/ZenthaContext.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

namespace vyx::zentha {

namespace {
ZenthaContext* gContext = nullptr;

bool layoutIsRtl() {
    return QGuiApplication::layoutDirection() != Qt::LeftToRight;
}
} // namespace

// Creation is not locked, so the first call has to come from the main thread. It should also come
// after the application object exists: fonts and the event filter are set up only during creation,
// and neither is tried again later.
ZenthaContext* ZenthaContext::instance() {
    if (gContext == nullptr) {
        // Lives until the process ends, as the design system of every engine.
        gContext = new ZenthaContext();
        // The signals sent during this load reach nobody, since no caller has the pointer yet. The
        // result is ignored; without the file the context simply works with empty maps.
        gContext->loadTokens();
        static const char* const kFonts[] = {
            ":/Zentha/font_primary_regular.otf",       ":/Zentha/font_primary_bold.otf",
            ":/Zentha/font_secondary_regular.otf",     ":/Zentha/font_secondary_bold.otf",
            ":/Zentha/font_secondary_bold_italic.otf", ":/Zentha/font_secondary_italic.otf",
            ":/Zentha/font_tertiary_bold.otf",         ":/Zentha/font_tertiary_regular.otf",
        };
        if (QCoreApplication::instance() != nullptr) {
            for (const char* font : kFonts) {
                QFontDatabase::addApplicationFont(QString::fromLatin1(font));
            }
        }
    }
    return gContext;
}

// Takes the current direction at once, because the filter reports only later changes. Installed on
// the application object, it sees the events of every object in the main thread.
ZenthaContext::ZenthaContext() : mRtl(layoutIsRtl()) {
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->installEventFilter(this);
    }
}

ZenthaContext::~ZenthaContext() {
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
    // Clearing the pointer makes a later instance() build a new context instead of returning a
    // deleted one.
    if (gContext == this) {
        gContext = nullptr;
    }
}

bool ZenthaContext::loadTokens() {
    QFile file(QStringLiteral(":/Zentha/tokens.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("ZenthaContext: Failed to read token file");
        return false;
    }
    // Content that is not a JSON object gives an empty root, so all six maps become empty and the
    // result is still true; true says only that the file could be opened.
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    const QJsonObject root = document.isObject() ? document.object() : QJsonObject();
    // A missing or non-object member becomes an empty map.
    auto member = [&](const char* name) { return root.value(QLatin1String(name)).toObject().toVariantMap(); };
    mTokens = member("defaultTokens");
    emit tokensChanged(mTokens);
    mTokensDesktopSmall = member("desktopSmall");
    emit tokensDesktopSmallChanged(mTokensDesktopSmall);
    mTokensDesktopMedium = member("desktopMedium");
    emit tokensDesktopMediumChanged(mTokensDesktopMedium);
    mTokensDesktopLarge = member("desktopLarge");
    emit tokensDesktopLargeChanged(mTokensDesktopLarge);
    mTokensTv = member("tv");
    emit tokensTvChanged(mTokensTv);
    mTokensDesktop = member("desktop");
    emit tokensDesktopChanged(mTokensDesktop);
    return true;
}

void ZenthaContext::setRtl(bool rtl) {
    if (rtl != mRtl) {
        // mRtl is left alone here. It follows in eventFilter, so a change made directly through Qt
        // is handled the same way.
        QGuiApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    }
}

void ZenthaContext::toggleRtl() {
    QGuiApplication::setLayoutDirection(mRtl ? Qt::LeftToRight : Qt::RightToLeft);
}

bool ZenthaContext::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ApplicationLayoutDirectionChange) {
        mRtl = layoutIsRtl();
        emit rtlChanged(mRtl);
    }
    // The event is passed on, not consumed, so Qt's own handling of the change still takes place.
    return QObject::eventFilter(watched, event);
}

ZenthaContextWrapper::ZenthaContextWrapper(QObject* parent) : QObject(parent) {
    // May create the context, and so load the tokens, when QML first uses the singleton. Signals
    // from that load precede the connections below, but nothing is missed because the getters read
    // the context directly.
    ZenthaContext* context = ZenthaContext::instance();
    connect(context, &ZenthaContext::tokensChanged, this, &ZenthaContextWrapper::tokensChanged);
    connect(context, &ZenthaContext::tokensDesktopSmallChanged, this,
            &ZenthaContextWrapper::tokensDesktopSmallChanged);
    connect(context, &ZenthaContext::tokensDesktopMediumChanged, this,
            &ZenthaContextWrapper::tokensDesktopMediumChanged);
    connect(context, &ZenthaContext::tokensDesktopLargeChanged, this,
            &ZenthaContextWrapper::tokensDesktopLargeChanged);
    connect(context, &ZenthaContext::tokensTvChanged, this, &ZenthaContextWrapper::tokensTvChanged);
    connect(context, &ZenthaContext::tokensDesktopChanged, this, &ZenthaContextWrapper::tokensDesktopChanged);
    connect(context, &ZenthaContext::rtlChanged, this, &ZenthaContextWrapper::rtlChanged);
}

} // namespace vyx::zentha
