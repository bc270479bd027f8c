// An XML element tree for stanzas: names keep their prefix, attributes keep their order (xmlns declarations
// included), text is kept ElementTree-style (text before the first child, each child's tail after it).
#pragma once

#include <QHash>
#include <QString>
#include <QStringView>

#include <optional>
#include <utility>
#include <vector>

namespace ostrel::xmpp {

class XmlElement;

// Bounds on the work one frame can cause.
inline constexpr qsizetype kMaxXmlFrameBytes = 1024 * 1024; // UTF-8 bytes
// What the transport reads of one frame at most; a stanza between the two bounds is read and dropped.
inline constexpr qsizetype kMaxTransportFrameBytes = 4 * kMaxXmlFrameBytes;
inline constexpr int kMaxXmlAttributes = 256;                // per element, xmlns declarations included
inline constexpr int kMaxXmlDepth = 256;

enum class XmlParseError {
    None,
    Malformed,         // not well-formed
    Restricted,        // DTD or processing instruction
    TooDeep,           // nested deeper than kMaxXmlDepth
    TooManyAttributes, // an element with more than kMaxXmlAttributes
    TooLarge,          // more than kMaxXmlFrameBytes
};

struct XmlParseResult;

class XmlElement {
public:
    using Attribute = std::pair<QString, QString>; // qualified name, value

    XmlElement() = default;
    // An element in `ns`; the namespace is declared with an xmlns attribute unless it is empty.
    explicit XmlElement(const QString &name, const QString &ns = {});

    [[nodiscard]] bool isNull() const { return _name.isEmpty(); }

    // Local name, prefix and "prefix:name".
    [[nodiscard]] const QString &name() const { return _name; }
    [[nodiscard]] const QString &prefix() const { return _prefix; }
    [[nodiscard]] QString qualifiedName() const;

    // The element's namespace: its own declaration, else the one in scope where it was parsed or appended.
    [[nodiscard]] const QString &namespaceUri() const { return _ns; }

    [[nodiscard]] const std::vector<Attribute> &attributes() const { return _attributes; }
    [[nodiscard]] bool hasAttribute(QStringView qualifiedName) const;
    // The value of an attribute by qualified name; empty when absent.
    [[nodiscard]] QString attribute(QStringView qualifiedName) const;
    [[nodiscard]] std::optional<QString> attributeIfPresent(QStringView qualifiedName) const;
    // Replaces the value in place (order kept) or appends the attribute. Setting "xmlns" or "xmlns:p" also
    // changes the namespace of this element when it applies to it.
    void setAttribute(const QString &qualifiedName, const QString &value);
    void removeAttribute(QStringView qualifiedName);

    // Direct text (text before the first child and every child's tail, in order).
    [[nodiscard]] QString text() const;
    // All descendant text in document order.
    [[nodiscard]] QString innerText() const;
    void setText(const QString &text);
    [[nodiscard]] const QString &leadingText() const { return _text; }
    [[nodiscard]] const QString &tail() const { return _tail; }
    void setTail(const QString &tail) { _tail = tail; }

    [[nodiscard]] const std::vector<XmlElement> &children() const { return _children; }
    std::vector<XmlElement> &children() { return _children; }
    // Appends a child. A child that has no namespace yet takes this element's scope; one that has a namespace
    // (parsed elsewhere, or built with one) keeps it and is written with its own declaration where needed.
    XmlElement &appendChild(XmlElement child);
    // Convenience: appends <name>text</name> in the inherited namespace.
    XmlElement &appendTextChild(const QString &name, const QString &text);

    // First direct child with this local name and, when `ns` is given, this namespace.
    [[nodiscard]] const XmlElement *firstChild(QStringView name, QStringView ns = {}) const;
    XmlElement *firstChild(QStringView name, QStringView ns = {});
    [[nodiscard]] std::vector<const XmlElement *> childrenNamed(QStringView name, QStringView ns = {}) const;

    // Serialises the element; namespaces in scope but not declared on it are declared on the top element, so a
    // child cut out of a tree keeps its namespace.
    [[nodiscard]] QString toString() const;

    // Parses exactly one top-level element. Refuses DTDs, processing instructions, anything malformed and
    // input past the bounds above.
    [[nodiscard]] static std::optional<XmlElement> parse(const QString &text, QString *error = nullptr);
    [[nodiscard]] static XmlParseResult parseDetailed(const QString &text);
    // The error parse() gives for nesting that is too deep.
    [[nodiscard]] static QString nestingError();

    friend bool operator==(const XmlElement &a, const XmlElement &b);

private:
    friend class XmlTreeBuilder;
    void inheritScope(const XmlElement &parent, bool keepResolved = false);
    void writeTo(QString &out, const QString &scopeDefaultNs, QHash<QString, int> &declaredPrefixes) const;
    void collectInnerText(QString &out) const;

    QString _name;
    QString _prefix;
    QString _ns;
    // The default namespace in scope for unprefixed children.
    QString _defaultNs;
    std::vector<Attribute> _attributes;
    QString _text;
    QString _tail;
    std::vector<XmlElement> _children;
};

struct XmlParseResult {
    std::optional<XmlElement> element;
    XmlParseError error = XmlParseError::None;
    QString message;
    // Qualified name of the top-level element when parsing got that far, also on failure.
    QString topLevelName;
};

// Escaping for hand-built XML. Both drop characters that XML 1.0 forbids (controls other than tab, newline and
// carriage return, unpaired surrogates, U+FFFE and U+FFFF).
[[nodiscard]] QString escapeXmlText(QStringView text);
// Both quote characters are escaped, so the text fits in either kind of quotes.
[[nodiscard]] QString escapeXmlAttribute(QStringView text);
// The text with every character XML 1.0 forbids removed.
[[nodiscard]] QString stripForbiddenXmlChars(QStringView text);

} // namespace ostrel::xmpp
