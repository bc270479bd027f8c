/*
 * Recognises invite links and passes them to the library. Once the channel exists, deliver sends a
 * link as "onLink"; before that it keeps the link in pending, where a later one replaces it, until
 * the library asks with "getInitialLink". Reset drops both the channel and the waiting link.
 */
#include "host/ostrel_invite_plugin.h"

#include "host/plugin_channel.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace ostrel::host {

namespace {
QPointer<engine::MethodChannel> inviteChannel;
} // namespace

std::optional<QString> OstrelInvitePlugin::pending;

bool OstrelInvitePlugin::isInviteLink(const QString &text)
{
    static const QRegularExpression token(QStringLiteral("^[A-Za-z0-9_-]{8,128}$"));
    // The scheme is compared on the raw text: "OSTREL:" is not ours.
    if (!text.startsWith(QLatin1String("ostrel:")))
        return false;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("ostrel") || url.host() != QLatin1String("join")
        || !url.userInfo().isEmpty() || url.port() != -1 || !(url.path().isEmpty() || url.path() == QLatin1String("/")))
        return false;
    const QStringList tokens = QUrlQuery(url).allQueryItemValues(QStringLiteral("token"), QUrl::FullyDecoded);
    // The token must appear exactly once, as a repeated one would be ambiguous; other query items
    // are ignored.
    return tokens.size() == 1 && token.match(tokens.first()).hasMatch();
}

void OstrelInvitePlugin::deliver(const QString &link)
{
    if (inviteChannel)
        inviteChannel->invokeMethod(QStringLiteral("onLink"), link);
    else
        pending = link;
}

void OstrelInvitePlugin::registerWith(engine::BinaryMessenger *messenger)
{
    replacePluginChannel(inviteChannel, kInviteChannel, messenger,
                         [](const engine::MethodCall &call, const engine::MethodReply &reply) {
        if (call.method == QLatin1String("getInitialLink")) {
            // Taking the link empties pending, so a second call gets null unless another link was
            // stored meanwhile.
            const auto link = std::exchange(pending, std::nullopt);
            reply.success(link ? QVariant(*link) : QVariant());
            return;
        }
        reply.notImplemented();
    });
}

void OstrelInvitePlugin::reset()
{
    delete inviteChannel.data();
    pending.reset();
}

engine::MethodChannel *OstrelInvitePlugin::channel()
{
    return inviteChannel.data();
}

} // namespace ostrel::host
