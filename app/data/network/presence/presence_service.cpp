// Incoming presence (subscriptions, peers' statuses, the own status set on another device), subscription
// requests and the own presence.
#include "data/network/presence/presence_service.h"

#include "data/local/chat_database.h"
#include "data/network/connection/spawn_logged.h"
#include "data/network/presence/own_presence.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_client.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QPointer>

namespace ostrel {

namespace {

const QString kMoodNs = QStringLiteral("http://jabber.org/protocol/mood");

// The subscriptions of a large roster go out in turns of the event loop this long at most.
constexpr qint64 kSubscribeSliceMs = 2;

// Lets an empty element read the same as a missing one.
std::optional<QString> nonEmpty(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// Searches depth first: a child, then everything below it, then the next sibling. The element
// itself is not tested. The result points into the given tree and is valid only as long as that
// tree.
const xmpp::XmlElement *findDescendant(const xmpp::XmlElement &element, QStringView name, QStringView ns)
{
    for (const xmpp::XmlElement &child : element.children()) {
        if (child.name() == name && child.namespaceUri() == ns)
            return &child;
        if (const xmpp::XmlElement *found = findDescendant(child, name, ns))
            return found;
    }
    return nullptr;
}

// Spaces around the number are allowed, so " 42 " gives 42; "1.5", "12a" and values beyond 64 bits
// give none.
std::optional<qint64> decimal(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// The values a presence stanza carries.
struct IncomingPresence {
    bool available = false;
    std::optional<QString> show{};
    std::optional<QString> status{};
    std::optional<QString> mood{};
    std::optional<QString> moodText{};
    // Can be set but empty, which is not the same as absent: an empty show on the standard element
    // is one of the ways to clear a status.
    std::optional<QString> standardId{};
    std::optional<QString> xstatusId{};
    bool birthday = false;
    std::optional<QString> description{};
    std::optional<qint64> ts{};
    // Set only for available presence; unavailable presence resets the values by another path in
    // _handlePresence.
    bool clear = false;
};

IncomingPresence readPresence(const xmpp::Stanza &stanza)
{
    const xmpp::XmlElement &p = stanza.element;
    IncomingPresence in;
    // Available presence normally has no type at all. Other types, such as unavailable or error,
    // leave this false.
    in.available = stanza.type.isEmpty() || stanza.type == QLatin1String("available");
    if (const auto *show = p.firstChild(u"show"))
        in.show = nonEmpty(show->text().trimmed());
    // The stanza's own status, else the first status element anywhere among its children.
    for (const xmpp::XmlElement &child : p.children()) {
        // Blank status elements are passed over, so a later one with text still counts.
        if (child.name() == QLatin1String("status") && !child.text().trimmed().isEmpty()) {
            in.status = child.text().trimmed();
            break;
        }
    }
    // The mood is the name of the first child that is not text: a happy element next to a text
    // element "sunny" gives the mood happy with the text sunny.
    if (const xmpp::XmlElement *mood = findDescendant(p, u"mood", kMoodNs)) {
        for (const xmpp::XmlElement &child : mood->children()) {
            if (child.name() == QLatin1String("text"))
                in.moodText = nonEmpty(child.text());
            else if (!in.mood)
                in.mood = child.name();
        }
    }
    // The first extension of a name, whatever its namespace, then the element of the product's namespace.
    const xmpp::XmlElement *standardAny = p.firstChild(u"standard");
    const xmpp::XmlElement *xstatusAny = p.firstChild(u"xstatus");
    const xmpp::XmlElement *standard = p.firstChild(u"standard", kStandardStatusNs);
    const xmpp::XmlElement *xstatus = p.firstChild(u"xstatus", kXStatusNs);
    // The first element of the name wins, and the product's own is asked only when the attribute
    // is absent there. With id 5 on a foreign xstatus that comes first and id 7 on the own one,
    // the result is 5. An attribute that is present but empty still counts as found.
    auto attr = [](const xmpp::XmlElement *any, const xmpp::XmlElement *own, QStringView name) {
        std::optional<QString> value = any ? any->attributeIfPresent(name) : std::nullopt;
        if (!value && own)
            value = own->attributeIfPresent(name);
        return value;
    };
    in.standardId = attr(standardAny, standard, u"show");
    in.xstatusId = attr(xstatusAny, xstatus, u"id");
    // Only the exact text true counts; an absent attribute compares as false.
    in.birthday = attr(xstatusAny, xstatus, u"birthday") == QStringLiteral("true");
    in.description = attr(xstatusAny, xstatus, u"desc");
    const bool xstatusClear = attr(xstatusAny, xstatus, u"clear") == QStringLiteral("true");
    // Takes the first time that parses. A ts that is not a number is treated as missing and the
    // search goes on.
    for (const xmpp::XmlElement *source : {xstatusAny, standardAny, xstatus, standard}) {
        if (source && (in.ts = decimal(source->attributeIfPresent(u"ts"))))
            break;
    }
    if (in.available) {
        // A standard element whose show is empty means that the status was removed. The other
        // forms, including clear on the xstatus, are tried only when this one did not match.
        if (standard)
            in.clear = standard->attribute(u"show").isEmpty();
        if (!in.clear)
            in.clear = (standardAny && standardAny->attribute(u"show").isEmpty()) || xstatusClear;
    }
    return in;
}

} // namespace

PresenceService::PresenceService(Link link) : _link(std::move(link)) {}

PresenceService::~PresenceService() = default;

// Null both when no getter was supplied and when the getter has no client, so callers test the
// result before sending.
xmpp::XmppClient *PresenceService::_client() const
{
    return _link.client ? _link.client() : nullptr;
}

// Without a callback the service counts as active.
bool PresenceService::_active() const
{
    return !_link.active || _link.active();
}

// Starts the handling without waiting for it. The coroutine takes the stanza by value, so its copy
// outlives this call.
void PresenceService::onPresenceStanza(const xmpp::Stanza &stanza)
{
    spawnLogged(_handlePresence(stanza), QStringLiteral("[presence]"), _link.log);
}

// A plain presence without type or status, which makes this resource available to the server.
// Without a client nothing is sent or queued.
void PresenceService::sendInitialPresence()
{
    if (xmpp::XmppClient *client = _client())
        (void)client->send(xmpp::presenceStanza());
}

// Asks for the presence of each chat partner, then loads into _knownPeers those the user has
// already written to. That saves _acquainted its database queries later.
QCoro::Task<> PresenceService::bootstrapSubscriptions()
{
    ChatDatabase *db = _link.database;
    if (!db)
        co_return;
    QPointer<PresenceService> self(this);
    const QList<ChatSession> sessions = co_await db->getAllSessions();
    QElapsedTimer slice;
    slice.start();
    for (const ChatSession &session : sessions) {
        // The zero sleep gives the event loop a turn, so a long chat list does not freeze the
        // interface.
        if (slice.elapsed() >= kSubscribeSliceMs) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            slice.restart();
        }
        // Tested on each round, as the service, the session or the client may have gone during the
        // sleep. The pointer comes first because the other two tests go through it.
        if (!self || !self->_active() || !self->_client())
            co_return;
        const QString to = _link.normalizeJid(session.remoteJid);
        if (to.isEmpty() || to == _link.ownBareJid)
            continue;
        (void)_client()->send(xmpp::presenceStanza(to, QStringLiteral("subscribe")));
    }
    // Who the user wrote to counts as known from the start (call signals of strangers are held apart).
    QStringList peers;
    for (const ChatSession &session : sessions) {
        if (const QString peer = _link.normalizeJid(session.remoteJid); !peer.isEmpty())
            peers << peer;
    }
    // One query for the whole list instead of one per chat.
    const QSet<QString> wrote = co_await db->chatsWithOutgoingMessages(peers);
    if (!self)
        co_return;
    for (const QString &peer : std::as_const(peers)) {
        if (wrote.contains(peer))
            self->_knownPeers.insert(peer);
    }
}

// Sorts a stanza into one of three paths: a subscription stanza, the own account's status from
// another device, or a peer's status. It suspends at database calls, so the service may be gone
// when it resumes.
QCoro::Task<> PresenceService::_handlePresence(xmpp::Stanza stanza)
{
    // Addresses without an @, such as a server or a component, are ignored.
    const QString bare = stanza.from.bareString();
    if (bare.isEmpty() || !bare.contains(QLatin1Char('@')))
        co_return;
    const QString resource = stanza.from.resource();
    const bool fromOwnAccount = bare == _link.ownBareJid;
    xmpp::XmppClient *client = _client();
    // The server sends the account's presence back to this resource too; without this test the own
    // status would look like a change made elsewhere.
    if (fromOwnAccount && !resource.isEmpty() && client && resource == client->boundJid().resource())
        co_return;
    const QString &type = stanza.type;
    if (type == QLatin1String("subscribe") || type == QLatin1String("subscribed")
        || type == QLatin1String("unsubscribe") || type == QLatin1String("unsubscribed")
        || type == QLatin1String("probe")) {
        // Of the five types only a request from someone else is acted on. The rest end here, as
        // readPresence would otherwise take them for unavailable and reset the peer's status.
        if (type != QLatin1String("subscribe") || fromOwnAccount)
            co_return;
        QPointer<PresenceService> guard(this);
        const QString peer = _link.normalizeJid(bare);
        const bool known = co_await _acquainted(peer);
        if (!guard)
            co_return;
        // The answer depends on whether the user has written to this peer. A held request waits in
        // a set, so repeated ones take a single place, until userWroteTo or subscribePresence
        // releases it.
        if (known) {
            _approveSubscription(peer);
        } else {
            // A stranger sees nothing of the user until the user answers.
            _heldSubscriptions.insert(peer);
            if (_link.log)
                _link.log(xmpp::LogLevel::Info,
                          QStringLiteral("[presence] subscription request held until the user answers"));
        }
        co_return;
    }
    const IncomingPresence in = readPresence(stanza);

    if (fromOwnAccount) {
        // The own status only comes from another resource of the account, and only with its time.
        if (resource.isEmpty() || !in.available || !in.ts)
            co_return;
        OwnPresenceEvent event;
        event.jid = _link.ownBareJid;
        // The event's show is filled from the standard element's id, not from the XMPP show
        // element; the peer's event below does the same.
        event.show = in.standardId.value_or(QString());
        event.statusText = in.status.value_or(QString());
        event.xstatusId = in.xstatusId.value_or(QString());
        event.xstatusBirthday = in.birthday;
        event.xstatusDesc = in.description.value_or(QString());
        event.presenceAt = in.ts;
        event.presenceClear = in.clear;
        Q_EMIT published(event);
        co_return;
    }

    // A peer's presence only ever touches the row of its own bare address.
    const QString peer = _link.normalizeJid(bare);
    QPointer<PresenceService> self(this);
    if (ChatDatabase *db = _link.database) {
        // Unavailable: every status value goes as none. Built outside the awaited call on purpose (the
        // compiler mishandles conditional temporaries in coroutine call arguments).
        IncomingPresence stored = in;
        // Only the mood is carried over. The other fields fall back to their defaults, which makes
        // available and clear false and the texts none.
        if (!in.available)
            stored = IncomingPresence{.mood = in.mood, .moodText = in.moodText};
        // The row is updated before the event goes out, so a listener that reads the database
        // finds the new values. Without a database the event is still sent.
        co_await db->setSessionPresence(peer, stored.available, stored.clear, stored.show, stored.standardId,
                                        stored.status, stored.birthday, stored.description, stored.xstatusId);
        co_await db->setSessionMood(peer, stored.mood, stored.moodText);
    }
    if (!self)
        co_return;
    PresenceEvent event;
    event.jid = peer;
    event.available = in.available;
    // For a peer that went offline the status fields keep their defaults, so an old text carried
    // by the stanza is not shown.
    if (in.available) {
        event.show = in.standardId.value_or(QString());
        event.statusText = in.status.value_or(QString());
        event.xstatusId = in.xstatusId.value_or(QString());
        event.xstatusBirthday = in.birthday;
        event.xstatusDesc = in.description.value_or(QString());
    }
    Q_EMIT self->published(event);
}

// Tells whether the user has ever written to this address. Memory is asked first, then the
// database; a chat row alone is not enough, as a stranger's message may have created it. Without a
// database the answer is no.
QCoro::Task<bool> PresenceService::_acquainted(QString bareJid)
{
    if (_knownPeers.contains(bareJid))
        co_return true;
    ChatDatabase *db = _link.database;
    if (!db)
        co_return false;
    QPointer<PresenceService> self(this);
    const std::optional<ChatSession> chat = co_await db->getSession(bareJid);
    if (!self || !chat)
        co_return false;
    const bool wrote = co_await db->hasOutgoingMessage(bareJid);
    // Only a yes is remembered. A no can change with the next message, so it is looked up again
    // each time.
    if (self && wrote)
        self->_knownPeers.insert(bareJid);
    co_return wrote;
}

// Call this when the user sends something. The address is used as given, so it must already have
// the form normalizeJid produces, or a held request would not be found.
void PresenceService::userWroteTo(const QString &bareJid)
{
    _knownPeers.insert(bareJid);
    if (_heldSubscriptions.contains(bareJid))
        _approveSubscription(bareJid);
}

void PresenceService::_approveSubscription(const QString &bareJid)
{
    // Must come before subscribePresence, which approves held requests itself; with the entry
    // still there the two would call each other without end.
    _heldSubscriptions.remove(bareJid);
    _knownPeers.insert(bareJid);
    xmpp::XmppClient *client = _client();
    if (!client)
        return;
    (void)client->send(xmpp::presenceStanza(bareJid, QStringLiteral("subscribed")));
    // Approval is mutual: the peer may see the user, and the user asks to see the peer.
    subscribePresence(bareJid);
    SubscriptionGrantedEvent event;
    event.jid = bareJid;
    Q_EMIT published(event);
}

// Asking for someone's presence counts as knowing them, so a request of theirs that was held is
// approved at the same time.
void PresenceService::subscribePresence(const QString &address)
{
    const QString to = _link.normalizeJid(address);
    xmpp::XmppClient *client = _client();
    if (!_active() || !client || to.isEmpty())
        return;
    _knownPeers.insert(to);
    (void)client->send(xmpp::presenceStanza(to, QStringLiteral("subscribe")));
    if (_heldSubscriptions.contains(to))
        _approveSubscription(to);
}

// The stanza goes out as finished text from buildPresenceXml. While the service is inactive or has
// no client the call does nothing, and the status is not kept for later.
void PresenceService::broadcastStatus(std::optional<QString> show, std::optional<QString> standardId,
                                  std::optional<QString> statusText, std::optional<qint64> ts, bool birthday,
                                  std::optional<QString> description, std::optional<QString> xstatusId)
{
    xmpp::XmppClient *client = _client();
    if (!_active() || !client)
        return;
    (void)client->sendRaw(buildPresenceXml(show, standardId, statusText, ts, birthday, description, xstatusId));
}

} // namespace ostrel
