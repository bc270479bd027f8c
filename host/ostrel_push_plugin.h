// Host end of "ostrel/push": the library's calls, the host's calls to the library (held until the
// library says it is ready), the push token, the unread badge, the outbox flush on hide and deactivation, and
// the desktop notifications with quick reply and read sync.
//
// On this platform notifications go to the desktop's notification server (org.freedesktop.Notifications), the
// badge is the launcher entry's count (plus the tray icon's tooltip where a tray icon exists), and a push token
// exists only where a UnifiedPush distributor runs on the session bus.
#pragma once

#include "engine/method_channel.h"
#include "host/host_time.h"

#include <QDBusConnection>
#include <QHash>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace ostrel::host {

inline const QString kPushChannel = QStringLiteral("ostrel/push");

class OstrelPushPlugin {
public:
    OstrelPushPlugin() = delete;

    // Where the plugin finds the desktop's services and the library's preferences.
    struct Environment {
        QDBusConnection sessionBus = QDBusConnection::sessionBus();
        // The library's "ui_prefs.json"; its "showPreview" decides whether message text is shown.
        QString uiPrefsFile;
        // The name a push distributor calls back on.
        QString busName = QStringLiteral("im.ostrel.Ostrel");
    };

    static void registerWith(engine::BinaryMessenger *messenger);
    static void registerWith(engine::BinaryMessenger *messenger, Environment environment);
    // Forgets the channel and all process state (the host is going away).
    static void reset();

    static engine::MethodChannel *channel();
    static bool libraryReady();
    static std::optional<QString> tokenHex();

    // Asks the library to flush its outbox; `completion` runs once: on the library's answer, after 25 s, or at
    // once when the library is not ready. A newer request supersedes an older one, whose completion never runs.
    static void triggerOutboxFlush(std::function<void()> completion);
    // The device's push token arrived: kept as lower-case hex, and every waiting "getToken" is answered.
    static void store(const QByteArray &token);
    // Delivers the held calls: all taps, then all replies, then all read syncs.
    static void flushPending();
    // A count argument: an integer, or the integer part of another number; negative or anything else is 0.
    [[nodiscard]] static qint64 intArg(const QVariant &value);

    // Notifications.
    struct Decision {
        enum class Kind { Reply, Tap, Ignore };
        Kind kind = Kind::Ignore;
        QString jid;
        QString text;
        bool operator==(const Decision &) const = default;
    };
    [[nodiscard]] static Decision decision(const QString &jid, const QString &text);

    // The user acted on a notification the host posted.
    struct Response {
        QString requestId;
        QVariantMap userInfo;
        QString actionId;
        std::optional<QString> typedText;
    };
    static void handleResponse(const Response &response);
    static void emitReply(const QString &jid, const QString &text);
    static void emitTap(const QString &jid);

    // A push's user information: true when it was a silent "read" push, which is then handled.
    static bool handleRemoteNotificationIfRead(const QVariantMap &userInfo);
    static void handleRemoteRead(const QString &chat, qint64 badge);
    // Whether a notification is shown while the program is in front: local ones always, remote pushes never.
    [[nodiscard]] static bool presentsWhileInFront(const QVariantMap &userInfo, bool fromRemotePush);

    // Looks at what the notification server offers (the counterpart of registering the reply category).
    static void registerCategories();

    // Brings the program forward after a click on a notification; `activationToken` may be empty.
    static std::function<void(const QString &activationToken)> activateWindow;

    static constexpr std::chrono::milliseconds kOutboxFlushBudget{25000};
    static constexpr std::chrono::milliseconds kTokenWait{20000};
    static constexpr std::chrono::milliseconds kReplyRepeatGuard{2000};
    static constexpr std::chrono::milliseconds kReopenGuard{2500};
    static constexpr std::chrono::milliseconds kGhostSweeps[] = {std::chrono::milliseconds(400),
                                                                 std::chrono::milliseconds(1200)};
    static inline const QString kCategory = QStringLiteral("OSTREL_MESSAGE");
    static inline const QString kReplyAction = QStringLiteral("OSTREL_REPLY");
    static inline const QString kDefaultAction = QStringLiteral("default");

    // Reopen requests before this instant are ignored (set when a reply typed outside the window is sent).
    static HostDeadline ignoreReopenUntil;
    static std::optional<QString> lastReplyKey;
    static std::optional<HostClock::time_point> lastReplyAt;
    static QHash<QString, QString> pendingJidByRequestId;
};

} // namespace ostrel::host
