/*
 * Builds the anchor that stands for a design-system link. The renderer finds a builder by element
 * name in the map and hands it the element's attributes; the builder works out state, variant,
 * scheme and emphasis, takes the colour from the process-wide tokens and returns tag, style and
 * attributes.
 */
#include "ui/zentha/Typography.h"

#include "ui/zentha/ZenthaContext.h"

namespace vyx::zentha::typography {

const std::map<QString, ComponentBuilder> componentBuilders{
    {QStringLiteral("TextLink"), &buildTextLink},
};

namespace {

// The fallback applies only to a missing attribute; one that is present but empty yields an empty
// string. Lowering the case lets "Plain" match the lower-case names compared below.
QString valueOr(const AttributeMap& attributes, const char* name, const char* fallback) {
    const auto it = attributes.find(QLatin1String(name));
    return it != attributes.end() ? it->second.toLower() : QString::fromLatin1(fallback);
}

bool isTrue(const AttributeMap& attributes, const char* name) {
    const auto it = attributes.find(QLatin1String(name));
    return it != attributes.end() && it->second == QLatin1String("true");
}

} // namespace

// Expects lower-case names, as buildTextLink passes them. Any scheme other than "dark" counts as
// light, and any unknown variant gets the primary colours at the end.
QVariant textLinkColor(const QString& variant, const QString& scheme, bool active) {
    const QVariantMap tokens = ZenthaContext::instance()->tokens();
    const bool dark = scheme == QLatin1String("dark");
    auto token = [&](const char* name) { return tokens.value(QLatin1String(name)); };
    if (variant == QLatin1String("neutral")) {
        return dark ? token(active ? "colorBrandPrimary700" : "colorNeutral300")
                    : token(active ? "colorBrandPrimary200" : "colorNeutral200");
    }
    if (variant == QLatin1String("plain")) {
        // The token holds bare colour components that are spliced into the function text: "1, 2,
        // 3" on an active link gives "rgba(1, 2, 3, 0.8)".
        const QString rgb = token(dark ? "textColorRgbDark" : "textColorRgbLight").toString();
        return QVariant(QStringLiteral("rgba(") + rgb + QStringLiteral(", ") +
                        (active ? QStringLiteral("0.8") : QStringLiteral("1.0")) + QStringLiteral(")"));
    }
    return dark ? token(active ? "colorBrandPrimary700" : "colorBrandPrimary500")
                : token(active ? "colorBrandPrimary200" : "colorBrandPrimary300");
}

ComponentParts buildTextLink(const AttributeMap& attributes) {
    const bool active = isTrue(attributes, "hovered") || isTrue(attributes, "focused");
    const QString variant = valueOr(attributes, "variant", "primary");
    const QString scheme = valueOr(attributes, "color", "light");
    QString emphasis = valueOr(attributes, "emphasis", "low");
    const QVariant color = textLinkColor(variant, scheme, active);
    // A plain link has the colour of text, so low emphasis is raised to medium to keep it
    // underlined at rest. Other variants at low emphasis are underlined only while hovered or
    // focused.
    if (emphasis == QLatin1String("low") && variant == QLatin1String("plain")) {
        emphasis = QStringLiteral("medium");
    }
    const bool underline = active || emphasis == QLatin1String("medium");

    ComponentParts parts;
    parts.tag = QStringLiteral("a");
    parts.style[QStringLiteral("color")] = color.toString();
    parts.style[QStringLiteral("text-decoration")] =
        underline ? QStringLiteral("underline") : QStringLiteral("none");
    const auto link = attributes.find(QStringLiteral("link"));
    if (link != attributes.end()) {
        parts.attributes[QStringLiteral("href")] = link->second;
    }
    return parts;
}

} // namespace vyx::zentha::typography
