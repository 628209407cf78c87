/*
 * Declares the process-wide context with the token maps and layout direction, and the thin object
 * through which each QML engine reaches it. The split is about ownership: the context stays for
 * the whole process, while a wrapper belongs to its engine and can be destroyed with it. The
 * wrapper stores nothing; its getters ask the context on each call and its signals repeat the
 * context's, so all engines see the same values. Both classes have the same properties, so a token
 * map added to one has to be added to the other, along with its signal and connection.
 */
#pragma once

#include <QObject>
#include <QVariantMap>

namespace vyx::zentha {

// The design system of the process: its token maps (read once from ":/Zentha/tokens.json"), its
// fonts and the layout direction. One per process, created on first use on the Qt main thread.
class ZenthaContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap tokens READ tokens NOTIFY tokensChanged)
    Q_PROPERTY(QVariantMap tokensDesktopSmall READ tokensDesktopSmall NOTIFY tokensDesktopSmallChanged)
    Q_PROPERTY(QVariantMap tokensDesktopMedium READ tokensDesktopMedium NOTIFY tokensDesktopMediumChanged)
    Q_PROPERTY(QVariantMap tokensDesktopLarge READ tokensDesktopLarge NOTIFY tokensDesktopLargeChanged)
    Q_PROPERTY(QVariantMap tokensTv READ tokensTv NOTIFY tokensTvChanged)
    Q_PROPERTY(QVariantMap tokensDesktop READ tokensDesktop NOTIFY tokensDesktopChanged)
    Q_PROPERTY(bool rtl READ rtl NOTIFY rtlChanged)
    Q_PROPERTY(bool debug READ debug CONSTANT)
public:
    // Creates the context on the first call and returns the same object from then on. Callers must
    // not delete it.
    static ZenthaContext* instance();
    ~ZenthaContext() override;

    QVariantMap tokens() const { return mTokens; }
    QVariantMap tokensDesktopSmall() const { return mTokensDesktopSmall; }
    QVariantMap tokensDesktopMedium() const { return mTokensDesktopMedium; }
    QVariantMap tokensDesktopLarge() const { return mTokensDesktopLarge; }
    QVariantMap tokensTv() const { return mTokensTv; }
    QVariantMap tokensDesktop() const { return mTokensDesktop; }
    bool rtl() const { return mRtl; }
    bool debug() const { return mDebug; }

    // Asks Qt for the direction and does nothing if it already matches. rtl() changes only once
    // the application's event has passed through eventFilter.
    Q_INVOKABLE void setRtl(bool rtl);
    Q_INVOKABLE void toggleRtl();

    // Public because it overrides QObject's virtual function; Qt calls it for the filter that the
    // constructor installs.
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The token file, read once per context; false when it cannot be opened.
    bool loadTokens();

signals:
    // Each token signal is sent right after its own map is replaced. During a load, a slot on this
    // one therefore still finds the earlier contents in the other five maps.
    void tokensChanged(QVariantMap tokens);
    void tokensDesktopSmallChanged(QVariantMap tokens);
    void tokensDesktopMediumChanged(QVariantMap tokens);
    void tokensDesktopLargeChanged(QVariantMap tokens);
    void tokensTvChanged(QVariantMap tokens);
    void tokensDesktopChanged(QVariantMap tokens);
    void rtlChanged(bool rtl);

private:
    // Private, so instance() is the only way to get a context and a second one cannot appear
    // beside it.
    ZenthaContext();

    // The maps stay empty until loadTokens has opened the file. Looking up a missing name gives an
    // invalid QVariant, not an error.
    QVariantMap mTokens;
    QVariantMap mTokensDesktopSmall;
    QVariantMap mTokensDesktopMedium;
    QVariantMap mTokensDesktopLarge;
    QVariantMap mTokensTv;
    QVariantMap mTokensDesktop;
    // The constructor replaces this default with the application's current direction; afterwards
    // only eventFilter writes it.
    bool mRtl = false;
    bool mDebug = false;
};

// What QML sees as the singleton "ZenthaContext": forwards everything to the process's context.
class ZenthaContextWrapper : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap tokens READ tokens NOTIFY tokensChanged)
    Q_PROPERTY(QVariantMap tokensDesktopSmall READ tokensDesktopSmall NOTIFY tokensDesktopSmallChanged)
    Q_PROPERTY(QVariantMap tokensDesktopMedium READ tokensDesktopMedium NOTIFY tokensDesktopMediumChanged)
    Q_PROPERTY(QVariantMap tokensDesktopLarge READ tokensDesktopLarge NOTIFY tokensDesktopLargeChanged)
    Q_PROPERTY(QVariantMap tokensTv READ tokensTv NOTIFY tokensTvChanged)
    Q_PROPERTY(QVariantMap tokensDesktop READ tokensDesktop NOTIFY tokensDesktopChanged)
    Q_PROPERTY(bool rtl READ rtl NOTIFY rtlChanged)
    Q_PROPERTY(bool debug READ debug CONSTANT)
public:
    // Connects every context signal to the signal of the same name here. Qt drops these
    // connections when the wrapper is destroyed, so the longer-lived context never calls a dead
    // one.
    explicit ZenthaContextWrapper(QObject* parent = nullptr);

    // Going through instance() on each call means there is no cached copy that could become stale.
    QVariantMap tokens() const { return ZenthaContext::instance()->tokens(); }
    QVariantMap tokensDesktopSmall() const { return ZenthaContext::instance()->tokensDesktopSmall(); }
    QVariantMap tokensDesktopMedium() const { return ZenthaContext::instance()->tokensDesktopMedium(); }
    QVariantMap tokensDesktopLarge() const { return ZenthaContext::instance()->tokensDesktopLarge(); }
    QVariantMap tokensTv() const { return ZenthaContext::instance()->tokensTv(); }
    QVariantMap tokensDesktop() const { return ZenthaContext::instance()->tokensDesktop(); }
    bool rtl() const { return ZenthaContext::instance()->rtl(); }
    bool debug() const { return ZenthaContext::instance()->debug(); }

    // Acts on the whole application, so a call from one engine changes the direction for all of
    // them.
    Q_INVOKABLE void setRtl(bool rtl) { ZenthaContext::instance()->setRtl(rtl); }
    Q_INVOKABLE void toggleRtl() { ZenthaContext::instance()->toggleRtl(); }

signals:
    // Sent only by the connections made in the constructor. QML bindings on this object depend on
    // them, because the context's own signals are not visible to an engine that knows just the
    // wrapper.
    void tokensChanged(QVariantMap tokens);
    void tokensDesktopSmallChanged(QVariantMap tokens);
    void tokensDesktopMediumChanged(QVariantMap tokens);
    void tokensDesktopLargeChanged(QVariantMap tokens);
    void tokensTvChanged(QVariantMap tokens);
    void tokensDesktopChanged(QVariantMap tokens);
    void rtlChanged(bool rtl);
};

} // namespace vyx::zentha
