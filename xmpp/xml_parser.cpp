// Tree building on expat. Namespace processing is ours, so prefixes and xmlns declarations survive as written;
// a prefix resolves through a hash to its innermost declaration, so a lookup does not depend on how many
// declarations are in scope.
#include "xml_element.h"

#include <QRandomGenerator>

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace ostrel::xmpp {

namespace {

constexpr QStringView kXmlPrefixNs = u"http://www.w3.org/XML/1998/namespace";
// A parser is kept per thread and reset between frames. One that parsed a larger frame is freed instead: a
// reset parser keeps the size of its name tables, and clearing them would slow every later frame.
constexpr qsizetype kKeepParserBelowBytes = 4 * 1024;

QString fromUtf8(const char *text)
{
    return QString::fromUtf8(text, qsizetype(std::char_traits<char>::length(text)));
}

// Names, namespaces and short values repeat from stanza to stanza: a small direct-mapped cache per thread hands
// out shared copies instead of decoding and allocating each one again. Bounded in entries and text length.
class NameCache {
public:
    QString get(const char *name)
    {
        size_t length = 0;
        quint32 hash = 2166136261u;
        for (; name[length] && length <= kMaxLength; ++length)
            hash = (hash ^ quint8(name[length])) * 16777619u;
        if (length > kMaxLength)
            return fromUtf8(name);
        Slot &slot = _slots[hash % kSlots];
        if (slot.length != length || std::memcmp(slot.bytes, name, length) != 0) {
            std::memcpy(slot.bytes, name, length);
            slot.length = length;
            slot.name = QString::fromUtf8(name, qsizetype(length));
        }
        return slot.name;
    }

private:
    static constexpr size_t kSlots = 512;
    static constexpr size_t kMaxLength = 48;
    struct Slot {
        char bytes[kMaxLength];
        size_t length = size_t(-1);
        QString name;
    };
    Slot _slots[kSlots];
};

struct ParserDeleter {
    void operator()(XML_ParserStruct *p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

} // namespace

// Moving an open element (when its parent's children grow) must keep its attribute vector's storage.
static_assert(std::is_nothrow_move_constructible_v<XmlElement>);

class XmlTreeBuilder {
public:
    XmlTreeBuilder(XML_Parser parser, NameCache &names) : _parser(parser), _names(names)
    {
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &XmlTreeBuilder::onStart, &XmlTreeBuilder::onEnd);
        XML_SetCharacterDataHandler(parser, &XmlTreeBuilder::onText);
        XML_SetStartDoctypeDeclHandler(parser, &XmlTreeBuilder::onDoctype);
        XML_SetProcessingInstructionHandler(parser, &XmlTreeBuilder::onProcessingInstruction);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }

    XmlParseResult run(const QByteArray &utf8)
    {
        if (XML_Parse(_parser, utf8.constData(), int(utf8.size()), XML_TRUE) == XML_STATUS_ERROR
            && _result.error == XmlParseError::None)
            fail(XmlParseError::Malformed, fromUtf8(XML_ErrorString(XML_GetErrorCode(_parser))));
        if (_result.error == XmlParseError::None && !_root)
            fail(XmlParseError::Malformed, QStringLiteral("no element"));
        if (_result.error == XmlParseError::None)
            _result.element = std::move(_root);
        return std::move(_result);
    }

private:
    // After a failure expat may still report the end of the element it was in; nothing is built from then on.
    static void onStart(void *self, const XML_Char *name, const XML_Char **atts)
    {
        auto *builder = static_cast<XmlTreeBuilder *>(self);
        if (builder->_result.error == XmlParseError::None)
            builder->start(name, atts);
    }
    static void onEnd(void *self, const XML_Char *)
    {
        auto *builder = static_cast<XmlTreeBuilder *>(self);
        if (builder->_result.error == XmlParseError::None)
            builder->end();
    }
    static void onText(void *self, const XML_Char *text, int length)
    {
        static_cast<XmlTreeBuilder *>(self)->_pendingText.append(text, size_t(length));
    }
    static void onDoctype(void *self, const XML_Char *, const XML_Char *, const XML_Char *, int)
    {
        static_cast<XmlTreeBuilder *>(self)->fail(XmlParseError::Restricted, QStringLiteral("restricted XML"));
    }
    static void onProcessingInstruction(void *self, const XML_Char *, const XML_Char *)
    {
        static_cast<XmlTreeBuilder *>(self)->fail(XmlParseError::Restricted, QStringLiteral("restricted XML"));
    }

    void fail(XmlParseError error, const QString &message)
    {
        if (_result.error != XmlParseError::None)
            return;
        _result.error = error;
        _result.message = message;
        XML_StopParser(_parser, XML_FALSE);
    }

    // Text collects as UTF-8 between tags and lands as the current element's text or its last child's tail.
    void flushText()
    {
        if (_pendingText.empty())
            return;
        if (!_stack.empty()) {
            XmlElement *current = _stack.back();
            QString &target = current->_children.empty() ? current->_text : current->_children.back()._tail;
            const QString text = QString::fromUtf8(_pendingText.data(), qsizetype(_pendingText.size()));
            if (target.isEmpty())
                target = text;
            else
                target += text;
        }
        _pendingText.clear();
    }

    QString resolvePrefix(QStringView prefix) const
    {
        if (prefix == u"xml")
            return kXmlPrefixNs.toString();
        const int innermost = _innermost.value(prefix);
        return innermost == 0 ? QString() : *_declarations[size_t(innermost - 1)].uri;
    }

    void start(const char *qualifiedName, const char **atts)
    {
        flushText();
        if (_stack.empty() && _root) {
            fail(XmlParseError::Malformed, QStringLiteral("more than one top-level element"));
            return;
        }
        const QString qname = _names.get(qualifiedName);
        if (_stack.empty())
            _result.topLevelName = qname;
        if (_stack.size() >= size_t(kMaxXmlDepth)) {
            fail(XmlParseError::TooDeep, XmlElement::nestingError());
            return;
        }
        int count = 0;
        while (atts[2 * count])
            ++count;
        if (count > kMaxXmlAttributes) {
            fail(XmlParseError::TooManyAttributes, QStringLiteral("too many attributes"));
            return;
        }

        // Built in place: the new element is the last child of the innermost open one.
        XmlElement *parent = _stack.empty() ? nullptr : _stack.back();
        XmlElement &element = parent ? parent->_children.emplace_back() : _root.emplace();
        _stack.push_back(&element);
        const qsizetype colon = qname.indexOf(QLatin1Char(':'));
        if (colon > 0) {
            element._prefix = qname.left(colon);
            // `colon` counts UTF-16 units; expat's name is UTF-8, so the local name is found there by byte.
            element._name = _names.get(std::strchr(qualifiedName, ':') + 1);
        } else {
            element._name = qname;
        }
        bool ownDefault = false;
        int declared = 0;
        element._attributes.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            const char *key = atts[2 * i];
            const auto &[name, value] = element._attributes.emplace_back(_names.get(key), _names.get(atts[2 * i + 1]));
            if (key[0] != 'x' || std::char_traits<char>::compare(key, "xmlns", 5) != 0)
                continue;
            if (key[5] == '\0') {
                element._defaultNs = value;
                ownDefault = true;
            } else if (key[5] == ':' && key[6] != '\0') {
                // The attribute vector was reserved and is not resized, so views into it stay valid while the
                // element is open.
                const QStringView prefix = QStringView(name).mid(6);
                int &innermost = _innermost[prefix];
                _declarations.push_back({prefix, &value, innermost});
                innermost = int(_declarations.size());
                ++declared;
            }
        }
        _declaredCounts.push_back(declared);
        if (!ownDefault && parent)
            element._defaultNs = parent->_defaultNs;
        element._ns = element._prefix.isEmpty() ? element._defaultNs : resolvePrefix(element._prefix);
    }

    void end()
    {
        flushText();
        _stack.pop_back();
        for (int n = _declaredCounts.back(); n > 0; --n) {
            const Declaration &d = _declarations.back();
            _innermost[d.prefix] = d.shadowed;
            _declarations.pop_back();
        }
        _declaredCounts.pop_back();
    }

    XML_Parser _parser;
    NameCache &_names;
    XmlParseResult _result;
    std::optional<XmlElement> _root;
    // Open elements: each is the last child of the one before, so the pointers stay valid while it is open.
    std::vector<XmlElement *> _stack;
    std::string _pendingText;
    // Prefix declarations of the open elements in document order, each with the position of the one it
    // shadows; the position of the innermost declaration of each prefix; and how many each open element made.
    // Positions count from 1, so 0 means none.
    struct Declaration {
        QStringView prefix;
        const QString *uri;
        int shadowed;
    };
    std::vector<Declaration> _declarations;
    QHash<QStringView, int> _innermost;
    std::vector<int> _declaredCounts;
};

XmlParseResult XmlElement::parseDetailed(const QString &text)
{
    XmlParseResult tooLarge;
    tooLarge.error = XmlParseError::TooLarge;
    tooLarge.message = QStringLiteral("frame too large");
    if (text.size() > kMaxXmlFrameBytes)
        return tooLarge;
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() > kMaxXmlFrameBytes)
        return tooLarge;

    thread_local ParserPtr kept;
    ParserPtr parser = std::move(kept);
    // The encoding is fixed: a declaration inside the frame does not change how its bytes are read.
    if (!parser)
        parser.reset(XML_ParserCreate("UTF-8"));
    else
        XML_ParserReset(parser.get(), "UTF-8");
    // One secret salt per thread for expat's hash tables, instead of asking the kernel for one per frame.
    thread_local const unsigned long salt = (unsigned long)(QRandomGenerator::system()->generate64() | 1u);
    if (parser)
        XML_SetHashSalt(parser.get(), salt);
    if (!parser) {
        XmlParseResult failed;
        failed.error = XmlParseError::Malformed;
        failed.message = QStringLiteral("out of memory");
        return failed;
    }
    thread_local NameCache names;
    XmlParseResult result = XmlTreeBuilder(parser.get(), names).run(utf8);
    if (utf8.size() < kKeepParserBelowBytes)
        kept = std::move(parser);
    return result;
}

std::optional<XmlElement> XmlElement::parse(const QString &text, QString *error)
{
    XmlParseResult result = parseDetailed(text);
    if (!result.element && error)
        *error = result.message;
    return std::move(result.element);
}

} // namespace ostrel::xmpp
