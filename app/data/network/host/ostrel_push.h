// The library's side of the "ostrel/push" channel: notifications, badge, push token and the host's
// taps, quick replies, read syncs, wake and outbox-flush requests. Process-wide; static members only.
#pragma once

#include "data/network/connection/service_clock.h"
#include "engine/method_channel.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace ostrel {

// The host has no implementation of a method (or no host end is attached).
class PushChannelMissing : public std::runtime_error {
public:
    explicit PushChannelMissing(const QString &method)
        : std::runtime_error("no host implementation of " + method.toStdString())
    {
    }
};

// The application's version and build number.
struct PackageInfo {
    QString version;
    QString buildNumber;
};

class OstrelPush {
public:
    OstrelPush() = delete;

    using TapListener = std::function<void(const QString &chatKey)>;
    using ReplyListener = std::function<void(const QString &chatKey, const QString &text)>;
    using ReadSyncListener = std::function<void(const QString &chatKey, qint64 badge)>;
    using ResumeListener = std::function<void()>;
    using TaskListener = std::function<QCoro::Task<>()>;
    using NetworkListener = std::function<void(bool satisfied, const QString &interfaceName)>;
    using OutboxFlushListener = std::function<QCoro::Task<>(std::chrono::milliseconds budget)>;
    // The user answered (action "answer"), declined ("decline") or clicked ("default") a call notification.
    using CallActionListener = std::function<void(const QString &id, const QString &action)>;

    struct PendingReply {
        QString jid;
        QString text;
    };
    struct PendingReadSync {
        qint64 badge = 0;
        QString jid;
    };

    static constexpr std::chrono::milliseconds kListenerWait{15000};
    static constexpr std::chrono::milliseconds kListenerPoll{300};
    static constexpr std::chrono::milliseconds kOutboxFlushBudget{25000};
    static constexpr qint64 kMaxBadge = 9999;

    // The library's end of the channel (its handler is installed by `_ensureHandler`).
    static void attach(engine::MethodChannel *channel);
    // The clock of the listener waits of "flushOutbox" and "backgroundSync"; the system clock when none.
    static void setClock(ServiceClock *clock);
    // Where the "[push]" lines go; Qt's warning output when empty.
    static void setLogSink(xmpp::LogSink sink);
    // Reads the application's package information; none on an error.
    static void setPackageInfoSource(std::function<std::optional<PackageInfo>()> source);

    // --- library to host
    static QCoro::Task<std::optional<QString>> ensureToken();
    static QCoro::Task<bool> apnsUsesSandbox();
    // Argument order (title, body, jid, id) is part of the contract with the callers.
    // `fixedText`: the body is one of the program's own texts, shown also with previews off.
    static QCoro::Task<> showLocal(QString title, QString body, QString jid, QString id, bool fixedText = false);
    // An incoming call's notification with Answer and Decline (labels in the user's language); id names it.
    static QCoro::Task<> showCall(QString id, QString title, QString body, QString answerLabel,
                                  QString declineLabel);
    static QCoro::Task<> withdrawCall(QString id);
    static QCoro::Task<> setBadge(qint64 count);
    static QCoro::Task<> clearChat(QString chatKey);
    static QCoro::Task<> setAppActive(bool active);
    static QCoro::Task<> clearNseKeys();
    static QCoro::Task<> wipeNativeState();
    static QCoro::Task<QStringList> takePendingRemoteReads();
    static QCoro::Task<QList<QVariantMap>> takePushInbox();
    // Version "+" build number (or the version alone), read once; empty until a read succeeds.
    static QString loadClientVersion();
    [[nodiscard]] static QString clientVersion();
    [[nodiscard]] static std::optional<QString> cachedToken();

    // --- listeners (host to library)
    static void listenTaps(TapListener listener);
    static void listenReplies(ReplyListener listener);
    static void listenReadSync(ReadSyncListener listener);
    static void listenSystemResume(ResumeListener listener);
    static void listenUnlocked(TaskListener listener);
    static void listenNetworkChanged(NetworkListener listener);
    static void listenBackgroundSync(TaskListener listener);
    static void listenOutboxFlush(OutboxFlushListener listener);
    static void listenCallActions(CallActionListener listener);
    // Installs the handler of host calls and tells the host "ready", once per process.
    static void _ensureHandler();

    // --- pure functions
    [[nodiscard]] static QString previewBody(const std::optional<QString> &body, const std::optional<QString> &mime);
    [[nodiscard]] static QString registerIq(const QString &deviceId, const QString &id, bool sandbox,
                                            const QString &token, const QString &clientVersion);
    [[nodiscard]] static QString unregisterIq(const QString &id, const QString &token);
    [[nodiscard]] static QString syncReadIq(qint64 badge, const QString &chatKey, const QString &id);

    // Forgets every listener, pending item, the cached token and version, the channel and the handler.
    static void resetForTesting();
};

} // namespace ostrel
