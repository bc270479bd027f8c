// Invite tokens from links, command-line arguments and pasted text, and the "ostrel/invite" channel that
// carries links the system opened with the program.
#pragma once

#include "engine/method_channel.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace ostrel {

// The service's default domain; its web site serves the invite links and the registration endpoint.
inline constexpr auto kDefaultServiceDomain = "ostrel.chat";

// Where invite links live and registration goes. Process-wide; tests point it at their own server.
struct InviteSettings {
    QString webHost = QString::fromLatin1(kDefaultServiceDomain);
    quint16 port = 443;
    // Certificate authorities trusted besides the system's (a test CA); verification always stays on.
    QStringList caCertificateFiles;
    std::chrono::milliseconds timeout{20000};
};

[[nodiscard]] InviteSettings &inviteSettings();

// "^[A-Za-z0-9_-]{8,128}$"
[[nodiscard]] bool isInviteToken(const QString &text);

// The invite token in a link ("ostrel://join?token=…", a web link to the web host or its "www." host with
// the path "join/<token>" or "join?token=…"), in text holding "preauth=<token>", or, when `allowBare`, the
// whole text. Surrounding double quotes are ignored.
[[nodiscard]] std::optional<QString> inviteTokenFromText(const QString &text, bool allowBare = false);
[[nodiscard]] std::optional<QString> inviteTokenFromText(const QString &text, bool allowBare, const QString &webHost);
[[nodiscard]] std::optional<QString> _tokenFromUri(const QUrl &uri, const QString &webHost);
[[nodiscard]] std::optional<QString> _clean(const std::optional<QString> &text);

// The library's end of "ostrel/invite". Static members only.
class InviteLinkBus {
public:
    InviteLinkBus() = delete;
    using LinkCallback = std::function<void(const QString &link)>;

    static void attach(engine::MethodChannel *channel);
    // The link the program was opened with, or none (also when the host has no answer for it).
    static QCoro::Task<std::optional<QString>> initial();
    // Every later link the host hands over reaches `callback`; replaces an earlier callback.
    static void listen(LinkCallback callback);
};

} // namespace ostrel
