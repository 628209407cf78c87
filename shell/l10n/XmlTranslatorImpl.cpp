/*
 * Reads string catalogues from XML into a hash and looks texts up in it, with ids folded to lower
 * case on both sides. load fills one map in two passes, English first and the requested language
 * over it, so a single lookup in translate already includes the fallback. A lookup that yields no
 * text goes on to reportMissingString, whose set of ids is shared by all translators of the
 * process and guarded by its own mutex.
 */
#include "shell/l10n/XmlTranslatorImpl.h"

#include <mutex>
#include <unordered_set>

#include <QFile>
#include <QXmlStreamReader>

#include "foundation/logging/Log.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/telemetry/ITelemetry.h"

namespace vyx::services::localization {

namespace {

// The set starts out as the ids to ignore and grows by each new id missed. Ids are compared whole
// and arrive from translate in lower case, so an entry added here must be the full message in
// lower case or it will not match.
struct ReportedMissing {
    std::mutex mutex;
    // Qt's and the network stack's own messages also pass through the translator: never report them.
    std::unordered_set<std::string> ids = {
        "invalid socket descriptor",
        "locale cannot be instantiated. use qt.locale()",
        "inputmethod is an abstract class",
        "animation is an abstract class",
        "animator is an abstract class",
        "keynavigation is only available via attached properties",
        "keys is only available via attached properties",
        "layoutmirroring is only available via attached properties",
        "viewtransition is only available via attached properties",
        "cannot create instance of abstract class shadereffectmesh.",
        "cannot create instance of abstract class painteditem",
        "drag is only available via attached properties",
        "gestureevent is only available in the context of handling the gesturestarted signal from "
        "multipointtoucharea",
        "accessible is only available via attached properties",
        "itemview is an abstract base class",
        "openglinfo is only available via attached properties",
        "enterkey is only available via attached properties",
        "mouseevent is only available within handlers in mousearea",
        "graphicsinfo is only available via attached properties",
        "pointingdeviceuniqueid is only available via read-only properties",
        "pointerevent is only available as a parameter of several signals in pointerhandler",
        "pointermouseevent is only available as a parameter of several signals in pointerhandler",
        "pointertouchevent is only available as a parameter of several signals in pointerhandler",
        "eventpoint is only available as a member of pointerevent",
        "eventtouchpoint is only available as a member of pointerevent",
        "pointerdevice is only available as a property of pointerevent",
        "pointerhandler is an abstract base class",
        "dragaxis is only available as a grouped property of draghandler",
        "imagebase is an abstract base class",
        "application is an abstract class",
        "cannot create separate instance of %1",
        "cannot create separate instance of webenginenewviewrequest",
        "dialog is an abstract base class",
        "cannot create an instance of standardbutton",
        "shapegradient is an abstract base class",
        "is not a type",
        "unknown error",
        "source file does not exist.",
        "operation canceled",
        "the tls/ssl connection has been closed",
        "the remote host closed the connection",
        "temporary error",
        "connection timed out",
        "the bound address is already in use",
        "permission denied",
        "socket operation timed out",
        "ssl handshake failed",
        "connection refused",
        "unable to write",
        "host not found",
        "the address is protected",
    };
};

ReportedMissing& reportedMissing() {
    // Never destroyed: Qt's own threads may still translate while the process exits.
    static ReportedMissing* reported = new ReportedMissing();
    return *reported;
}

} // namespace

bool XmlTranslatorImpl::load(const QString& prefix, const QString& code, const QString& extension) {
    // The old language's entries must go first, or an id that both the English and the new
    // catalogue lack would still answer in the old language. Loading the same code again writes
    // over the entries in place.
    if (code != mLanguage) {
        mStrings.clear();
    }
    // The result of the English pass is ignored, so a missing English file does not stop the
    // requested one. For "en" itself this pass would only read the same file twice.
    if (code != QLatin1String("en")) {
        // English stands in for every id the requested catalogue lacks.
        (void)parseXml(prefix, QStringLiteral("en"), extension, mStrings);
    }
    const bool ok = parseXml(prefix, code, extension, mStrings);
    if (ok) {
        mLanguage = code;
    }
    return ok;
}

bool XmlTranslatorImpl::parseXml(const QString& prefix, const QString& code, const QString& extension,
                                 StringMap& into) {
    // The prefix ":/lang/Strings_" with "de" and ".xml" gives ":/lang/Strings_de.xml". Only a null
    // extension is replaced; an empty one is kept as given.
    const QString path = prefix + code + (extension.isNull() ? QStringLiteral(".xml") : extension);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        VYX_LOG_ERROR("Failed to open file '%s': %s", path.toStdString(), file.errorString().toStdString());
        return false;
    }
    QXmlStreamReader reader(&file);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        if (reader.name() == QLatin1String("locStrings")) {
            // The locale must equal the requested code exactly: a file opened for "de" that says
            // "de-DE" is refused.
            if (reader.attributes().value(QLatin1String("locale")) != code) {
                return false;
            }
        } else if (reader.name() == QLatin1String("locString")) {
            // Key="Btn_OK" is stored as "btn_ok", the same form translate gives an id before its
            // lookup.
            const QByteArray id =
                reader.attributes().value(QLatin1String("Key")).toString().toLatin1().toLower();
            // Assignment lets the later text win, which is how the requested language replaces
            // English and how the last of two equal keys in one file counts. readElementText also
            // moves the reader on to the closing tag; a child element inside the text is an error
            // to it and ends the loop.
            into[id] = reader.readElementText();
        }
    }
    // A malformed document ends the reading; what was read stays.
    return true;
}

std::string XmlTranslatorImpl::translate(const std::string& id) const {
    const std::string key = foundation::toLower(id);
    const QString text = mStrings.value(QByteArray::fromStdString(key));
    // An unknown id gives a null string, so an entry stored with empty text counts as missing just
    // the same.
    if (text.isEmpty()) {
        reportMissingString(key, mLanguage);
    }
    return text.toStdString();
}

void XmlTranslatorImpl::reportMissingString(const std::string& id, const QString& language) {
    ReportedMissing& reported = reportedMissing();
    // Held from the check to the insert, so two threads that miss the same id at once send one
    // event between them.
    std::lock_guard<std::mutex> lock(reported.mutex);
    if (reported.ids.count(id) != 0) {
        return;
    }
    foundation::ITelemetry* telemetry = foundation::gTelemetry;
    if (telemetry != nullptr) {
        foundation::TelemetryEvent event("erro.l10n.miss");
        event.attributes.set("lang", language.toStdString());
        event.attributes.set("stringId", id);
        telemetry->send(event);
    }
    // Recorded even when there was no telemetry to send to, and by id alone: an id missed in "de"
    // is not sent again when it is missed in "fr".
    reported.ids.insert(id);
}

} // namespace vyx::services::localization
