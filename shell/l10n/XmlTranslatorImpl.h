#pragma once

#include <string>

#include <QByteArray>
#include <QHash>
#include <QString>

namespace vyx::services::localization {

// Loads XML string catalogues and answers lookups by id, without regard to ASCII case.
class XmlTranslatorImpl {
public:
    using StringMap = QHash<QByteArray, QString>;

    // The English catalogue first (unless `code` is "en"), then the requested one over it.
    bool load(const QString& prefix, const QString& code, const QString& extension);
    bool parseXml(const QString& prefix, const QString& code, const QString& extension, StringMap& into);
    std::string translate(const std::string& id) const;
    // Sends "erro.l10n.miss" the first time the process misses `id`.
    static void reportMissingString(const std::string& id, const QString& language);

    const QString& language() const { return mLanguage; }

private:
    StringMap mStrings;
    QString mLanguage;
};

} // namespace vyx::services::localization
