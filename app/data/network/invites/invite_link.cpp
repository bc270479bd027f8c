/*
 * Extracts invite tokens from text and URLs, and hands links arriving on a method channel to one
 * callback. inviteTokenFromText tries a preauth= value, then a link, then the bare text if that is
 * allowed. The channel, callback and settings are process-wide statics; attach and listen may run
 * in either order, because the handler goes in once both are present. Links reach the callback as
 * raw text, without a token check here.
 */
#include "data/network/invites/invite_link.h"

#include <QPointer>
#include <QRegularExpression>
#include <QUrlQuery>

namespace ostrel {

namespace {

const QRegularExpression &tokenPattern()
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{8,128}$"));
    return re;
}

const QRegularExpression &preauthPattern()
{
    // Has no anchors, so the value is found inside longer text; in "a=1&preauth=abcd1234&b=2" the
    // capture stops at the "&" and gives "abcd1234".
    static const QRegularExpression re(QStringLiteral("preauth=([A-Za-z0-9_-]{8,128})"));
    return re;
}

std::optional<QString> queryToken(const QUrl &uri)
{
    const QUrlQuery query(uri);
    if (!query.hasQueryItem(QStringLiteral("token")))
        return std::nullopt;
    return query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
}

QPointer<engine::MethodChannel> &inviteChannel()
{
    static QPointer<engine::MethodChannel> channel;
    return channel;
}

InviteLinkBus::LinkCallback &linkCallback()
{
    static InviteLinkBus::LinkCallback callback;
    return callback;
}

void installHandler()
{
    QPointer<engine::MethodChannel> channel = inviteChannel();
    if (!channel || !linkCallback())
        return;
    channel->setMethodCallHandler([](const engine::MethodCall &call, const engine::MethodReply &reply) {
        // The callback is looked up for each call, so one replaced through listen takes effect
        // without a new handler.
        if (call.method == u"onLink" && call.arguments.typeId() == QMetaType::QString && linkCallback())
            linkCallback()(call.arguments.toString());
        reply.success();
    });
}

} // namespace

InviteSettings &inviteSettings()
{
    static InviteSettings settings;
    return settings;
}

bool isInviteToken(const QString &text)
{
    return tokenPattern().match(text).hasMatch();
}

std::optional<QString> _clean(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    return isInviteToken(trimmed) ? std::optional<QString>(trimmed) : std::nullopt;
}

std::optional<QString> _tokenFromUri(const QUrl &uri, const QString &webHost)
{
    const QString scheme = uri.scheme().toLower();
    const QString host = uri.host().toLower();
    if (scheme == u"ostrel" && host == u"join")
        return _clean(queryToken(uri));
    if (scheme != u"https" && scheme != u"http")
        return std::nullopt;
    const QString web = webHost.trimmed().toLower();
    if (web.isEmpty() || (host != web && host != QStringLiteral("www.") + web))
        return std::nullopt;
    // Empty parts are skipped, so "/join/abcd1234/" gives "join" and "abcd1234" despite the
    // trailing slash.
    const QStringList segments = uri.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty() || segments.front() != u"join")
        return std::nullopt;
    // A second segment settles the result: if it is no valid token, the query is not tried.
    if (segments.size() >= 2)
        return _clean(segments.at(1));
    return _clean(queryToken(uri));
}

std::optional<QString> inviteTokenFromText(const QString &text, bool allowBare, const QString &webHost)
{
    QString t = text.trimmed();
    // A lone quote is both first and last character, hence the size check.
    if (t.size() >= 2 && t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"')))
        t = t.mid(1, t.size() - 2).trimmed();
    if (t.isEmpty())
        return std::nullopt;
    if (const auto m = preauthPattern().match(t); m.hasMatch())
        return m.captured(1);
    // A bare token can also parse as a relative URL; it has no scheme, so _tokenFromUri returns
    // none and the bare check below still runs.
    if (const QUrl uri(t, QUrl::StrictMode); uri.isValid()) {
        if (auto token = _tokenFromUri(uri, webHost))
            return token;
    }
    if (allowBare && isInviteToken(t))
        return t;
    return std::nullopt;
}

std::optional<QString> inviteTokenFromText(const QString &text, bool allowBare)
{
    return inviteTokenFromText(text, allowBare, inviteSettings().webHost);
}

void InviteLinkBus::attach(engine::MethodChannel *channel)
{
    inviteChannel() = channel;
    installHandler();
}

QCoro::Task<std::optional<QString>> InviteLinkBus::initial()
{
    QPointer<engine::MethodChannel> channel = inviteChannel();
    if (!channel)
        co_return std::nullopt;
    const engine::MethodResult result = co_await channel->call(QStringLiteral("getInitialLink"));
    if (!result.isSuccess() || result.value.typeId() != QMetaType::QString)
        co_return std::nullopt;
    co_return result.value.toString();
}

void InviteLinkBus::listen(LinkCallback callback)
{
    linkCallback() = std::move(callback);
    installHandler();
}

} // namespace ostrel
