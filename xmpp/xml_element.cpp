/*
 * Builds, edits, searches and serialises a tree of XML elements. Each element stores its resolved
 * namespace and the default namespace its children see, next to the raw attributes; setAttribute
 * and appendChild pass changes of scope down the tree through inheritScope. writeTo walks the tree
 * recursively into one string and adds the declarations that the stored namespaces need but the
 * attributes lack. Text and attribute values reach the output through appendEscaped, which the
 * escape functions for hand-built XML share; names are written as they are.
 */
#include "xml_element.h"

#include <algorithm>

namespace ostrel::xmpp {

namespace {

const QString kXmlns = QStringLiteral("xmlns");
constexpr QStringView kXmlnsPrefix = u"xmlns:";
constexpr QStringView kXmlPrefixNs = u"http://www.w3.org/XML/1998/namespace";
// Callers here pass a single UTF-16 unit and copy surrogate pairs themselves, so the last range is
// not reached from them.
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
        // A pair is copied whole and the index skips its second half: U+1F600 arrives as D83D DE00
        // and both units are appended. A high surrogate without its partner is dropped.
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
        const auto appendInAttribute = [&](QLatin1String escaped) {
            if (attribute)
                out.append(escaped);
            else
                out.append(ch);
        };
        switch (u) {
        case u'&': out.append(QLatin1String("&amp;")); break;
        case u'<': out.append(QLatin1String("&lt;")); break;
        // Escaped in text as well, where a literal "]]>" is not allowed.
        case u'>': out.append(QLatin1String("&gt;")); break;
        case u'"': appendInAttribute(QLatin1String("&quot;")); break;
        case u'\t': appendInAttribute(QLatin1String("&#9;")); break;
        case u'\n': appendInAttribute(QLatin1String("&#10;")); break;
        // Escaped in text too, because an XML parser turns a literal carriage return into a
        // newline when it reads the document.
        case u'\r': out.append(QLatin1String("&#13;")); break;
        default: out.append(ch);
        }
    }
}

// An empty `ns` matches every namespace, so it cannot be used to ask for elements that have none.
bool matches(const XmlElement &e, QStringView name, QStringView ns)
{
    return e.name() == name && (ns.isEmpty() || e.namespaceUri() == ns);
}

// An empty `prefix` asks for the default namespace. `found` tells a declaration with an empty
// value (xmlns="") from no declaration, since both return an empty string.
QString declaredNamespaceFor(const std::vector<XmlElement::Attribute> &attrs, QStringView prefix, bool *found)
{
    for (const auto &[key, value] : attrs) {
        // Six is the length of "xmlns:", so "xmlns:stream" is compared as "stream".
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
    // A colon at position 0 is not a prefix separator; such a name stays whole as the local name.
    const qsizetype colon = name.indexOf(QLatin1Char(':'));
    if (colon > 0) {
        _prefix = name.left(colon);
        _name = name.mid(colon + 1);
    } else {
        _name = name;
    }
    // Must come after the split: setAttribute compares the declared prefix with _prefix to decide
    // whether _ns changes. With "s:item" and "urn:x" it stores xmlns:s="urn:x" and sets _ns to
    // "urn:x".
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
        // Children resolve again even when they already have a namespace, as keepResolved is false
        // here. A child with its own xmlns keeps that one.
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

// For <a>x<b>y</b>z</a> this gives "xz", while innerText gives "xyz".
QString XmlElement::text() const
{
    if (_children.empty())
        return _text;
    QString out = _text;
    for (const auto &child : _children)
        out += child._tail;
    return out;
}

// The element's own tail is left out, since it belongs to the parent's text; the parent adds it
// after the child's content.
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
    // Clearing the tails as well makes text() return exactly the new text; the children themselves
    // stay.
    _text = text;
    for (auto &child : _children)
        child._tail.clear();
}

// appendChild passes keepResolved as true, and an element with a namespace then stops the walk,
// leaving its whole subtree untouched.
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
        // The element's own declaration wins over anything from the parent. When no branch below
        // finds the prefix, _ns keeps its former value.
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
    // Comes last because the children read this element's _defaultNs and _ns.
    for (auto &child : _children)
        child.inheritScope(*this, keepResolved);
}

XmlElement &XmlElement::appendChild(XmlElement child)
{
    child.inheritScope(*this, true);
    _children.push_back(std::move(child));
    // The reference points into the vector, so a later append to the same parent can invalidate
    // it.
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

// The pointers refer to elements in _children and do not survive a change that moves or removes
// them.
std::vector<const XmlElement *> XmlElement::childrenNamed(QStringView name, QStringView ns) const
{
    std::vector<const XmlElement *> out;
    for (const auto &child : _children) {
        if (matches(child, name, ns))
            out.push_back(&child);
    }
    return out;
}

// `scopeDefaultNs` is the default namespace in force where the element is written.
// `declaredPrefixes` counts the open declarations of each prefix and must be handed back as it was
// received, because siblings share it.
void XmlElement::writeTo(QString &out, const QString &scopeDefaultNs, QHash<QString, int> &declaredPrefixes) const
{
    out.append(QLatin1Char('<'));
    out.append(qualifiedName());
    bool ownDefault = false;
    bool ownPrefix = _prefix.isEmpty();
    int ownDeclarations = 0;
    // A first pass over the attributes, since missing declarations are written before them and
    // must not repeat one that is there.
    for (const auto &[key, value] : _attributes) {
        if (key == kXmlns) {
            ownDefault = true;
        } else if (key.startsWith(kXmlnsPrefix)) {
            ++declaredPrefixes[key.mid(6)];
            ++ownDeclarations;
            if (!_prefix.isEmpty() && QStringView(key).mid(6) == _prefix)
                ownPrefix = true;
        }
    }
    // Declare what this element relies on but does not declare, when the output does not already have it.
    bool declaredOwnPrefix = false;
    if (!_prefix.isEmpty() && !ownPrefix && _prefix != u"xml" && !_ns.isEmpty()
        && declaredPrefixes.value(_prefix) == 0) {
        out.append(QLatin1String(" xmlns:"));
        out.append(_prefix);
        out.append(QLatin1String("=\""));
        appendEscaped(out, _ns, true);
        out.append(QLatin1Char('"'));
        // Counted so that descendants with the same prefix do not declare it again.
        ++declaredPrefixes[_prefix];
        declaredOwnPrefix = true;
    }
    // A child whose default equals its parent's writes nothing here; one with a different,
    // non-empty default gets its own xmlns.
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
            // The parent writes the tail after the child's end tag, so toString() on a child does
            // not include it.
            appendEscaped(out, child._tail, false);
        }
        out.append(QLatin1String("</"));
        out.append(qualifiedName());
        out.append(QLatin1Char('>'));
    }
    // Leave the scope of this element's declarations.
    auto release = [&declaredPrefixes](const QString &prefix) {
        auto it = declaredPrefixes.find(prefix);
        if (it != declaredPrefixes.end() && --it.value() == 0)
            declaredPrefixes.erase(it);
    };
    if (declaredOwnPrefix)
        release(_prefix);
    if (ownDeclarations > 0) {
        for (const auto &attr : _attributes) {
            if (attr.first.startsWith(kXmlnsPrefix))
                release(attr.first.mid(6));
        }
    }
}

QString XmlElement::toString() const
{
    QString out;
    out.reserve(256);
    QHash<QString, int> declared;
    // Starting with an empty scope makes the top element declare the default namespace it
    // inherited.
    writeTo(out, QString(), declared);
    return out;
}

// Attribute order counts, and so does the tail: equal elements followed by different text compare
// as different.
bool operator==(const XmlElement &a, const XmlElement &b)
{
    return a._name == b._name && a._prefix == b._prefix && a._ns == b._ns && a._attributes == b._attributes
        && a._text == b._text && a._tail == b._tail && a._children == b._children;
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

// Replacing the apostrophe afterwards escapes nothing twice, because no entity written by
// appendEscaped contains one.
QString escapeXmlAttribute(QStringView text)
{
    QString out;
    out.reserve(text.size());
    appendEscaped(out, text, true);
    // Hand-built stanzas quote attributes either way.
    out.replace(QLatin1Char('\''), QLatin1String("&apos;"));
    return out;
}

// Drops the same characters as appendEscaped but escapes nothing, so the result still needs
// escaping before it goes into markup.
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
