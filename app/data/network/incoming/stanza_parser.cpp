/*
 * Turns one received message stanza into at most one typed event. `fromMessage` tests for the
 * kinds of stanza in a fixed order and the first match decides, so wrappers are unpacked before
 * plain elements are looked at. Archive results and carbons go to `_parseMamResult` and
 * `_parseCarbon`, which collect address and direction in a `Wrapped` and share the helpers that
 * build events from it. No result depends on an earlier stanza: the account's bare address comes
 * in as `own`, and sender checks compare against it. Elements that cannot be used give none or an
 * unset field.
 */
#include "data/network/incoming/stanza_parser.h"

#include "data/local/address_functions.h"
#include "xmpp/chat_states.h"
#include "xmpp/jid.h"
#include "xmpp/reactions.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>

#include <array>

namespace ostrel {

using xmpp::XmlElement;

namespace {

// Space around the number is allowed, anything else is not: ` 42 ` gives 42, while `42px`, an
// empty text or a value beyond 64 bits gives none.
std::optional<qint64> decimal(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->trimmed().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// The range is checked before narrowing, so `3000000000` gives none instead of a wrapped value.
std::optional<int> decimalInt(const std::optional<QString> &text)
{
    const auto value = decimal(text);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(*value);
}

// A null element gives a null string, so the result of `_findChild` can be passed in unchecked.
QString attr(const XmlElement *element, QStringView name)
{
    return element ? element->attribute(name) : QString();
}

// The order of the list is the order of preference; the id lookups below depend on it.
QString firstNonEmpty(std::initializer_list<QString> texts)
{
    for (const QString &t : texts) {
        if (!t.isEmpty())
            return t;
    }
    return {};
}

// Only absolute web addresses with a host pass. A relative path has no scheme and is refused, as
// is a `file:` address.
bool isHttpUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

// Own devices' corrections, retractions, reactions, markers and chat states are filed under their `to`.
template <class Event>
void setDirection(Event &event, const QString &from, const QString &to, const QString &own)
{
    // A stanza without a sender counts as incoming with an empty address, even when `own` is empty
    // too; without the first test the two empty strings would match and make it outgoing.
    event.outgoing = !from.isEmpty() && from == own;
    event.jid = event.outgoing ? to : from;
}

// What the wrapper of a carbon or an archive result says about the message inside it.
struct Wrapped {
    // The other party's bare address, whichever way the message went.
    QString jid;
    bool outgoing = false;
    std::optional<qint64> serverStamp;

    template <class Event>
    Event as() const
    {
        Event event;
        event.jid = jid;
        event.outgoing = outgoing;
        // The stamp is copied only into event types that have such a field, so `as` also compiles
        // for the rest.
        if constexpr (requires { event.serverStamp; })
            event.serverStamp = serverStamp;
        return event;
    }
};

// Builds the parts of a message that carbons and archive results share. Direction, address and
// server stamp are left to the caller, as the two wrappers supply them differently.
MessageEvent messageEvent(const XmlElement &inner, const QString &own)
{
    MessageEvent event;
    event.body = StanzaParser::_body(inner).value_or(QString());
    // The `origin-id` element is preferred to the plain `id` attribute, which serves only when the
    // element is missing or empty.
    const QString origin = firstNonEmpty({StanzaParser::_originId(inner), inner.attribute(u"id")});
    event.originId = origin;
    event.localId = origin;
    // Only the own server's stamp is a stanza id; a peer's `id` stays its origin id.
    event.messageId = StanzaParser::_ownStanzaId(inner, own);
    event.replyToId = attr(StanzaParser::_findChild(&inner, u"reply", ns::kReply), u"id");
    applyMedia(event, StanzaParser::_findMedia(inner));
    event.receiptRequested = StanzaParser::_findReceiptChild(inner, u"request") != nullptr;
    return event;
}

// A body of spaces counts as content here, an empty `body` element does not. Media alone is
// enough.
bool hasBodyOrMedia(const XmlElement &element)
{
    const auto body = StanzaParser::_body(element);
    return (body && !body->isEmpty()) || StanzaParser::_findMedia(element).has_value();
}

std::optional<XmppEvent> parseForwarded(const xmpp::Stanza &stanza, const XmlElement &inner, const QString &own)
{
    const XmlElement &m = stanza.element;
    const QString outerBody = StanzaParser::_body(m).value_or(QString()).trimmed();
    const auto innerBody = StanzaParser::_body(inner);
    const auto innerMedia = StanzaParser::_findMedia(inner);
    const bool innerBodyEmpty = innerBody.value_or(QString()).trimmed().isEmpty();
    // None is final: `fromMessage` returns it as it is and does not try its later checks on the
    // stanza.
    if (innerBodyEmpty && !innerMedia && outerBody.isEmpty())
        return std::nullopt;

    MessageEvent event;
    // The outer stanza decides the conversation and the direction; the inner sender only labels the forward.
    setDirection(event, StanzaParser::bare(m.attribute(u"from")), StanzaParser::bare(m.attribute(u"to")), own);
    const QString sender = StanzaParser::bare(inner.attribute(u"from"));
    if (!sender.isEmpty()) {
        event.forwardFromName = localpart(sender);
        event.forwardFromChat = localpart(sender);
    }
    // The sender's own text comes first. With `look` outside and `hi` inside, the body is `look`
    // and `forwardBody` is `hi`; with nothing outside, the body is `hi` and `forwardBody` stays
    // unset.
    event.body = outerBody.isEmpty() ? innerBody.value_or(QString()) : outerBody;
    if (!outerBody.isEmpty() && !innerBodyEmpty)
        event.forwardBody = *innerBody;
    const QString outerOrigin = StanzaParser::_originId(m);
    // The forward is a message of its own, so the outer ids go first. An id of the inner message
    // belongs to the forwarded original and is used only when the outer stanza has none.
    const QString origin = firstNonEmpty({outerOrigin, stanza.element.attribute(u"id"), StanzaParser::_originId(inner),
                                          inner.attribute(u"id")});
    event.originId = origin;
    event.localId = origin;
    event.messageId = StanzaParser::_ownStanzaId(m, own);
    event.replyToId = attr(StanzaParser::_findChild(&inner, u"reply", ns::kReply), u"id");
    applyMedia(event, innerMedia);
    event.serverStamp = StanzaParser::_serverStamp(m);
    event.receiptRequested = StanzaParser::_findReceiptChild(m, u"request") != nullptr;
    return event;
}

// Retractions inside a carbon or an archive result. `fallback` stands for the id the inner message is known by.
std::optional<XmppEvent> innerRetraction(const XmlElement &inner, const Wrapped &base, const QString &fallback,
                                         const QString &retractFallback)
{
    // The callers differ in the last fallback. A carbon passes the inner message's id, an archive
    // result passes an empty string, so an archived `retract` with neither its own id nor an
    // origin id ends with an empty target, for which `findActionTarget` finds and holds nothing.
    auto event = base.as<RetractedEvent>();
    if (const XmlElement *retracted = StanzaParser::_findChild(&inner, u"retracted", ns::kRetract)) {
        event.messageId = firstNonEmpty({retracted->attribute(u"id"), fallback});
        return event;
    }
    if (const XmlElement *retract = StanzaParser::_findChild(&inner, u"retract", ns::kRetract)) {
        // The target is the retract element's id; the own legacy form repeats it as the origin id.
        event.messageId = firstNonEmpty({retract->attribute(u"id"), StanzaParser::_originId(inner), retractFallback});
        return event;
    }
    return std::nullopt;
}

// A correction inside a carbon or an archive result.
EditedEvent innerCorrection(const XmlElement &inner, const XmlElement &replace, const Wrapped &base)
{
    // Without a `body` element the text stays null, which `applyEdit` reads as keeping the stored
    // text.
    auto event = base.as<EditedEvent>();
    event.body = StanzaParser::_body(inner).value_or(QString());
    event.messageId = replace.attribute(u"id");
    return event;
}

// Reactions, displayed markers and receipts inside a carbon or an archive result.
std::optional<XmppEvent> innerMarker(const XmlElement &inner, const Wrapped &base, const QString &fallback)
{
    if (const XmlElement *reactions = StanzaParser::_findChild(&inner, u"reactions", ns::kReactions)) {
        auto event = base.as<ReactionsEvent>();
        // No fallback here, unlike for the markers below: a set without an id keeps an empty one,
        // and `applyReactions` drops it.
        event.messageId = reactions->attribute(u"id");
        event.reactionEmojis = StanzaParser::_reactionEmojis(*reactions);
        return event;
    }
    // A displayed marker outranks a receipt, and the receipt is not even looked up beside one, so
    // a single event results.
    const XmlElement *displayed = StanzaParser::_findChild(&inner, u"displayed", ns::kMarkers);
    const XmlElement *receipt = displayed ? nullptr : StanzaParser::_findReceiptChild(inner, u"received");
    if (!displayed && !receipt)
        return std::nullopt;
    // A marker without an id takes the caller's fallback: an empty `displayed` inside a message
    // known as `m5` names `m5`.
    const QString id = firstNonEmpty({attr(displayed ? displayed : receipt, u"id"), fallback});
    if (displayed) {
        auto event = base.as<DisplayedEvent>();
        event.messageId = id;
        return event;
    }
    auto event = base.as<DeliveredEvent>();
    event.messageId = id;
    return event;
}

} // namespace

void applyMedia(MessageEvent &event, const std::optional<MediaElement> &media)
{
    if (!media)
        return;
    event.mediaUrl = media->url;
    event.mediaMime = media->mime;
    event.mediaWidth = media->width;
    event.mediaHeight = media->height;
    event.mediaKey = media->key;
    event.mediaNonce = media->nonce;
    event.mediaSha256 = media->sha256;
    event.mediaName = media->name;
    event.mediaSize = media->size;
}

// Looks at direct children only and returns the first match; without `ns` a child of any namespace
// matches. A null parent gives null, which lets lookups be nested without checks. The pointer
// refers to an element of the parent and must not outlive it.
const XmlElement *StanzaParser::_findChild(const XmlElement *parent, QStringView name, const std::optional<QString> &ns)
{
    if (!parent)
        return nullptr;
    for (const XmlElement &child : parent->children()) {
        if (child.name() == name && (!ns || child.namespaceUri() == *ns))
            return &child;
    }
    return nullptr;
}

// A receipt element is accepted under either of two namespaces; the first is preferred when both
// are present.
const XmlElement *StanzaParser::_findReceiptChild(const XmlElement &element, QStringView name)
{
    if (const XmlElement *found = _findChild(&element, name, ns::kReceipts))
        return found;
    return _findChild(&element, name, ns::kReceipts0);
}

std::optional<QString> StanzaParser::_findChatState(const XmlElement &element)
{
    return xmpp::chatstates::read(element);
}

QStringList StanzaParser::_reactionEmojis(const XmlElement &reactions)
{
    return xmpp::reactions::emojisOf(reactions);
}

// The first usable child wins, and an unusable one is passed over without ending the search: an
// `image` without a web address followed by a `file` with one gives the `file`.
std::optional<MediaElement> StanzaParser::_findMedia(const XmlElement &element)
{
    for (const XmlElement &child : element.children()) {
        // The namespace must be written on the child itself. A missing `xmlns` attribute compares
        // as unequal and skips the child.
        if (child.attributeIfPresent(u"xmlns") != ns::kMedia)
            continue;
        if (child.name() != u"image" && child.name() != u"file")
            continue;
        const auto url = child.attributeIfPresent(u"url");
        if (!url || !isHttpUrl(*url))
            continue;
        MediaElement media;
        media.url = *url;
        media.mime = child.attributeIfPresent(u"mime").value_or(QString());
        // A width, height or size that is no number, or too large, is left unset; the media itself
        // is still kept.
        media.width = decimalInt(child.attributeIfPresent(u"width"));
        media.height = decimalInt(child.attributeIfPresent(u"height"));
        media.key = child.attributeIfPresent(u"key").value_or(QString());
        media.nonce = child.attributeIfPresent(u"nonce").value_or(QString());
        media.sha256 = child.attributeIfPresent(u"sha256").value_or(QString());
        // `name` is read only when `fname` is absent; an `fname` that is present but empty still
        // wins.
        media.name = child.attributeIfPresent(u"fname").value_or(child.attributeIfPresent(u"name").value_or(QString()));
        media.size = decimal(child.attributeIfPresent(u"fsize"));
        return media;
    }
    return std::nullopt;
}

namespace {

// "YYYY-MM-DDTHH:MM:SS[.fff...]Z", the form servers write, read without the general date parser; anything
// else (another zone, no zone, odd fractions) is left to it.
std::optional<qint64> parseUtcStamp(QStringView text)
{
    // Returns -1 for any non-digit, which the range checks below turn away. It does not check the
    // length, so each call needs a text already known to be long enough.
    const auto digits = [&](qsizetype at, int count) -> int {
        int v = 0;
        for (int i = 0; i < count; ++i) {
            const char16_t c = text[at + i].unicode();
            if (c < u'0' || c > u'9')
                return -1;
            v = v * 10 + (c - u'0');
        }
        return v;
    };
    const qsizetype n = text.size();
    // The length test must stay first, because the tests after it read fixed positions.
    // `2024-03-01T00:00:00Z` has exactly the 20 characters needed.
    if (n < 20 || text[n - 1] != u'Z' || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':'
        || text[16] != u':')
        return std::nullopt;
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    // The lower bounds also catch the -1 of `digits`. A leap second, written as 60, and years
    // before 1970 are left to the general parser.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59
        || second < 0 || second > 59)
        return std::nullopt;
    // The century rule matters for later dates: 2000 is a leap year, 2100 is not, so `2100-02-29`
    // is refused here.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
        return std::nullopt;
    int millis = 0;
    if (n != 20) {
        // At least milliseconds; finer digits are cut.
        if (text[19] != u'.' || n < 24)
            return std::nullopt;
        // Three digits need 24 characters in all: 19 up to the seconds, the dot, the digits and
        // the `Z`. In `.123456Z` the value is 123, and the loop below only checks that the rest
        // are digits.
        millis = digits(20, 3);
        if (millis < 0)
            return std::nullopt;
        for (qsizetype i = 23; i < n - 1; ++i) {
            if (text[i] < u'0' || text[i] > u'9')
                return std::nullopt;
        }
    }
    // Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
    const int y = month <= 2 ? year - 1 : year;
    // The year is counted from March, so a leap day falls at its end and does not shift the
    // months. An era is 400 years, or 146097 days, and 719468 moves the zero to 1970. Traced for
    // 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 is 0.
    // For 2024-03-01, doy is 0 and doe 8766, which gives day 19783.
    const int era = y / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const qint64 days = qint64(era) * 146097 + doe - 719468;
    // `days` is 64 bits wide and carries the whole product with it; milliseconds since 1970 would
    // not fit in 32 bits.
    return ((days * 24 + hour) * 60 + minute) * 60'000 + qint64(second) * 1000 + millis;
}

} // namespace

// The quick reader goes first, and its none means only that the text has another form. A stamp
// with an offset such as `+02:00` is then read by Qt, and only a failure there gives none.
std::optional<qint64> StanzaParser::_parseStamp(const QString &stamp)
{
    const QStringView trimmed = QStringView(stamp).trimmed();
    if (const auto utc = parseUtcStamp(trimmed))
        return utc;
    QString text = trimmed.toString();
    if (text.isEmpty())
        return std::nullopt;
    // Fractions finer than milliseconds are cut, which rounds toward minus infinity.
    static const QRegularExpression fraction(QStringLiteral("\\.(\\d{3})\\d+"));
    // `.123456789` becomes `.123`. Exactly three digits do not match the pattern and stay as they
    // are.
    text.replace(fraction, QStringLiteral(".\\1"));
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    return time.toMSecsSinceEpoch();
}

// A missing `delay`, a missing `stamp` and an unreadable one all give none, so a caller cannot
// tell them apart.
std::optional<qint64> StanzaParser::_serverStamp(const XmlElement &element)
{
    const XmlElement *delay = _findChild(&element, u"delay", ns::kDelay);
    if (!delay)
        return std::nullopt;
    const auto stamp = delay->attributeIfPresent(u"stamp");
    return stamp ? _parseStamp(*stamp) : std::nullopt;
}

// None means that there is no `body` element, an empty text that there is one without content.
// Callers that need no such difference turn none into a null string.
std::optional<QString> StanzaParser::_body(const XmlElement &element)
{
    const XmlElement *body = _findChild(&element, u"body");
    if (!body)
        return std::nullopt;
    return body->innerText();
}

// Text that is empty after trimming counts as absent, unlike in `_body`, which neither trims nor
// drops it.
std::optional<QString> StanzaParser::_childText(const XmlElement &element, QStringView name)
{
    const XmlElement *child = _findChild(&element, name);
    if (!child)
        return std::nullopt;
    const QString text = child->innerText().trimmed();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

QString StanzaParser::bare(const QString &address)
{
    if (address.isEmpty())
        return {};
    if (const auto jid = xmpp::Jid::parse(address))
        return jid->bareString();
    // An address the parser refuses is still cut at its first slash, so `a@b/c/d` becomes `a@b`
    // and can be compared with other bare addresses.
    const qsizetype slash = address.indexOf(QLatin1Char('/'));
    return slash < 0 ? address : address.left(slash);
}

// Anyone can put a `stanza-id` into a message, so only one whose `by` equals `own` is taken and
// others are passed over. The comparison is exact, and an empty `own` matches nothing, not even a
// missing `by`.
QString StanzaParser::_ownStanzaId(const XmlElement &element, const QString &own)
{
    for (const XmlElement &child : element.children()) {
        if (child.name() == u"stanza-id" && child.namespaceUri() == ns::kSid && !own.isEmpty()
            && child.attribute(u"by") == own)
            return child.attribute(u"id");
    }
    return {};
}

QString StanzaParser::_originId(const XmlElement &element)
{
    return attr(_findChild(&element, u"origin-id", ns::kSid), u"id");
}

// Compares the `from` attribute as written, without cutting a resource, so only the bare address
// of the account passes. A missing `from` or an empty `own` fails.
bool StanzaParser::_fromOwnAccount(const xmpp::Stanza &stanza, const QString &own)
{
    return !own.isEmpty() && stanza.element.attribute(u"from") == own;
}

// `received` goes before `sent` when both are present. The flag is false for `sent` and also when
// there is no carbon, so it says something only beside a non-null result; the pointer to it may be
// null.
const XmlElement *StanzaParser::_carbonOf(const XmlElement &stanza, bool *received)
{
    const XmlElement *carbon = _findChild(&stanza, u"received", ns::kCarbons);
    if (received)
        *received = carbon != nullptr;
    return carbon ? carbon : _findChild(&stanza, u"sent", ns::kCarbons);
}

// A missing wrapper or a missing `forwarded` passes through both lookups as null.
const XmlElement *StanzaParser::_forwardedMessage(const XmlElement *wrapper)
{
    return _findChild(_findChild(wrapper, u"forwarded", ns::kForward), u"message");
}

// The order of the checks carries meaning. A correction also has a body, so it must be tested
// before plain messages or it would show up as a second message; a stanza with both text and a
// chat state is a message, and the state is not reported. A stanza that matches nothing gives
// none.
std::optional<XmppEvent> StanzaParser::fromMessage(const xmpp::Stanza &stanza, const QString &own)
{
    const XmlElement &m = stanza.element;
    const QString from = bare(m.attribute(u"from"));
    const QString to = bare(m.attribute(u"to"));
    const QString stanzaId = m.attribute(u"id");
    const qsizetype at = own.lastIndexOf(QLatin1Char('@'));
    // For `user@host` this is `host`; an address without `@` is taken whole.
    const QString ownDomain = at < 0 ? own : own.mid(at + 1);

    // 1. Invite-request notices come from the own server only; from anyone else the element is ignored.
    if (const XmlElement *x = _findChild(&m, u"x", ns::kInviteRequest); x && !from.isEmpty() && from == ownDomain) {
        InviteRequestEvent event;
        event.body = _childText(*x, u"email").value_or(QString::fromUtf8(""));
        event.inviteCount = decimalInt(_childText(*x, u"count"));
        return event;
    }
    // 2. Archive results: only what the library marked (outer `from` absent or the own bare JID).
    if (const XmlElement *result = _findChild(&m, u"result", ns::kMam)) {
        // Returning, not going on to the later checks, keeps the other elements of an unmarked
        // result from being read as an ordinary message.
        if (!stanza.isArchiveResult)
            return std::nullopt;
        auto event = _parseMamResult(*result, own);
        if (event) {
            // The flag is set on whichever event type has it. The test names only `fromArchive`,
            // so a type that gains this field needs `archiveId` as well. An archive id already set
            // by `_parseMamResult` is kept.
            std::visit(
                [&](auto &e) {
                    if constexpr (requires { e.fromArchive; }) {
                        e.fromArchive = true;
                        if (e.archiveId.isEmpty())
                            e.archiveId = result->attribute(u"id");
                    }
                },
                *event);
        }
        return event;
    }
    // 3. Carbons: only from the own bare JID.
    bool received = false;
    if (const XmlElement *carbon = _carbonOf(m, &received)) {
        // As with archive results, a carbon from another sender drops the whole stanza.
        if (!_fromOwnAccount(stanza, own))
            return std::nullopt;
        return _parseCarbon(*carbon, received, own);
    }
    // 4. A forwarded message.
    if (const XmlElement *inner = _forwardedMessage(&m))
        return parseForwarded(stanza, *inner, own);
    // 5. Correction.
    if (const XmlElement *replace = _findChild(&m, u"replace", ns::kCorrect)) {
        EditedEvent event;
        setDirection(event, from, to, own);
        event.body = _body(m).value_or(QString());
        event.messageId = replace->attribute(u"id");
        return event;
    }
    // 6. Retraction.
    if (const XmlElement *retract = _findChild(&m, u"retract", ns::kRetract)) {
        RetractedEvent event;
        setDirection(event, from, to, own);
        // The ids run from the most to the least specific: the one named by `retract`, then the
        // origin id, then the id of the stanza itself.
        event.messageId = firstNonEmpty({retract->attribute(u"id"), _originId(m), stanzaId});
        return event;
    }
    // 7. Conversation deletion notice.
    if (const XmlElement *deleted = _findChild(&m, u"conversation-deleted", ns::kConversationDelete)) {
        ConversationDeletedEvent event;
        // The chat is the one named in the notice, or else the sender's. `originId` carries the
        // sender's address here, not a message id.
        event.jid = deleted->attributeIfPresent(u"conversation-id").value_or(from);
        event.originId = from;
        event.deletedAt = decimal(deleted->attributeIfPresent(u"deleted-at"));
        event.revision = decimal(deleted->attributeIfPresent(u"revision"));
        return event;
    }
    // 8. Reactions.
    if (const XmlElement *reactions = _findChild(&m, u"reactions", ns::kReactions)) {
        ReactionsEvent event;
        setDirection(event, from, to, own);
        event.messageId = reactions->attribute(u"id");
        event.reactionEmojis = _reactionEmojis(*reactions);
        return event;
    }
    // 9. A message with a body or media.
    if (hasBodyOrMedia(m)) {
        MessageEvent event;
        setDirection(event, from, to, own);
        event.body = _body(m).value_or(QString());
        const QString origin = firstNonEmpty({_originId(m), stanzaId});
        event.originId = origin;
        event.localId = origin;
        event.messageId = _ownStanzaId(m, own);
        event.replyToId = attr(_findChild(&m, u"reply", ns::kReply), u"id");
        applyMedia(event, _findMedia(m));
        event.serverStamp = _serverStamp(m);
        event.receiptRequested = _findReceiptChild(m, u"request") != nullptr;
        return event;
    }
    // 10, 11. Displayed marker, then delivery receipt.
    const XmlElement *displayed = _findChild(&m, u"displayed", ns::kMarkers);
    // With a displayed marker present the receipt is not looked up, so the two checks below cannot
    // both apply.
    const XmlElement *receipt = displayed ? nullptr : _findReceiptChild(m, u"received");
    if (displayed) {
        DisplayedEvent event;
        setDirection(event, from, to, own);
        event.messageId = attr(displayed, u"id");
        return event;
    }
    if (receipt) {
        DeliveredEvent event;
        setDirection(event, from, to, own);
        event.messageId = attr(receipt, u"id");
        return event;
    }
    // 12. Chat state.
    if (const auto state = _findChatState(m)) {
        ChatStateEvent event;
        setDirection(event, from, to, own);
        event.body = *state;
        return event;
    }
    return std::nullopt;
}

// The wrapper sets the direction: `sent` means another device of the account wrote the message, so
// the other party is in `to`; for `received` it is in `from`. Retractions and markers are tested
// before content, so one that also carries a body is not taken for a message.
std::optional<XmppEvent> StanzaParser::_parseCarbon(const XmlElement &carbon, bool received, const QString &own)
{
    const XmlElement *innerPtr = _forwardedMessage(&carbon);
    if (!innerPtr)
        return std::nullopt;
    const XmlElement &inner = *innerPtr;
    const bool outgoing = !received;
    const QString innerId = inner.attribute(u"id");
    const QString origin = firstNonEmpty({_originId(inner), innerId});
    const Wrapped base{bare(inner.attribute(outgoing ? u"to" : u"from")), outgoing, std::nullopt};
    if (auto event = innerRetraction(inner, base, innerId, innerId))
        return event;
    if (auto event = innerMarker(inner, base, innerId))
        return event;
    const bool content = hasBodyOrMedia(inner);
    // A chat state counts only where there is neither body nor media; beside content it is left
    // out, as in `fromMessage`.
    if (!content) {
        if (const auto state = _findChatState(inner)) {
            auto event = base.as<ChatStateEvent>();
            event.body = *state;
            return event;
        }
    }
    if (const XmlElement *replace = _findChild(&inner, u"replace", ns::kCorrect)) {
        EditedEvent event = innerCorrection(inner, *replace, base);
        // These are the ids of the correction itself; the message it corrects is in `messageId`.
        event.originId = origin;
        event.localId = origin;
        return event;
    }
    if (!content)
        return std::nullopt;
    MessageEvent event = messageEvent(inner, own);
    event.outgoing = outgoing;
    event.jid = base.jid;
    // The stamp is read from the inner message here, while an archive result has it on the
    // `forwarded` element.
    event.serverStamp = _serverStamp(inner);
    return event;
}

// Archive results have no sent or received wrapper, so the direction comes from the inner sender.
// As in a carbon, corrections, retractions and markers are told apart before content is
// considered.
std::optional<XmppEvent> StanzaParser::_parseMamResult(const XmlElement &result, const QString &own)
{
    const XmlElement *forwarded = _findChild(&result, u"forwarded", ns::kForward);
    const XmlElement *innerPtr = _findChild(forwarded, u"message");
    if (!innerPtr)
        return std::nullopt;
    const XmlElement &inner = *innerPtr;
    const QString innerFrom = bare(inner.attribute(u"from"));
    const bool outgoing = !own.isEmpty() && innerFrom == own;
    const QString innerId = inner.attribute(u"id");
    // The id the account's server gave is preferred, and the sender's `id` is used only without
    // it. It names the message and also serves as the fallback target of markers and of
    // `retracted`.
    const QString ref = firstNonEmpty({_ownStanzaId(inner, own), innerId});
    // `forwarded` cannot be null here: a null one would have given no inner message, and the
    // method would have returned above.
    const Wrapped base{outgoing ? bare(inner.attribute(u"to")) : innerFrom, outgoing, _serverStamp(*forwarded)};
    if (auto event = innerRetraction(inner, base, ref, QString()))
        return event;
    // Tested before the content check, as a correction carries a body and would otherwise be
    // stored as a new message.
    if (const XmlElement *replace = _findChild(&inner, u"replace", ns::kCorrect))
        return innerCorrection(inner, *replace, base);
    if (auto event = innerMarker(inner, base, ref))
        return event;
    if (!hasBodyOrMedia(inner))
        return std::nullopt;
    MessageEvent event = messageEvent(inner, own);
    event.outgoing = base.outgoing;
    event.jid = base.jid;
    event.serverStamp = base.serverStamp;
    // Replaces the id set by `messageEvent`, which stays empty when the own server gave none;
    // `ref` falls back to the inner id in that case.
    event.messageId = ref;
    event.archiveId = result.attribute(u"id");
    return event;
}

} // namespace ostrel
