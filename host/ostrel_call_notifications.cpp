// Incoming-call notifications: the library's "showCall" and "withdrawCall", the user's Answer and Decline
// handed back as "callAction", and the window brought forward for an answer.
#include "host/ostrel_push_state.h"

#include <QDebug>

#include <algorithm>
#include <vector>

namespace ostrel::host {

namespace {
using platform::DesktopNotifications;

const QString kAnswer = QStringLiteral("answer");
const QString kDecline = QStringLiteral("decline");

// One entry for each request to show a call, dropped when the call is withdrawn, its notification
// closes, Answer or Decline is chosen, the request fails or the server goes away.
struct PostedCall {
    QString callId;
    uint id = 0; // 0 until the server answered
    QString server;
    // Set when withdrawCall comes while id is still 0; the notify callback in showCall then closes
    // the notification.
    bool withdrawn = false;
};

std::vector<PostedCall> &postedCalls()
{
    static std::vector<PostedCall> calls;
    return calls;
}

// A missing value, one that is not a string and an empty string all give the fallback, so an empty
// title shows as "Ostrel".
QString textArg(const QVariantMap &map, const char *key, const QString &fallback = {})
{
    const QVariant v = map.value(QLatin1String(key));
    return v.typeId() == QMetaType::QString && !v.toString().isEmpty() ? v.toString() : fallback;
}

DesktopNotifications::Notification callNotification(const QVariantMap &args)
{
    DesktopNotifications::Notification n;
    n.appName = QStringLiteral("Ostrel");
    n.appIcon = QStringLiteral("ostrel");
    n.summary = textArg(args, "title", QStringLiteral("Ostrel"));
    // A server may read the body as markup, so characters such as < and & in it are escaped; the
    // summary is plain text.
    n.body = textArg(args, "body", QStringLiteral("Incoming call")).toHtmlEscaped();
    // Keys and labels alternate. The default action is the click on the notification itself, so
    // its label stays empty.
    n.actions = QStringList{DesktopNotifications::kDefaultAction, QString(),
                            kAnswer, textArg(args, "answer", QStringLiteral("Answer")),
                            kDecline, textArg(args, "decline", QStringLiteral("Decline"))};
    n.hints = {
        {QStringLiteral("desktop-entry"), QStringLiteral("ostrel")},
        {QStringLiteral("category"), QStringLiteral("call.incoming")},
        {QStringLiteral("sound-name"), QStringLiteral("phone-incoming-call")},
        // Critical: stays on screen until the call stops ringing and withdraws it.
        {QStringLiteral("urgency"), QVariant::fromValue<uchar>(2)},
    };
    n.expireTimeoutMs = 0;
    return n;
}

void onCallAction(uint id, const QString &key)
{
    auto &calls = postedCalls();
    // An id that no call entry holds is ignored. The test for a non-zero id keeps entries still
    // waiting for the server from matching.
    const auto it = std::find_if(calls.begin(), calls.end(), [id](const PostedCall &c) { return c.id == id && id; });
    if (it == calls.end())
        return;
    // Copied first, since the erase below invalidates the iterator.
    const QString callId = it->callId;
    // A plain click keeps the entry, so withdrawCall can still close the notification; Answer and
    // Decline remove it, so a second action with the same id is ignored.
    if (key != DesktopNotifications::kDefaultAction)
        calls.erase(it);
    qInfo().noquote() << QStringLiteral("OstrelPush call action %1 %2").arg(key, callId);
    // Decline leaves the window alone. The exchange empties the stored token, so it serves one
    // activation.
    if ((key == kAnswer || key == DesktopNotifications::kDefaultAction) && OstrelPushPlugin::activateWindow)
        OstrelPushPlugin::activateWindow(std::exchange(pushState().activationToken, {}));
    PushState &s = pushState();
    // Not held: the library listens from the moment a call can ring.
    if (s.ready && s.channel)
        s.channel->invokeMethod(QStringLiteral("callAction"),
                                QVariantMap{{QStringLiteral("id"), callId}, {QStringLiteral("action"), key}});
}

} // namespace

// The notifications object must be in the push state by now; without it nothing is connected. It
// is also the context of the connections, so they end with it.
void installCallNotifications()
{
    postedCalls().clear();
    DesktopNotifications *n = pushState().notifications;
    if (!n)
        return;
    QObject::connect(n, &DesktopNotifications::actionInvoked, n, &onCallAction);
    QObject::connect(n, &DesktopNotifications::closed, n, [](uint id, uint) {
        std::erase_if(postedCalls(), [id](const PostedCall &c) { return c.id == id && id; });
    });
    // Entries with id 0 stay, because their notify callback has yet to fill them in or remove
    // them.
    QObject::connect(n, &DesktopNotifications::serverGone, n, [](const QString &server) {
        std::erase_if(postedCalls(), [&server](const PostedCall &c) { return c.id && c.server == server; });
    });
}

void showCall(const QVariant &arguments, const engine::MethodReply &reply)
{
    const QVariantMap args = arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap() : QVariantMap();
    const QString callId = textArg(args, "id");
    PushState &s = pushState();
    if (callId.isEmpty()) {
        reply.error(QStringLiteral("call"), QStringLiteral("A call notification needs an id"));
        return;
    }
    if (!s.notifications) {
        reply.error(QStringLiteral("local"), QStringLiteral("No session bus"));
        return;
    }
    qInfo().noquote() << QStringLiteral("OstrelPush showCall %1").arg(callId);
    PostedCall entry;
    entry.callId = callId;
    // Stored before the request goes out, so a withdrawCall that arrives ahead of the answer finds
    // an entry to mark.
    postedCalls().push_back(entry);
    s.notifications->notify(callNotification(args), [callId, reply](uint id, const QString &server, const QDBusError &error) {
        auto &calls = postedCalls();
        // Looked up again, as the list may have changed since the request. With two requests for
        // one call id under way, an answer takes the first entry still at 0.
        const auto it = std::find_if(calls.begin(), calls.end(),
                                     [&](const PostedCall &c) { return c.callId == callId && c.id == 0; });
        if (error.isValid()) {
            if (it != calls.end())
                calls.erase(it);
            reply.error(QStringLiteral("local"), error.message());
            return;
        }
        if (it != calls.end()) {
            it->id = id;
            it->server = server;
            // The id needed to close the notification is known only now. The showCall request
            // still succeeds.
            if (it->withdrawn) {
                if (pushState().notifications)
                    pushState().notifications->close(id);
                calls.erase(it);
            }
        }
        reply.success();
    });
}

// Succeeds even when no entry matches. An argument that is not a string becomes an empty id, which
// showCall does not store.
void withdrawCall(const QVariant &argument, const engine::MethodReply &reply)
{
    const QString callId = argument.typeId() == QMetaType::QString ? argument.toString() : QString();
    auto &calls = postedCalls();
    for (auto it = calls.begin(); it != calls.end();) {
        if (it->callId != callId) {
            ++it;
            continue;
        }
        if (it->id == 0) {
            it->withdrawn = true;
            ++it;
            continue;
        }
        if (pushState().notifications)
            pushState().notifications->close(it->id);
        it = calls.erase(it);
    }
    reply.success();
}

} // namespace ostrel::host
