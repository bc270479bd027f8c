#include "host/ostrel_nse_store.h"
#include "host/ostrel_push_state.h"
#include "host/platform/launcher_entry.h"
#include "host/plugin_channel.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QWidget>

#include <cmath>
#include <limits>

namespace ostrel::host {

Q_LOGGING_CATEGORY(pushLog, "ostrel.push", QtInfoMsg)

namespace {
void finishOutboxFlush()
{
    auto completion = std::exchange(pushState().outboxCompletion, {});
    if (completion)
        completion();
}

bool isInteger(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

bool isNumber(const QVariant &value)
{
    return isInteger(value) || value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

void answerWaiters(const QVariant &value)
{
    const QList<engine::MethodReply> waiters = std::exchange(pushState().waiters, {});
    for (const engine::MethodReply &waiter : waiters)
        waiter.success(value);
}

void getToken(const engine::MethodReply &reply)
{
    PushState &s = pushState();
    if (s.tokenHex) {
        reply.success(*s.tokenHex);
        return;
    }
    s.waiters << reply;
    // Each waiting call schedules its own task; a task answers every waiter present when it runs.
    HostTask::schedule(OstrelPushPlugin::kTokenWait, s.root, [] {
        if (!pushState().waiters.isEmpty())
            answerWaiters(QVariant());
    });
}

// No server to ask: none installed, or one installed that the bus could not start (a daemon that needs a
// display it does not have, a broken install).
bool isMissingServer(const QDBusError &error)
{
    return error.type() == QDBusError::ServiceUnknown
           || error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
           || error.name().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."))
           || error.type() == QDBusError::Disconnected;
}

void requestPermission(const engine::MethodReply &reply)
{
    OstrelPushPlugin::registerCategories();
    PushState &s = pushState();
    if (!s.notifications) {
        reply.success(false);
        return;
    }
    s.notifications->capabilities([reply](const QStringList &capabilities, const QDBusError &error) {
        PushState &s = pushState();
        if (error.isValid()) {
            if (isMissingServer(error)) {
                qCInfo(pushLog) << "requestPermission: no notification server";
                reply.success(false);
            } else {
                reply.error(QStringLiteral("permission"), error.message());
            }
            return;
        }
        s.capabilities = capabilities;
        // The counterpart of registering for remote notifications: a token comes only from a distributor.
        if (s.pushConnector && s.pushConnector->distributor().isEmpty())
            s.pushConnector->registerWithDistributor();
        reply.success(true);
    });
}

void setBadge(const QVariant &argument, const engine::MethodReply &reply)
{
    const qint64 n = OstrelPushPlugin::intArg(argument);
    OstrelNseStore::setValue(OstrelNseStore::kUnreadCount, QJsonValue(n));
    if (applyBadge(n))
        reply.success();
    else
        reply.error(QStringLiteral("badge"), QStringLiteral("The badge could not be set: no session bus"));
}

void handleCall(const engine::MethodCall &call, const engine::MethodReply &reply)
{
    const QString &m = call.method;
    const QVariant &arg = call.arguments;
    if (m == QLatin1String("requestPermission")) {
        requestPermission(reply);
    } else if (m == QLatin1String("apnsUsesSandbox")) {
        // No push environments here: tokens are never development tokens.
        reply.success(false);
    } else if (m == QLatin1String("getToken")) {
        getToken(reply);
    } else if (m == QLatin1String("showLocal")) {
        showLocal(arg, reply);
    } else if (m == QLatin1String("showCall")) {
        showCall(arg, reply);
    } else if (m == QLatin1String("withdrawCall")) {
        withdrawCall(arg, reply);
    } else if (m == QLatin1String("clearNseKeys")) {
        OstrelNseStore::clear();
        reply.success();
    } else if (m == QLatin1String("wipeAll")) {
        OstrelNseStore::wipeAll();
        reply.success();
    } else if (m == QLatin1String("setBadge")) {
        setBadge(arg, reply);
    } else if (m == QLatin1String("clearChat")) {
        const QString chat = arg.typeId() == QMetaType::QString ? arg.toString() : QString();
        OstrelNseStore::removeDelivered(chat, [reply] { reply.success(); });
    } else if (m == QLatin1String("takePendingRemoteReads")) {
        reply.success(OstrelNseStore::takeRemoteReads());
    } else if (m == QLatin1String("takePushInbox")) {
        reply.success(OstrelNseStore::takePushInbox());
    } else if (m == QLatin1String("setAppActive")) {
        const bool active = arg.typeId() == QMetaType::Bool && arg.toBool();
        OstrelNseStore::setValue(OstrelNseStore::kAppActive, active);
        reply.success();
    } else if (m == QLatin1String("ready")) {
        pushState().ready = true;
        OstrelPushPlugin::flushPending();
        reply.success();
    } else {
        reply.notImplemented();
    }
}

void updateTrayTooltips(qint64 count)
{
    QList<QSystemTrayIcon *> trays = qApp->findChildren<QSystemTrayIcon *>();
    for (QWidget *w : QApplication::topLevelWidgets())
        trays << w->findChildren<QSystemTrayIcon *>();
    // The tray's own text stays; only the count after it changes.
    static const QRegularExpression countSuffix(QStringLiteral(" \\(\\d+\\)$"));
    for (QSystemTrayIcon *tray : std::as_const(trays)) {
        QString base = tray->toolTip().remove(countSuffix);
        if (base.isEmpty())
            base = QStringLiteral("Ostrel");
        tray->setToolTip(count > 0 ? QStringLiteral("%1 (%2)").arg(base).arg(count) : base);
    }
}
} // namespace

PushState &pushState()
{
    static PushState state;
    return state;
}

HostDeadline OstrelPushPlugin::ignoreReopenUntil;
std::optional<QString> OstrelPushPlugin::lastReplyKey;
std::optional<HostClock::time_point> OstrelPushPlugin::lastReplyAt;
QHash<QString, QString> OstrelPushPlugin::pendingJidByRequestId;
std::function<void(const QString &)> OstrelPushPlugin::activateWindow;

void OstrelPushPlugin::registerWith(engine::BinaryMessenger *messenger)
{
    registerWith(messenger, Environment());
}

void OstrelPushPlugin::registerWith(engine::BinaryMessenger *messenger, Environment environment)
{
    PushState &s = pushState();
    delete s.root.data();
    s.root = new QObject(messenger);
    s.environment = std::move(environment);
    s.capabilities.reset();
    s.notifications = new platform::DesktopNotifications(s.environment.sessionBus, s.root);
    s.pushConnector = new platform::UnifiedPushConnector(s.environment.sessionBus, s.environment.busName, s.root);
    QObject::connect(s.pushConnector, &platform::UnifiedPushConnector::endpointReceived, s.root,
                     [](const QString &endpoint) { store(endpoint.toUtf8()); });
    QObject::connect(s.pushConnector, &platform::UnifiedPushConnector::messageReceived, s.root, &handlePushMessage);

    replacePluginChannel(s.channel, kPushChannel, messenger, nullptr);
    installNotificationDelegate();
    installCallNotifications();
    registerCategories();
    s.channel->setMethodCallHandler(&handleCall);
}

void OstrelPushPlugin::reset()
{
    PushState &s = pushState();
    delete s.root.data();
    delete s.channel.data();
    s = PushState();
    OstrelNseStore::delivered = {};
    ignoreReopenUntil.reset();
    lastReplyKey.reset();
    lastReplyAt.reset();
    pendingJidByRequestId.clear();
    activateWindow = {};
}

engine::MethodChannel *OstrelPushPlugin::channel()
{
    return pushState().channel.data();
}

bool OstrelPushPlugin::libraryReady()
{
    return pushState().ready;
}

std::optional<QString> OstrelPushPlugin::tokenHex()
{
    return pushState().tokenHex;
}

void OstrelPushPlugin::store(const QByteArray &token)
{
    const QString hex = QString::fromLatin1(token.toHex());
    pushState().tokenHex = hex;
    answerWaiters(hex);
}

qint64 OstrelPushPlugin::intArg(const QVariant &value)
{
    if (isInteger(value))
        return std::max<qint64>(0, value.typeId() == QMetaType::ULongLong
                                       ? qint64(std::min<qulonglong>(value.toULongLong(),
                                                                    std::numeric_limits<qint64>::max()))
                                       : value.toLongLong());
    if (isNumber(value)) {
        const double d = std::trunc(value.toDouble());
        if (!(d > 0)) // negative, zero or NaN
            return 0;
        return d >= 9.2e18 ? std::numeric_limits<qint64>::max() : qint64(d);
    }
    return 0;
}

void sendOrHold(const QString &method, const QVariant &argument, QVariantList &held)
{
    PushState &s = pushState();
    if (s.ready && s.channel) {
        s.channel->invokeMethod(method, argument);
        return;
    }
    held << argument;
}

void OstrelPushPlugin::flushPending()
{
    PushState &s = pushState();
    if (!s.channel)
        return;
    for (const QString &tap : std::exchange(s.pendingTaps, {}))
        s.channel->invokeMethod(QStringLiteral("tapped"), tap);
    for (const QVariant &reply : std::exchange(s.pendingReplies, {}))
        s.channel->invokeMethod(QStringLiteral("replied"), reply);
    for (const QVariant &read : std::exchange(s.pendingReadSyncs, {}))
        s.channel->invokeMethod(QStringLiteral("readSync"), read);
}

void OstrelPushPlugin::triggerOutboxFlush(std::function<void()> completion)
{
    PushState &s = pushState();
    delete s.outboxTimeoutItem.data();
    s.outboxCompletion = std::move(completion);
    if (!s.ready || !s.channel) {
        finishOutboxFlush();
        return;
    }
    QPointer<HostTask> finish = HostTask::schedule(kOutboxFlushBudget, s.root, &finishOutboxFlush);
    s.outboxTimeoutItem = finish;
    s.channel->invokeMethod(QStringLiteral("flushOutbox"), {}, [finish](const engine::MethodResult &) {
        delete finish.data();
        finishOutboxFlush();
    });
}

bool applyBadge(qint64 count)
{
    if (qApp)
        updateTrayTooltips(count);
    return platform::sendLauncherCount(pushState().environment.sessionBus, count);
}

} // namespace ostrel::host
