#include "xml_element.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <tuple>

namespace ostrel::xmpp {

namespace {

const QString kXmlns = QStringLiteral("xmlns");
constexpr QStringView kXmlnsPrefix = u"xmlns:";
constexpr QStringView kXmlPrefixNs = u"http://www.w3.org/XML/1998/namespace";
// Copying, writing and destroying a tree recurse per level, so deeper input is refused.
constexpr size_t kMaxDepth = 256;

bool isAllowedXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

// Appends `text` escaped; attribute values also escape the double quote and the white space that attribute
// normalisation would otherwise turn into spaces.
void appendEscaped(QString &out, QStringView text, bool attribute)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar ch = text[i];
        const char16_t u = ch.unicode();
        if (ch.isHighSurrogate()) {
            if (i + 1 < n && text[i + 1].isLowSurrogate()) {
                out.append(ch);
                out.append(text[i + 1]);
                ++i;
            }
            continue;
        }
        if (ch.isLowSurrogate() || !isAllowedXmlChar(u))
            continue;
        switch (u) {
        case u'&': out.append(QLatin1String("&amp;")); break;
        case u'<': out.append(QLatin1String("&lt;")); break;
        case u'>': out.append(QLatin1String("&gt;")); break;
        case u'"':
            if (attribute)
                out.append(QLatin1String("&quot;"));
            else
                out.append(ch);
            break;
        case u'\t':
            if (attribute)
                out.append(QLatin1String("&#9;"));
            else
                out.append(ch);
            break;
        case u'\n':
            if (attribute)
                out.append(QLatin1String("&#10;"));
            else
                out.append(ch);
            break;
        case u'\r': out.append(QLatin1String("&#13;")); break;
        default: out.append(ch);
        }
    }
}

bool matches(const XmlElement &e, QStringView name, QStringView ns)
{
    return e.name() == name && (ns.isEmpty() || e.namespaceUri() == ns);
}

QString declaredNamespaceFor(const std::vector<XmlElement::Attribute> &attrs, QStringView prefix, bool *found)
{
    for (const auto &[key, value] : attrs) {
        if (prefix.isEmpty() ? key == kXmlns : (key.startsWith(kXmlnsPrefix) && QStringView(key).mid(6) == prefix)) {
            *found = true;
            return value;
        }
    }
    *found = false;
    return {};
}

} // namespace

XmlElement::XmlElement(const QString &name, const QString &ns)
{
    const qsizetype colon = name.indexOf(QLatin1Char(':'));
    if (colon > 0) {
        _prefix = name.left(colon);
        _name = name.mid(colon + 1);
    } else {
        _name = name;
    }
    if (!ns.isEmpty())
        setAttribute(_prefix.isEmpty() ? kXmlns : kXmlnsPrefix.toString() + _prefix, ns);
}

QString XmlElement::qualifiedName() const
{
    return _prefix.isEmpty() ? _name : _prefix + QLatin1Char(':') + _name;
}

bool XmlElement::hasAttribute(QStringView qualifiedName) const
{
    return attributeIfPresent(qualifiedName).has_value();
}

QString XmlElement::attribute(QStringView qualifiedName) const
{
    return attributeIfPresent(qualifiedName).value_or(QString());
}

std::optional<QString> XmlElement::attributeIfPresent(QStringView qualifiedName) const
{
    for (const auto &[key, value] : _attributes) {
        if (key == qualifiedName)
            return value;
    }
    return std::nullopt;
}

void XmlElement::setAttribute(const QString &qualifiedName, const QString &value)
{
    bool replaced = false;
    for (auto &attr : _attributes) {
        if (attr.first == qualifiedName) {
            attr.second = value;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        _attributes.emplace_back(qualifiedName, value);
    if (qualifiedName == kXmlns) {
        _defaultNs = value;
        if (_prefix.isEmpty())
            _ns = value;
        for (auto &child : _children)
            child.inheritScope(*this);
    } else if (qualifiedName.startsWith(kXmlnsPrefix)) {
        if (QStringView(qualifiedName).mid(6) == _prefix)
            _ns = value;
        for (auto &child : _children)
            child.inheritScope(*this);
    }
}

void XmlElement::removeAttribute(QStringView qualifiedName)
{
    std::erase_if(_attributes, [&](const Attribute &a) { return a.first == qualifiedName; });
}

QString XmlElement::text() const
{
    if (_children.empty())
        return _text;
    QString out = _text;
    for (const auto &child : _children)
        out += child._tail;
    return out;
}

void XmlElement::collectInnerText(QString &out) const
{
    out += _text;
    for (const auto &child : _children) {
        child.collectInnerText(out);
        out += child._tail;
    }
}

QString XmlElement::innerText() const
{
    QString out;
    collectInnerText(out);
    return out;
}

void XmlElement::setText(const QString &text)
{
    _text = text;
    for (auto &child : _children)
        child._tail.clear();
}

void XmlElement::inheritScope(const XmlElement &parent, bool keepResolved)
{
    // An element that already knows its namespace (parsed, or built with one) keeps it when moved.
    if (keepResolved && !_ns.isEmpty())
        return;
    bool found = false;
    const QString ownDefault = declaredNamespaceFor(_attributes, {}, &found);
    _defaultNs = found ? ownDefault : parent._defaultNs;
    if (_prefix.isEmpty()) {
        _ns = _defaultNs;
    } else {
        const QString own = declaredNamespaceFor(_attributes, _prefix, &found);
        if (found)
            _ns = own;
        else if (_prefix == parent._prefix)
            _ns = parent._ns;
        else if (_prefix == u"xml")
            _ns = kXmlPrefixNs.toString();
        else {
            bool parentFound = false;
            const QString fromParent = declaredNamespaceFor(parent._attributes, _prefix, &parentFound);
            if (parentFound)
                _ns = fromParent;
        }
    }
    for (auto &child : _children)
        child.inheritScope(*this, keepResolved);
}

XmlElement &XmlElement::appendChild(XmlElement child)
{
    child.inheritScope(*this, true);
    _children.push_back(std::move(child));
    return _children.back();
}

XmlElement &XmlElement::appendTextChild(const QString &name, const QString &text)
{
    XmlElement child(name);
    child.setText(text);
    return appendChild(std::move(child));
}

const XmlElement *XmlElement::firstChild(QStringView name, QStringView ns) const
{
    for (const auto &child : _children) {
        if (matches(child, name, ns))
            return &child;
    }
    return nullptr;
}

XmlElement *XmlElement::firstChild(QStringView name, QStringView ns)
{
    for (auto &child : _children) {
        if (matches(child, name, ns))
            return &child;
    }
    return nullptr;
}

std::vector<const XmlElement *> XmlElement::childrenNamed(QStringView name, QStringView ns) const
{
    std::vector<const XmlElement *> out;
    for (const auto &child : _children) {
        if (matches(child, name, ns))
            out.push_back(&child);
    }
    return out;
}

void XmlElement::writeTo(QString &out, const QString &scopeDefaultNs, std::vector<QString> &declaredPrefixes) const
{
    const size_t prefixMark = declaredPrefixes.size();
    out.append(QLatin1Char('<'));
    out.append(qualifiedName());
    bool ownDefault = false;
    bool ownPrefix = _prefix.isEmpty();
    for (const auto &[key, value] : _attributes) {
        if (key == kXmlns)
            ownDefault = true;
        else if (key.startsWith(kXmlnsPrefix)) {
            declaredPrefixes.push_back(key.mid(6));
            if (!_prefix.isEmpty() && QStringView(key).mid(6) == _prefix)
                ownPrefix = true;
        }
    }
    // Declare what this element relies on but does not declare, when the output does not already have it.
    if (!_prefix.isEmpty() && !ownPrefix && _prefix != u"xml" && !_ns.isEmpty()
        && std::find(declaredPrefixes.begin(), declaredPrefixes.end(), _prefix) == declaredPrefixes.end()) {
        out.append(QLatin1String(" xmlns:"));
        out.append(_prefix);
        out.append(QLatin1String("=\""));
        appendEscaped(out, _ns, true);
        out.append(QLatin1Char('"'));
        declaredPrefixes.push_back(_prefix);
    }
    if (!ownDefault && _defaultNs != scopeDefaultNs && !_defaultNs.isEmpty()) {
        out.append(QLatin1String(" xmlns=\""));
        appendEscaped(out, _defaultNs, true);
        out.append(QLatin1Char('"'));
    }
    for (const auto &[key, value] : _attributes) {
        out.append(QLatin1Char(' '));
        out.append(key);
        out.append(QLatin1String("=\""));
        appendEscaped(out, value, true);
        out.append(QLatin1Char('"'));
    }
    if (_text.isEmpty() && _children.empty()) {
        out.append(QLatin1String("/>"));
    } else {
        out.append(QLatin1Char('>'));
        appendEscaped(out, _text, false);
        for (const auto &child : _children) {
            child.writeTo(out, _defaultNs, declaredPrefixes);
            appendEscaped(out, child._tail, false);
        }
        out.append(QLatin1String("</"));
        out.append(qualifiedName());
        out.append(QLatin1Char('>'));
    }
    declaredPrefixes.resize(prefixMark);
}

QString XmlElement::toString() const
{
    QString out;
    out.reserve(256);
    std::vector<QString> declared;
    writeTo(out, QString(), declared);
    return out;
}

bool operator==(const XmlElement &a, const XmlElement &b)
{
    return a._name == b._name && a._prefix == b._prefix && a._ns == b._ns && a._attributes == b._attributes
        && a._text == b._text && a._tail == b._tail && a._children == b._children;
}

// Builds a tree from one frame with a scope stack; namespace processing is ours so prefixes and xmlns
// declarations survive as written.
class XmlParser {
public:
    static std::optional<XmlElement> parse(const QString &text, QString *error)
    {
        QXmlStreamReader reader(text);
        reader.setNamespaceProcessing(false);
        std::vector<XmlElement *> stack;
        // Prefix declarations in scope (prefix, uri, depth), for prefixes declared above the parent.
        std::vector<std::tuple<QString, QString, size_t>> prefixes;
        std::optional<XmlElement> root;
        auto fail = [&](const QString &why) -> std::optional<XmlElement> {
            if (error)
                *error = why;
            return std::nullopt;
        };
        while (!reader.atEnd()) {
            switch (reader.readNext()) {
            case QXmlStreamReader::StartElement: {
                if (stack.empty() && root)
                    return fail(QStringLiteral("more than one top-level element"));
                if (stack.size() >= kMaxDepth)
                    return fail(XmlElement::nestingError());
                XmlElement element;
                element._name = reader.name().toString();
                const QStringView prefix = reader.prefix();
                if (!prefix.isEmpty())
                    element._prefix = prefix.toString();
                const auto attrs = reader.attributes();
                element._attributes.reserve(attrs.size());
                for (const auto &attr : attrs) {
                    element._attributes.emplace_back(attr.qualifiedName().toString(), attr.value().toString());
                    if (attr.qualifiedName().startsWith(kXmlnsPrefix))
                        prefixes.emplace_back(attr.name().toString(), attr.value().toString(), stack.size());
                }
                if (stack.empty()) {
                    XmlElement scopeRoot;
                    element.inheritScope(scopeRoot);
                    root.emplace(std::move(element));
                    stack.push_back(&*root);
                } else {
                    XmlElement *parent = stack.back();
                    element.inheritScope(*parent);
                    if (!element._prefix.isEmpty() && element._ns.isEmpty()) {
                        for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
                            if (std::get<0>(*it) == element._prefix) {
                                element._ns = std::get<1>(*it);
                                break;
                            }
                        }
                    }
                    parent->_children.push_back(std::move(element));
                    stack.push_back(&parent->_children.back());
                }
                break;
            }
            case QXmlStreamReader::EndElement:
                stack.pop_back();
                while (!prefixes.empty() && std::get<2>(prefixes.back()) >= stack.size())
                    prefixes.pop_back();
                break;
            case QXmlStreamReader::Characters:
                if (stack.empty()) {
                    if (!reader.isWhitespace())
                        return fail(QStringLiteral("text outside the element"));
                    break;
                }
                if (XmlElement *cur = stack.back(); cur->_children.empty())
                    cur->_text += reader.text();
                else
                    cur->_children.back()._tail += reader.text();
                break;
            case QXmlStreamReader::DTD:
            case QXmlStreamReader::EntityReference:
            case QXmlStreamReader::ProcessingInstruction:
                return fail(QStringLiteral("restricted XML"));
            default:
                break;
            }
        }
        if (reader.hasError())
            return fail(reader.errorString());
        if (!root)
            return fail(QStringLiteral("no element"));
        return root;
    }
};

std::optional<XmlElement> XmlElement::parse(const QString &text, QString *error)
{
    return XmlParser::parse(text, error);
}

QString XmlElement::nestingError()
{
    return QStringLiteral("elements nested too deeply");
}

QString escapeXmlText(QStringView text)
{
    QString out;
    out.reserve(text.size());
    appendEscaped(out, text, false);
    return out;
}

QString escapeXmlAttribute(QStringView text)
{
    QString out;
    out.reserve(text.size());
    appendEscaped(out, text, true);
    return out;
}

QString stripForbiddenXmlChars(QStringView text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar ch = text[i];
        if (ch.isHighSurrogate()) {
            if (i + 1 < n && text[i + 1].isLowSurrogate()) {
                out.append(ch);
                out.append(text[i + 1]);
                ++i;
            }
            continue;
        }
        if (!ch.isLowSurrogate() && isAllowedXmlChar(ch.unicode()))
            out.append(ch);
    }
    return out;
}

} // namespace ostrel::xmpp
