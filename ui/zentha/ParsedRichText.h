#pragma once

#include <map>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace pugi {
class xml_node;
}

namespace vyx::zentha {

// QML type "ParsedRichText": turns the design system's markup (an XML fragment that may hold
// components such as TextLink) into Qt rich text, the same text without tags, and the list of its
// link identifiers. Text and attribute values are escaped again on output, so nothing in the input
// can become markup of the output. Main thread only.
class ParsedRichText : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
    Q_PROPERTY(QString outputText READ outputText NOTIFY outputTextChanged)
    Q_PROPERTY(QString plainOutputText READ plainOutputText NOTIFY plainOutputTextChanged)
    Q_PROPERTY(QVariant classes READ classes WRITE setClasses NOTIFY classesChanged)
    Q_PROPERTY(QString hoveredLink READ hoveredLink WRITE setHoveredLink NOTIFY hoveredLinkChanged)
    Q_PROPERTY(QString focusedLink READ focusedLink WRITE setFocusedLink NOTIFY focusedLinkChanged)
    Q_PROPERTY(QStringList links READ links NOTIFY linksChanged)
public:
    using ClassTable = std::map<QString, std::map<QString, QString>>;

    // Deeper markup than this is refused like markup that does not parse.
    static constexpr int kMaxDepth = 200;

    explicit ParsedRichText(QObject* parent = nullptr);

    QString inputText() const { return mInputText; }
    QString outputText() const { return mOutputText; }
    QString plainOutputText() const { return mPlainOutputText; }
    QVariant classes() const { return mClasses; }
    QString hoveredLink() const { return mHoveredLink; }
    QString focusedLink() const { return mFocusedLink; }
    QStringList links() const { return mLinks; }

    void setInputText(const QString& text);
    void setClasses(const QVariant& classes);
    void setHoveredLink(const QString& link);
    void setFocusedLink(const QString& link);

signals:
    void inputTextChanged(QString inputText);
    void outputTextChanged(QString outputText);
    void plainOutputTextChanged(QString plainOutputText);
    void classesChanged(QVariant classes);
    void hoveredLinkChanged(QString link);
    void focusedLinkChanged(QString link);
    void linksChanged(QStringList links);

private:
    void updateOutput();
    void updatePlainOutput();
    ClassTable parseClasses(const QVariant& classes, QVariantMap& readBack) const;
    bool renderNode(const pugi::xml_node& node, int depth, QString& out, QStringList& links) const;
    bool renderChildren(const pugi::xml_node& node, int depth, QString& out, QStringList& links) const;
    bool renderElement(const pugi::xml_node& node, int depth, QString& out, QStringList& links) const;
    QString buildStyle(const pugi::xml_node& node, const std::map<QString, QString>& base) const;

    QString mInputText;
    QString mOutputText;
    QString mPlainOutputText;
    QVariant mClasses;
    QString mHoveredLink;
    QString mFocusedLink;
    QStringList mLinks;
    ClassTable mClassTable;
};

// Text and attribute values as they are written into the rich text.
QString escapeRichText(const QString& text);
QString escapeRichTextAttribute(const QString& value);

} // namespace vyx::zentha
