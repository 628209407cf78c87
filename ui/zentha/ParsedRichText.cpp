/*
 * Turns a fragment of XML markup into Qt rich text and, separately, strips its tags to get plain
 * text. A change of input, classes, hovered link or focused link runs the whole render again: the
 * text is parsed, the node tree is walked recursively into a string and a list of links, and an
 * element with a registered builder is first replaced by what that builder returns. Classes become
 * inline styles on the way. The walk fills locals, which can reach the members only after it has
 * succeeded. The plain text comes from its own scan of the raw input.
 */
#include "ui/zentha/ParsedRichText.h"

#include <QRegularExpression>

#include <pugixml.hpp>

#include "ui/zentha/Typography.h"

namespace vyx::zentha {

namespace {

QString fromUtf8(const char* text) {
    return QString::fromUtf8(text);
}

} // namespace

// Works in a single pass, so the ampersand of an entity it has just written is not escaped a
// second time. Double quotes pass through unchanged, which is enough for text between tags;
// attribute values need escapeRichTextAttribute.
QString escapeRichText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

QString escapeRichTextAttribute(const QString& value) {
    QString out = escapeRichText(value);
    // Quotes must be replaced after the call above. Done before it, the ampersand of each new
    // entity would itself be escaped. Single quotes can stay, because renderElement puts values
    // between double quotes.
    out.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return out;
}

ParsedRichText::ParsedRichText(QObject* parent) : QObject(parent) {}

void ParsedRichText::setInputText(const QString& text) {
    if (text == mInputText) {
        return;
    }
    mInputText = text;
    // Sent before either result is recomputed, so a directly connected slot that reads outputText
    // here still gets the text of the previous input.
    emit inputTextChanged(mInputText);
    updateOutput();
    // Independent of updateOutput: input that the parser refuses still changes the plain text.
    updatePlainOutput();
}

// There is no equality check, so each call notifies and renders again. The stored value is the map
// read out of the argument, not the argument itself; a value that does not convert to a map
// therefore clears all classes.
void ParsedRichText::setClasses(const QVariant& classes) {
    QVariantMap readBack;
    ClassTable table = parseClasses(classes, readBack);
    mClasses = readBack;
    mClassTable = std::move(table);
    emit classesChanged(mClasses);
    updateOutput();
}

void ParsedRichText::setHoveredLink(const QString& link) {
    if (link == mHoveredLink) {
        return;
    }
    mHoveredLink = link;
    emit hoveredLinkChanged(mHoveredLink);
    updateOutput();
}

void ParsedRichText::setFocusedLink(const QString& link) {
    if (link == mFocusedLink) {
        return;
    }
    mFocusedLink = link;
    emit focusedLinkChanged(mFocusedLink);
    updateOutput();
}

ParsedRichText::ClassTable ParsedRichText::parseClasses(const QVariant& classes,
                                                        QVariantMap& readBack) const {
    readBack = classes.toMap();
    ClassTable table;
    for (auto it = readBack.constBegin(); it != readBack.constEnd(); ++it) {
        std::map<QString, QString>& pairs = table[it.key()];
        const QVariantMap properties = it.value().toMap();
        for (auto p = properties.constBegin(); p != properties.constEnd(); ++p) {
            const QString value = p.value().toString();
            // Values without a string form, such as nested lists, come out empty and are dropped
            // here, so they cannot override a component's own style in buildStyle. The class
            // itself stays in the table even with no properties left.
            if (!p.key().isEmpty() && !value.isEmpty()) {
                pairs[p.key()] = value;
            }
        }
    }
    return table;
}

void ParsedRichText::updateOutput() {
    const QByteArray utf8 = mInputText.toUtf8();
    pugi::xml_document document;
    // parse_fragment accepts text outside any element and several top-level elements, so plain
    // "Hello" is valid input. Without it, such text would be lost and the parse would fail for
    // want of a root element.
    const pugi::xml_parse_result parsed =
        document.load_buffer(utf8.constData(), static_cast<size_t>(utf8.size()),
                             pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
    QString rendered;
    QStringList links;
    if (!parsed || !renderNode(document, 0, rendered, links)) {
        // Markup that does not parse (or nests too deeply) leaves the last good output in place.
        return;
    }
    // Hover and focus changes often render to the same string; comparing first spares QML a new
    // layout of the text.
    if (rendered != mOutputText) {
        mOutputText = rendered;
        emit outputTextChanged(mOutputText);
    }
    if (links.size() != mLinks.size()) {
        mLinks = links;
        emit linksChanged(mLinks);
    }
}

bool ParsedRichText::renderNode(const pugi::xml_node& node, int depth, QString& out,
                                QStringList& links) const {
    switch (node.type()) {
    case pugi::node_document:
        return renderChildren(node, depth, out, links);
    case pugi::node_element:
        return renderElement(node, depth, out, links);
    case pugi::node_pcdata:
        // The parser has already decoded entities, so an escaped "<" in the input arrives here as
        // the bare character and must be escaped again to stay text.
        out += escapeRichText(fromUtf8(node.value()));
        return true;
    default:
        out += QLatin1Char(' ');
        return true;
    }
}

bool ParsedRichText::renderChildren(const pugi::xml_node& node, int depth, QString& out,
                                    QStringList& links) const {
    // Bounds the recursion and with it the stack. Top-level elements have depth 1, so one at depth
    // 200 still renders while one at depth 201 fails, even if it is empty, because the check comes
    // before the loop. The false travels up through every level and drops the whole render.
    if (depth > kMaxDepth) {
        return false;
    }
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (!renderNode(child, depth + 1, out, links)) {
            return false;
        }
    }
    return true;
}

bool ParsedRichText::renderElement(const pugi::xml_node& node, int depth, QString& out,
                                   QStringList& links) const {
    QString tag = fromUtf8(node.name());
    typography::AttributeMap attributes;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        const QString name = fromUtf8(a.name());
        // Neither is copied to the output: buildStyle resolves the class names from the node
        // itself, and a style written in the input is discarded.
        if (name != QLatin1String("class") && name != QLatin1String("style")) {
            attributes[name] = fromUtf8(a.value());
        }
    }
    typography::StyleMap style;
    const auto builder = typography::componentBuilders.find(tag);
    if (builder != typography::componentBuilders.end()) {
        if (tag == QLatin1String("TextLink")) {
            const auto linkIt = attributes.find(QStringLiteral("link"));
            QString link = linkIt != attributes.end() ? linkIt->second : QString();
            // A link with no target still gets an identifier, so it can be listed, hovered and
            // focused. All such links share it and therefore light up together.
            if (link.isEmpty()) {
                link = QStringLiteral("nolink");
                attributes[QStringLiteral("link")] = link;
            }
            // Added before the children are rendered, which keeps the list in document order.
            links.append(link);
            if (mHoveredLink == link) {
                attributes[QStringLiteral("hovered")] = QStringLiteral("true");
            }
            if (mFocusedLink == link) {
                attributes[QStringLiteral("focused")] = QStringLiteral("true");
            }
        }
        // The builder's attributes replace the element's own completely, so anything it does not
        // pass on, such as the hovered and focused marks set above, does not reach the output.
        typography::ComponentParts parts = builder->second(attributes);
        tag = parts.tag;
        attributes = std::move(parts.attributes);
        style = std::move(parts.style);
    }
    const QString styleText = buildStyle(node, style);
    if (!styleText.isEmpty()) {
        attributes[QStringLiteral("style")] = styleText;
    }
    QString attributeText;
    for (const auto& [name, value] : attributes) {
        attributeText += QLatin1Char(' ') + name + QStringLiteral("=\"") + escapeRichTextAttribute(value) +
                         QLatin1Char('"');
    }
    QString children;
    if (!renderChildren(node, depth, children, links)) {
        return false;
    }
    if (children.isEmpty()) {
        out += QLatin1Char('<') + tag + attributeText + QStringLiteral("/>");
    } else {
        out += QLatin1Char('<') + tag + attributeText + QLatin1Char('>') + children + QStringLiteral("</") +
               tag + QLatin1Char('>');
    }
    return true;
}

QString ParsedRichText::buildStyle(const pugi::xml_node& node, const std::map<QString, QString>& base) const {
    // Starts from the component's style and lets classes override it. Names are applied from left
    // to right, so with class "a b" a property set by both ends up with the value from b. Unknown
    // names are skipped. The map then writes properties in sorted order, whatever order they were
    // set in.
    std::map<QString, QString> style = base;
    const pugi::xml_attribute classAttribute = node.attribute("class");
    if (classAttribute) {
        static const QRegularExpression kWhitespace(QStringLiteral("\\s+"));
        const QStringList parts = fromUtf8(classAttribute.value()).split(kWhitespace);
        for (const QString& part : parts) {
            const auto it = mClassTable.find(part);
            if (it == mClassTable.end()) {
                continue;
            }
            for (const auto& [property, value] : it->second) {
                style[property] = value;
            }
        }
    }
    QString text;
    for (const auto& [property, value] : style) {
        text += property + QLatin1Char(':') + value + QLatin1Char(';');
    }
    return text;
}

// Copies the runs between tags, with start marking the first character not yet copied. For
// "a<b>c</b>" it copies "a" at index 1, moves start to 4 after the first ">", copies "c" at index
// 5 and ends with "ac".
void ParsedRichText::updatePlainOutput() {
    QString out;
    int start = 0;
    bool insideTag = false;
    const int length = mInputText.size();
    for (int i = 0; i < length; ++i) {
        const QChar c = mInputText.at(i);
        if (c == QLatin1Char('<')) {
            // After a "<" that was never closed, start still points at that bracket, so the run
            // copied here includes it as ordinary text.
            if (i > start) {
                out += mInputText.mid(start, i - start);
            }
            insideTag = true;
            start = i;
        } else if (insideTag && c == QLatin1Char('>')) {
            insideTag = false;
            start = i + 1;
        }
    }
    // Also keeps a last "<" without its ">": "1 < 2" comes out unchanged.
    if (start < length) {
        out += mInputText.mid(start);
    }
    if (out != mPlainOutputText) {
        mPlainOutputText = out;
        emit plainOutputTextChanged(mPlainOutputText);
    }
}

} // namespace vyx::zentha
