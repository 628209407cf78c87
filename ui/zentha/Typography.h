#pragma once

#include <functional>
#include <map>

#include <QString>
#include <QVariant>

namespace vyx::zentha::typography {

// Ordered by QString's < (UTF-16 code units), so output order is stable.
using AttributeMap = std::map<QString, QString>;
using StyleMap = std::map<QString, QString>;

// What a component builder turns a design-system element into.
struct ComponentParts {
    QString tag;
    StyleMap style;
    AttributeMap attributes;
};

using ComponentBuilder = std::function<ComponentParts(const AttributeMap&)>;

// Element name -> builder; filled before main and never changed ("TextLink" only).
extern const std::map<QString, ComponentBuilder> componentBuilders;

// A design-system link as an anchor with the link colour and underline rules of its state.
ComponentParts buildTextLink(const AttributeMap& attributes);

// The colour of a link in one state, from the default tokens.
QVariant textLinkColor(const QString& variant, const QString& scheme, bool active);

} // namespace vyx::zentha::typography
