// Local chat notifications on the desktop's notification server, the user's answers to them, and read sync.
#include "host/ostrel_focus_tracker.h"
#include "host/ostrel_nse_store.h"
#include "host/ostrel_push_state.h"

#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace ostrel::host {

namespace {
using platform::DesktopNotifications;

// Entries kept of notifications that may still be on screen; older ones are long gone from any server.
constexpr std::size_t kMaxPosted = 256;
const QString kNewMessage = QStringLiteral("New message");

// Only a string counts as present: an empty one is returned as it is, while a missing key or a
// number gives the fallback.
QString textOr(const QVariantMap &map, const char *key, const QString &fallback)
{
    const QVariant v = map.value(QLatin1String(key));
    return v.typeId() == QMetaType::QString ? v.toString() : fallback;
}

// The library's "showPreview" (missing or unreadable: shown, the library's own default).
bool previewsShown()
{
    const QString file = pushState().environment.uiPrefsFile;
    if (file.isEmpty())
        return true;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return true;
    // A file that is not valid JSON parses to a null document, whose object() is empty, so
    // previews stay on. Only a stored false turns them off.
    const QJsonValue v = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("showPreview"));
    return !v.isBool() || v.toBool();
}

// The pointer leads into `posted`, so it must not be used after that list changes. An id of 0
// finds nothing, as it marks entries the server has not answered for yet.
PostedNotification *postedById(uint id)
{
    // Newest first: a server that replaced another may hand out the same ids again.
    auto &posted = pushState().posted;
    for (auto it = posted.rbegin(); it != posted.rend(); ++it)
        if (it->id == id && id != 0)
            return &*it;
    return nullptr;
}

void forgetPosted(uint id)
{
    auto &posted = pushState().posted;
    std::erase_if(posted, [id](const PostedNotification &p) { return p.id == id; });
}

// Has the shape handleResponse and notificationMatches read, with the chat under "jid";
// presentsWhileInFront knows a local notification by "local".
QVariantMap userInfoOf(const PostedNotification &p)
{
    return {{QStringLiteral("jid"), p.jid}, {QStringLiteral("local"), true}};
}

DesktopNotifications::Notification notificationFor(const QString &title, const QString &body,
                                                   const QStringList &capabilities)
{
    DesktopNotifications::Notification n;
    n.appName = QStringLiteral("Ostrel");
    n.appIcon = QStringLiteral("ostrel");
    n.summary = title;
    // Servers that read markup would otherwise take a peer's "<" or "&" as markup.
    n.body = capabilities.contains(QLatin1String("body-markup")) ? body.toHtmlEscaped() : body;
    n.actions = QStringList{DesktopNotifications::kDefaultAction, QStringLiteral("Open")};
    if (capabilities.contains(QLatin1String("inline-reply")))
        n.actions << DesktopNotifications::kInlineReplyAction << QStringLiteral("Reply");
    n.hints = {
        {QStringLiteral("desktop-entry"), QStringLiteral("ostrel")},
        {QStringLiteral("category"), QStringLiteral("im.received")},
        {QStringLiteral("sound-name"), QStringLiteral("message-new-instant")},
        {QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)},
        {QStringLiteral("x-kde-reply-placeholder-text"), QStringLiteral("Type a reply")},
        {QStringLiteral("x-kde-reply-submit-button-text"), QStringLiteral("Send")},
    };
    return n;
}

// The chat's notification that a new one takes the place of: the newest still held by the server. Read chats
// have none (their notifications are withdrawn), so a chat shows one notification while it is unread.
uint replaceableNotification(const QString &jid, const QString &requestId)
{
    const QString chat = OstrelNseStore::bareJid(jid);
    if (chat.isEmpty())
        return 0;
    const auto &posted = pushState().posted;
    // Skips the request being posted, entries still without an id and withdrawn ones. With ids 5
    // and then 8 held for the chat, 8 is taken; 0 replaces nothing.
    for (auto it = posted.rbegin(); it != posted.rend(); ++it)
        if (it->requestId != requestId && it->id != 0 && !it->withdrawn && OstrelNseStore::bareJid(it->jid) == chat)
            return it->id;
    return 0;
}

// A chat's notifications are posted one after another, so that each one knows the id it replaces.
void postInChat(const QString &jid, std::function<void()> postIt)
{
    const QString chat = OstrelNseStore::bareJid(jid);
    if (chat.isEmpty()) {
        postIt();
        return;
    }
    ChatNotificationQueue &queue = pushState().chatQueues[chat];
    // Example: A is on its way when B arrives for the same chat. B waits, A gets id 7,
    // finishChatPost runs B, and B goes out as the replacement of 7.
    if (queue.posting) {
        queue.waiting.push_back(std::move(postIt));
        return;
    }
    // Set before the call, and `queue` must not be touched after it: a post that ends at once
    // reaches finishChatPost, which may erase the queue.
    queue.posting = true;
    postIt();
}

// Hands the turn to the chat's next waiting post, or drops the queue when none waits. Each way out
// of post() comes here once; one that did not would leave the chat's later notifications waiting
// forever.
void finishChatPost(const QString &jid)
{
    auto &queues = pushState().chatQueues;
    const auto it = queues.find(OstrelNseStore::bareJid(jid));
    if (it == queues.end())
        return;
    if (it->waiting.empty()) {
        queues.erase(it);
        return;
    }
    // Taken out of the queue before it runs, because that post may end at once and erase the
    // queue. `posting` stays true, as the next one now has the turn.
    std::function<void()> next = std::move(it->waiting.front());
    it->waiting.pop_front();
    next();
}

// Sends one notification when its chat's turn has come. showLocal has already put the entry for
// requestId into `posted` with id 0; the callback fills in the id. Each path answers `reply`
// before it passes the turn on.
void post(const QString &title, const QString &body, const QString &jid, const QString &requestId,
          const engine::MethodReply &reply)
{
    PushState &s = pushState();
    auto &posted = s.posted;
    const auto self = std::find_if(posted.begin(), posted.end(),
                                   [&](const PostedNotification &p) { return p.requestId == requestId; });
    // Withdrawn while it waited behind the chat's previous one: the chat was read meanwhile.
    if (self != posted.end() && self->withdrawn) {
        posted.erase(self);
        reply.success();
        finishChatPost(jid);
        return;
    }
    if (!s.notifications) {
        reply.error(QStringLiteral("local"), QStringLiteral("No session bus"));
        finishChatPost(jid);
        return;
    }
    DesktopNotifications::Notification n = notificationFor(title, body, s.capabilities.value_or(QStringList()));
    n.replacesId = replaceableNotification(jid, requestId);
    s.notifications->notify(n, [requestId, jid, replaced = n.replacesId, reply](uint id, const QString &server,
                                                                                  const QDBusError &error) {
        auto &posted = pushState().posted;
        // The list may have changed while the server worked, so the entry is looked up again
        // instead of being kept as an iterator. It can be missing, for example when newer entries
        // pushed it out.
        auto entry = std::find_if(posted.begin(), posted.end(), [&](const PostedNotification &p) {
            return p.id == 0 && p.requestId == requestId;
        });
        if (error.isValid()) {
            if (entry != posted.end())
                posted.erase(entry);
            reply.error(QStringLiteral("local"), error.message());
            finishChatPost(jid);
            return;
        }
        if (entry != posted.end()) {
            entry->id = id;
            entry->server = server;
            // Withdrawn while the call was under way, when there was no id to close yet; it is
            // closed now that there is one.
            if (entry->withdrawn) {
                if (pushState().notifications)
                    pushState().notifications->close(id);
                posted.erase(entry);
            }
        }
        // The one it took the place of is gone from the screen (a server that made a new one instead keeps both).
        if (replaced != 0 && id == replaced)
            std::erase_if(posted, [&](const PostedNotification &p) { return p.id == replaced && p.requestId != requestId; });
        reply.success();
        finishChatPost(jid);
    });
}

void onActionInvoked(uint id, const QString &key)
{
    const PostedNotification *p = postedById(id);
    if (!p) {
        qInfo().noquote() << "OstrelPush action for a notification this program did not post — ignore";
        return;
    }
    OstrelPushPlugin::Response response{p->requestId, userInfoOf(*p), key, std::nullopt};
    // An action brings no text, so typedText stays unset. A reply action that arrives this way
    // ends in handleResponse as an empty reply and opens nothing; typed text comes through
    // onReplied.
    if (key == DesktopNotifications::kInlineReplyAction)
        response.actionId = OstrelPushPlugin::kReplyAction;
    OstrelPushPlugin::handleResponse(response);
}

void onReplied(uint id, const QString &text)
{
    const PostedNotification *p = postedById(id);
    if (!p) {
        qInfo().noquote() << "OstrelPush reply for a notification this program did not post — ignore";
        return;
    }
    OstrelPushPlugin::handleResponse({p->requestId, userInfoOf(*p), OstrelPushPlugin::kReplyAction, text});
}

void onClosed(uint id, uint reason)
{
    // Expired ones (reason 1) may still sit in the server's history, where read sync should reach them.
    if (reason != 1)
        forgetPosted(id);
}
} // namespace

// Connects the server's signals to the handlers above and installs the record that read sync works
// on. `n` is the context of each connection, so they end with it. The connections are not unique:
// a second call for the same object would run each handler twice.
void installNotificationDelegate()
{
    PushState &s = pushState();
    DesktopNotifications *n = s.notifications;
    if (!n)
        return;
    QObject::connect(n, &DesktopNotifications::actionInvoked, n, &onActionInvoked);
    QObject::connect(n, &DesktopNotifications::replied, n, &onReplied);
    QObject::connect(n, &DesktopNotifications::closed, n, &onClosed);
    // The server sends the token ahead of the action it belongs to, so it is kept here until
    // handleResponse takes it to raise the window.
    QObject::connect(n, &DesktopNotifications::activationToken, n,
                     [](uint, const QString &token) { pushState().activationToken = token; });
    QObject::connect(n, &DesktopNotifications::serverGone, n, [](const QString &server) {
        // Its ids mean nothing to a new server, and its successor may offer other things.
        PushState &s = pushState();
        s.capabilities.reset();
        // Entries with id 0 stay: their notify call is still unanswered or not yet made, and
        // post() looks for them later.
        std::erase_if(s.posted, [&server](const PostedNotification &p) { return p.id != 0 && p.server == server; });
    });
    installDeliveredRecord();
}

// Gives the store its view of the notifications: `list` and `remove` work on `posted`, which also
// holds entries not sent yet. Withdrawn ones are left out of the list, since their removal is
// already settled.
void installDeliveredRecord()
{
    OstrelNseStore::delivered.list = [] {
        QList<OstrelDeliveredNotification> out;
        for (const PostedNotification &p : pushState().posted)
            if (!p.withdrawn)
                out << OstrelDeliveredNotification{p.requestId, p.jid, p.title, QString(), p.body, userInfoOf(p)};
        return out;
    };
    OstrelNseStore::delivered.remove = [](const QStringList &requestIds) {
        PushState &s = pushState();
        for (auto it = s.posted.begin(); it != s.posted.end();) {
            if (!requestIds.contains(it->requestId)) {
                ++it;
                continue;
            }
            // Without an id there is nothing to close. The mark is acted on later: post() drops
            // the entry if it was still waiting its turn, otherwise the notify callback closes it
            // as soon as the id is known.
            if (it->id == 0) {
                it->withdrawn = true;
                ++it;
                continue;
            }
            if (s.notifications)
                s.notifications->close(it->id);
            it = s.posted.erase(it);
        }
    };
}

// Asks for the server's capabilities ahead of the first notification. A failed call leaves them
// unset, and showLocal then asks again.
void OstrelPushPlugin::registerCategories()
{
    PushState &s = pushState();
    if (!s.notifications)
        return;
    s.notifications->capabilities([](const QStringList &capabilities, const QDBusError &error) {
        if (!error.isValid())
            pushState().capabilities = capabilities;
    });
}

// Settles the texts, adds an entry to `posted` and then queues the post behind the chat's earlier
// ones. The entry comes before the post so that a read arriving in between can still find and
// withdraw it.
void showLocal(const QVariant &arguments, const engine::MethodReply &reply)
{
    const QVariantMap args = arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap() : QVariantMap();
    const QString title = textOr(args, "title", QStringLiteral("Ostrel"));
    // With previews off the message text never reaches the screen, whatever the library passed; a fixed
    // text of the program's own ("Missed call") is no message text.
    const bool fixedText = args.value(QStringLiteral("fixedText")).toBool();
    const QString body = previewsShown() || fixedText ? textOr(args, "body", kNewMessage) : kNewMessage;
    const QString jid = textOr(args, "jid", QString());
    // An id of "42" gives the request "ostrel-42". Without one a random id is made, so that two
    // such calls get separate entries.
    const QString id = textOr(args, "id", QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    const QString requestId = QStringLiteral("ostrel-") + id;

    OstrelPushPlugin::pendingJidByRequestId.insert(requestId, jid);
    OstrelFocusTracker::snapshotFrontApp(requestId);
    PushState &s = pushState();
    if (!s.notifications) {
        reply.error(QStringLiteral("local"), QStringLiteral("No session bus"));
        return;
    }
    qInfo().noquote() << QStringLiteral("OstrelPush showLocal cat=%1 jid=%2 req=%3")
                             .arg(OstrelPushPlugin::kCategory, jid, requestId);
    PostedNotification entry;
    entry.requestId = requestId;
    entry.jid = jid;
    entry.title = title;
    entry.body = body;
    entry.postedWhileActive = QGuiApplication::applicationState() == Qt::ApplicationActive;
    s.posted.push_back(entry);
    while (s.posted.size() > kMaxPosted)
        s.posted.pop_front();

    postInChat(jid, [title, body, jid, requestId, reply] {
        PushState &s = pushState();
        // With no notification server object post() still has to run: it answers with the error
        // and passes the chat's turn on.
        if (s.capabilities || !s.notifications) {
            post(title, body, jid, requestId, reply);
            return;
        }
        // The reply field is offered only where the server has one: ask it first.
        s.notifications->capabilities([title, body, jid, requestId, reply](const QStringList &caps,
                                                                           const QDBusError &error) {
            if (!error.isValid())
                pushState().capabilities = caps;
            // Posts even when the question failed, as for a server without capabilities; otherwise
            // `reply` would stay unanswered and the chat's queue blocked.
            post(title, body, jid, requestId, reply);
        });
    });
}

// White space counts as nothing: jid " room " with a blank text gives Tap for "room", and a blank
// jid gives Ignore whatever the text is.
OstrelPushPlugin::Decision OstrelPushPlugin::decision(const QString &jid, const QString &text)
{
    const QString j = jid.trimmed();
    const QString t = text.trimmed();
    if (j.isEmpty())
        return {Decision::Kind::Ignore, {}, {}};
    if (t.isEmpty())
        return {Decision::Kind::Tap, j, {}};
    return {Decision::Kind::Reply, j, t};
}

// Sorts the user's answer: a reply with text is sent on, a reply without text is dropped, and
// anything else becomes a tap if the chat is known.
void OstrelPushPlugin::handleResponse(const Response &response)
{
    const QString &requestId = response.requestId;
    QString jid = textOr(response.userInfo, "jid", textOr(response.userInfo, "from", QString()));
    // Falls back on the jid showLocal kept for this request. The kept one is removed in either
    // case, so it serves a single answer.
    if (jid.isEmpty())
        jid = pendingJidByRequestId.value(requestId);
    pendingJidByRequestId.remove(requestId);
    const QString text = response.typedText ? response.typedText->trimmed() : QString();
    const bool replyAction = response.actionId == kReplyAction;
    qInfo().noquote() << QStringLiteral("OstrelPush didReceive action=%1 jid=%2 textLen=%3 textInput=%4 req=%5")
                             .arg(response.actionId, jid)
                             .arg(text.size())
                             .arg(response.typedText ? 1 : 0)
                             .arg(requestId);
    qCInfo(pushLog).noquote() << QStringLiteral("didReceive action=%1 jid=%2 textLen=%3 textInput=%4")
                                     .arg(response.actionId, jid)
                                     .arg(text.size())
                                     .arg(response.typedText ? QStringLiteral("true") : QStringLiteral("false"));

    const auto armAndReply = [&](const QString &to, const QString &what) {
        // The inline reply does not bring the window forward here; the focus goes back only when the program
        // was not the one in front when the notification came.
        const auto &posted = pushState().posted;
        const auto p = std::find_if(posted.begin(), posted.end(),
                                    [&](const PostedNotification &n) { return n.requestId == requestId; });
        // An entry that is already gone is treated as posted while another program was in front,
        // so the focus is handed back.
        if (p == posted.end() || !p->postedWhileActive)
            OstrelFocusTracker::armReplyFocusRestore(requestId);
        emitReply(to, what);
    };
    if (response.typedText || replyAction) {
        if (text.isEmpty()) {
            qInfo().noquote() << "OstrelPush reply action with empty text — ignore (no tap)";
            return;
        }
        armAndReply(jid, text);
        return;
    }
    const Decision d = decision(jid, QString());
    switch (d.kind) {
    case Decision::Kind::Tap:
        emitTap(d.jid);
        // The exchange empties the stored token, so a later tap cannot use it a second time.
        if (activateWindow)
            activateWindow(std::exchange(pushState().activationToken, {}));
        break;
    case Decision::Kind::Reply:
        armAndReply(d.jid, d.text);
        break;
    case Decision::Kind::Ignore:
        break;
    }
}

// Drops the same jid and text when it comes again within kReplyRepeatGuard. The time runs from the
// last reply let through, since a dropped one leaves lastReplyAt alone. A different reply in
// between replaces the key, so the first text would then pass again.
void OstrelPushPlugin::emitReply(const QString &jid, const QString &text)
{
    const QString key = jid + QLatin1Char('|') + text;
    const auto now = hostNow();
    if (lastReplyKey == key && lastReplyAt && now - *lastReplyAt < kReplyRepeatGuard)
        return;
    lastReplyKey = key;
    lastReplyAt = now;
    ignoreReopenUntil = now + kReopenGuard;
    sendOrHold(QStringLiteral("replied"), QVariantMap{{QStringLiteral("jid"), jid}, {QStringLiteral("text"), text}},
               pushState().pendingReplies);
}

// A channel alone is not enough: until `ready` is set as well, the tap is held in pendingTaps.
void OstrelPushPlugin::emitTap(const QString &jid)
{
    PushState &s = pushState();
    if (s.ready && s.channel) {
        s.channel->invokeMethod(QStringLiteral("tapped"), jid);
        return;
    }
    s.pendingTaps << jid;
}

namespace {
// Takes numbers only, so a string "3" gives no count. Fractions are cut towards zero: 2.9 gives 2
// and -2.9 gives -2.
std::optional<qint64> countOf(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return v.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        if (!std::isfinite(d))
            return std::nullopt;
        // Converting a double outside the range of qint64 is undefined behavior, so the value is
        // first held within limits that fit.
        return qint64(std::clamp(std::trunc(d), -9.0e18, 9.0e18));
    }
    default:
        return std::nullopt;
    }
}
} // namespace

// True means that `info` was a read command and has been carried out. The count is looked for at
// the top level, then under "aps"; when neither has a number it is 0, as with only "cmd" and
// "chat" given.
bool OstrelPushPlugin::handleRemoteNotificationIfRead(const QVariantMap &info)
{
    const QVariant cmd = info.value(QStringLiteral("cmd"));
    if (cmd.typeId() != QMetaType::QString || cmd.toString() != QLatin1String("read"))
        return false;
    const QString chat = textOr(info, "chat", textOr(info, "jid", QString()));
    std::optional<qint64> badge = countOf(info.value(QStringLiteral("badge")));
    if (!badge) {
        const QVariant aps = info.value(QStringLiteral("aps"));
        if (aps.typeId() == QMetaType::QVariantMap)
            badge = countOf(aps.toMap().value(QStringLiteral("badge")));
    }
    handleRemoteRead(chat, badge.value_or(0));
    return true;
}

// Applies a read command to the notifications, the stored count and the badge, then tells the
// library. With an empty chat only blank or read-command notifications are withdrawn, because
// isReadGhost compares chats only when one is given.
void OstrelPushPlugin::handleRemoteRead(const QString &chat, qint64 badge)
{
    qCInfo(pushLog).noquote() << QStringLiteral("read-sync chat=%1 badge=%2").arg(chat).arg(badge);
    OstrelNseStore::removeReadGhosts(chat);
    PushState &s = pushState();
    // A notification can be recorded after the first removal, so the same removal runs again after
    // each delay.
    for (const auto delay : kGhostSweeps)
        HostTask::schedule(delay, s.root ? s.root.data() : qApp, [chat] { OstrelNseStore::removeReadGhosts(chat); });
    const qint64 shown = std::max<qint64>(0, badge);
    OstrelNseStore::setValue(OstrelNseStore::kUnreadCount, QJsonValue(shown));
    OstrelNseStore::addRemoteRead(chat);
    applyBadge(shown);
    sendOrHold(QStringLiteral("readSync"), QVariantMap{{QStringLiteral("jid"), chat}, {QStringLiteral("badge"), badge}},
               s.pendingReadSyncs);
}

// Asking has an effect: a read command is carried out here and then not presented. Of the rest, a
// remote push is presented only when its "local" is the boolean true.
bool OstrelPushPlugin::presentsWhileInFront(const QVariantMap &userInfo, bool fromRemotePush)
{
    if (handleRemoteNotificationIfRead(userInfo))
        return false;
    const QVariant local = userInfo.value(QStringLiteral("local"));
    const bool isLocal = local.typeId() == QMetaType::Bool && local.toBool();
    return !fromRemotePush || isLocal;
}

void handlePushMessage(const QByteArray &message)
{
    const QJsonDocument doc = QJsonDocument::fromJson(message);
    if (!doc.isObject()) {
        qInfo().noquote() << "OstrelPush push message that is not a JSON object — ignore";
        return;
    }
    // A running program shows its own notifications from the live connection; a push shows nothing here.
    if (!OstrelPushPlugin::handleRemoteNotificationIfRead(doc.object().toVariantMap()))
        qCInfo(pushLog) << "push message without a read command — nothing to show";
}

} // namespace ostrel::host
