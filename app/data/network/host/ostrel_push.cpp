/*
 * Links the library to the host's push side in both directions. Incoming calls reach handleCall,
 * which sorts them by method name and runs a listener, queues the item until one registers, or
 * hands the reply to a coroutine that answers later. Outgoing requests go through invoke, and
 * accepted turns the outcome into a flag, a log line or a thrown PushChannelMissing. Both
 * directions share one process-wide PushState, whose handler goes in with the first listener, or
 * at attach if the channel comes later. The remaining functions build preview texts and the
 * stanzas for registration and read sync.
 */
#include "data/network/host/ostrel_push.h"

#include "data/network/host/push_values.h"
#include "data/network/connection/service_waiter.h"

#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

#include <memory>
#include <vector>

namespace ostrel {

namespace {

const QString kPushNs = QStringLiteral("urn:ostrel:push:0");

using engine::MethodCall;
using engine::MethodReply;
using engine::MethodResult;

// Default version source. The build number stays empty, so loadClientVersion returns the bare
// version without a "+" part; an unset application version counts as no information at all.
std::optional<PackageInfo> applicationPackageInfo()
{
    const QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        return std::nullopt;
    return PackageInfo{version, {}};
}

// Everything the static methods remember between calls. The channel is held weakly and the clock
// as a plain pointer, so their owners must keep the clock alive while it is set, whereas a
// destroyed channel simply reads as null. The pending lists hold only taps, replies and read
// syncs; other events are not queued.
struct PushState {
    QPointer<engine::MethodChannel> channel;
    ServiceClock *clock = nullptr;
    xmpp::LogSink logSink;
    std::function<std::optional<PackageInfo>()> packageInfo = applicationPackageInfo;

    bool handlerInstalled = false;
    OstrelPush::TapListener tapListener;
    OstrelPush::ReplyListener replyListener;
    OstrelPush::ReadSyncListener readSyncListener;
    OstrelPush::ResumeListener resumeListener;
    OstrelPush::TaskListener unlockedListener;
    OstrelPush::NetworkListener networkListener;
    OstrelPush::TaskListener backgroundSyncListener;
    OstrelPush::OutboxFlushListener outboxFlushListener;
    OstrelPush::CallActionListener callActionListener;
    QStringList pendingTaps;
    QList<OstrelPush::PendingReply> pendingReplies;
    QList<OstrelPush::PendingReadSync> pendingReadSyncs;
    QString clientVersion;
    std::optional<QString> cachedToken;
};

PushState &state()
{
    // Built on first use, so a listener can register before attach has run.
    static PushState s;
    return s;
}

ServiceClock &clock()
{
    return state().clock ? *state().clock : ServiceClock::system();
}

void logLine(const QString &line)
{
    if (state().logSink)
        state().logSink(xmpp::LogLevel::Warning, line);
    else
        qWarning().noquote() << line;
}

// Sends one call to the host. A channel that is absent or already destroyed gives the same result
// as a host without the method, so callers handle both in one way. The parameters are taken by
// value because the coroutine may outlive the caller's arguments.
QCoro::Task<MethodResult> invoke(QString method, QVariant argument = {})
{
    QPointer<engine::MethodChannel> channel = state().channel;
    if (!channel)
        co_return MethodResult::notImplemented();
    co_return co_await channel->call(method, argument);
}

// True for a success. A platform error prints "<prefix><code> <message>" and gives false; a missing host
// implementation is thrown to the caller.
bool accepted(const MethodResult &result, const QString &method, const QString &prefix)
{
    switch (result.kind) {
    case MethodResult::Kind::Success: return true;
    case MethodResult::Kind::Error: logLine(prefix + result.errorCode + QLatin1Char(' ') + result.errorMessage); return false;
    case MethodResult::Kind::NotImplemented: break;
    }
    // Reached only for NotImplemented, since the other two kinds return inside the switch.
    throw PushChannelMissing(method);
}

// For requests whose answer carries no value: a platform error ends in the log, while
// PushChannelMissing still reaches whoever awaits the task.
QCoro::Task<> callVoid(QString method, QVariant argument, QString prefix)
{
    const MethodResult result = co_await invoke(method, std::move(argument));
    (void)accepted(result, method, prefix);
}

bool isText(const QVariant &v)
{
    return v.typeId() == QMetaType::QString;
}

bool isMap(const QVariant &v)
{
    return v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash;
}

// Brings both map types to QVariantMap, so that the key lookups after it need only one form.
QVariantMap asMap(const QVariant &v)
{
    if (v.typeId() == QMetaType::QVariantHash) {
        QVariantMap out;
        const QVariantHash hash = v.toHash();
        for (auto it = hash.cbegin(); it != hash.cend(); ++it)
            out.insert(it.key(), it.value());
        return out;
    }
    return v.toMap();
}

// An argument that must be text when present: the text, none when absent or null; throws on another type.
struct WrongArgument : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::optional<QString> optionalText(const QVariantMap &map, const QString &key)
{
    const QVariant v = map.value(key);
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    if (!isText(v))
        throw WrongArgument(key.toStdString() + " is not a text");
    return v.toString();
}

// Waits (polling) until `present` holds or the listener wait has passed; true when it holds.
QCoro::Task<bool> waitForListener(std::function<bool()> present)
{
    // The clock is picked once, so a setClock during the wait does not mix times from two clocks
    // in one deadline.
    ServiceClock &c = clock();
    const qint64 deadline = c.nowMs() + OstrelPush::kListenerWait.count();
    // The listener is tested before the deadline, so one that registers during the last poll is
    // still found.
    while (!present()) {
        if (c.nowMs() >= deadline)
            co_return false;
        // Nothing completes this waiter, so its wait always runs to the timeout and acts as a
        // pause of kListenerPoll on the chosen clock.
        auto never = std::make_shared<ServiceWaiter<bool>>();
        (void)co_await never->wait(c, OstrelPush::kListenerPoll);
    }
    co_return true;
}

// Runs a listener's task and drops its exception, so that the handler awaiting it still gets to
// answer the host.
QCoro::Task<> swallow(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// Answers the host only once the flush has finished, failed or found no listener within the wait.
// All three give success, so the reply means "done waiting", not "outbox sent".
QCoro::Task<> handleFlushOutbox(MethodReply reply)
{
    // The predicate is built apart from the co_await: g++ 12 destroys a temporary of the awaited expression twice.
    std::function<bool()> present = [] { return bool(state().outboxFlushListener); };
    if (co_await waitForListener(std::move(present))) {
        // Copied out of the state, so that replacing the listener during the await cannot destroy
        // the function object that is still running.
        auto listener = state().outboxFlushListener;
        co_await swallow(listener(OstrelPush::kOutboxFlushBudget));
    }
    reply.success();
}

// Works like handleFlushOutbox, but the listener gets no time budget as an argument.
QCoro::Task<> handleBackgroundSync(MethodReply reply)
{
    std::function<bool()> present = [] { return bool(state().backgroundSyncListener); };
    if (co_await waitForListener(std::move(present))) {
        auto listener = state().backgroundSyncListener;
        co_await swallow(listener());
    }
    reply.success();
}

// Does not wait for a listener: if none is registered at this moment, the host is answered at once
// and the event is dropped.
QCoro::Task<> handleUnlocked(MethodReply reply)
{
    if (auto listener = state().unlockedListener)
        co_await swallow(listener());
    reply.success();
}

// Stores the listener, installs the handler, then hands it what arrived before it, in arrival order.
template<typename Listener, typename List, typename Deliver>
void setAndDrain(Listener &slot, Listener listener, List &pending, Deliver deliver)
{
    slot = std::move(listener);
    OstrelPush::_ensureHandler();
    // The list is emptied before any delivery, so a listener that registers again from inside its
    // own call does not receive the same items twice.
    const List items = std::exchange(pending, {});
    for (const auto &item : items) {
        // Tested for every item, because a listener may clear its own slot while the items are
        // being delivered.
        if (slot)
            deliver(slot, item);
    }
}

// Entry point for the host's calls. Each call gets one answer: the three coroutine branches return
// early because they reply themselves, and the rest fall through to the success at the end. That
// includes unknown methods and ignored arguments, such as an empty tap.
void handleCall(const MethodCall &call, const MethodReply &reply)
{
    PushState &s = state();
    const QString &m = call.method;
    const QVariant &arg = call.arguments;
    try {
        if (m == u"tapped") {
            if (isText(arg) && !arg.toString().isEmpty()) {
                if (s.tapListener)
                    s.tapListener(arg.toString());
                else
                    s.pendingTaps << arg.toString();
            }
        } else if (m == u"replied") {
            if (isMap(arg)) {
                const QVariantMap map = asMap(arg);
                const auto jid = optionalText(map, QStringLiteral("jid"));
                const auto text = optionalText(map, QStringLiteral("text"));
                // Both fields must be present and non-blank. A text of "  ok " is delivered as
                // "ok", and one of spaces only is dropped, though the host still gets success.
                if (jid && !jid->isEmpty() && text && !text->trimmed().isEmpty()) {
                    const QString trimmed = text->trimmed();
                    if (s.replyListener)
                        s.replyListener(*jid, trimmed);
                    else
                        s.pendingReplies << OstrelPush::PendingReply{*jid, trimmed};
                }
            }
        } else if (m == u"readSync") {
            if (isMap(arg)) {
                const QVariantMap map = asMap(arg);
                const auto jid = optionalText(map, QStringLiteral("jid"));
                if (jid && !jid->isEmpty()) {
                    // A badge that yields no integer counts as 0. Note the order below:
                    // PendingReadSync takes the badge first, while the listener takes the jid
                    // first.
                    const qint64 badge = integerPart(map.value(QStringLiteral("badge"))).value_or(0);
                    if (s.readSyncListener)
                        s.readSyncListener(*jid, badge);
                    else
                        s.pendingReadSyncs << OstrelPush::PendingReadSync{badge, *jid};
                }
            }
        } else if (m == u"callAction") {
            // Not held: a call notification answered before anyone listens belongs to no call any more.
            if (isMap(arg) && s.callActionListener) {
                const QVariantMap map = asMap(arg);
                const auto id = optionalText(map, QStringLiteral("id"));
                const auto action = optionalText(map, QStringLiteral("action"));
                if (id && action)
                    s.callActionListener(*id, *action);
            }
        } else if (m == u"systemResume") {
            if (s.resumeListener)
                s.resumeListener();
        } else if (m == u"flushOutbox") {
            // The coroutine gets its own copy of the reply, so it can answer after this function
            // has returned.
            handleFlushOutbox(reply);
            return;
        } else if (m == u"protectedDataAvailable") {
            handleUnlocked(reply);
            return;
        } else if (m == u"networkChanged") {
            if (isMap(arg)) {
                const QVariantMap map = asMap(arg);
                const QVariant satisfied = map.value(QStringLiteral("satisfied"));
                // Only a real boolean true counts as up; a missing value or another type, such as
                // the text "true", is reported as down.
                const bool up = satisfied.typeId() == QMetaType::Bool && satisfied.toBool();
                const QString interfaceName = optionalText(map, QStringLiteral("interface")).value_or(QString());
                if (s.networkListener)
                    s.networkListener(up, interfaceName);
            }
        } else if (m == u"backgroundSync") {
            handleBackgroundSync(reply);
            return;
        }
    } catch (const WrongArgument &e) {
        // The texts are read before the listener runs, so this error means that the listener was
        // not called. For example, a number under "jid" gives "jid is not a text".
        reply.error(QStringLiteral("bad-arguments"), QString::fromUtf8(e.what()));
        return;
    }
    reply.success();
}

} // namespace

void OstrelPush::attach(engine::MethodChannel *channel)
{
    PushState &s = state();
    s.channel = channel;
    // A listener registered before the channel existed still gets its handler.
    if (s.handlerInstalled && channel) {
        // While the flag is set, _ensureHandler returns at once. Clearing it puts the handler on
        // this channel and sends "ready" there, also when one channel replaces another.
        s.handlerInstalled = false;
        _ensureHandler();
    }
}

void OstrelPush::setClock(ServiceClock *c)
{
    state().clock = c;
}

void OstrelPush::setLogSink(xmpp::LogSink sink)
{
    state().logSink = std::move(sink);
}

void OstrelPush::setPackageInfoSource(std::function<std::optional<PackageInfo>()> source)
{
    state().packageInfo = source ? std::move(source) : applicationPackageInfo;
}

void OstrelPush::_ensureHandler()
{
    PushState &s = state();
    if (s.handlerInstalled)
        return;
    // Set even without a channel: the flag then records that a handler is wanted, and attach reads
    // it to finish the job.
    s.handlerInstalled = true;
    if (!s.channel)
        return;
    // The handler goes in before "ready" is sent, so calls the host makes in response already find
    // it.
    s.channel->setMethodCallHandler(&handleCall);
    s.channel->invokeMethod(QStringLiteral("ready"));
}

// Asks for permission first and requests a token only if the answer is a boolean true. A platform
// error or a refusal gives none and leaves the cached token as it was; a missing host
// implementation throws.
QCoro::Task<std::optional<QString>> OstrelPush::ensureToken()
{
    const QString prefix = QStringLiteral("[push] native failed: ");
    const MethodResult permission = co_await invoke(QStringLiteral("requestPermission"));
    if (!accepted(permission, QStringLiteral("requestPermission"), prefix))
        co_return std::nullopt;
    if (permission.value.typeId() != QMetaType::Bool || !permission.value.toBool())
        co_return std::nullopt;
    const MethodResult tokenAnswer = co_await invoke(QStringLiteral("getToken"));
    if (!accepted(tokenAnswer, QStringLiteral("getToken"), prefix))
        co_return std::nullopt;
    std::optional<QString> token;
    if (isText(tokenAnswer.value))
        token = tokenAnswer.value.toString();
    // Overwritten after each successful getToken, so an answer that is not text also clears the
    // older token.
    state().cachedToken = token;
    co_return token;
}

QCoro::Task<bool> OstrelPush::apnsUsesSandbox()
{
    const MethodResult result = co_await invoke(QStringLiteral("apnsUsesSandbox"));
    // A platform error counts as sandbox and is not logged. After this line accepted can only pass
    // a success or throw for a missing implementation, which is why its prefix is empty.
    if (result.kind == MethodResult::Kind::Error)
        co_return true;
    (void)accepted(result, QStringLiteral("apnsUsesSandbox"), {});
    co_return result.value.typeId() == QMetaType::Bool && result.value.toBool();
}

QCoro::Task<> OstrelPush::showLocal(QString title, QString body, QString jid, QString id, bool fixedText)
{
    QVariantMap argument{{QStringLiteral("title"), title},
                         {QStringLiteral("body"), body},
                         {QStringLiteral("jid"), jid},
                         {QStringLiteral("id"), id}};
    // The key is sent only when true, so the host has to read its absence as false.
    if (fixedText)
        argument.insert(QStringLiteral("fixedText"), true);
    co_await callVoid(QStringLiteral("showLocal"), argument, QStringLiteral("[push] showLocal failed: "));
}

QCoro::Task<> OstrelPush::showCall(QString id, QString title, QString body, QString answerLabel,
                                   QString declineLabel)
{
    const QVariantMap argument{{QStringLiteral("id"), id},
                               {QStringLiteral("title"), title},
                               {QStringLiteral("body"), body},
                               {QStringLiteral("answer"), answerLabel},
                               {QStringLiteral("decline"), declineLabel}};
    co_await callVoid(QStringLiteral("showCall"), argument, QStringLiteral("[push] showCall failed: "));
}

QCoro::Task<> OstrelPush::withdrawCall(QString id)
{
    co_await callVoid(QStringLiteral("withdrawCall"), id, QStringLiteral("[push] withdrawCall failed: "));
}

void OstrelPush::listenCallActions(CallActionListener listener)
{
    state().callActionListener = std::move(listener);
    _ensureHandler();
}

QCoro::Task<> OstrelPush::setBadge(qint64 count)
{
    // Negative counts become 0, so -2 is sent as 0; unlike syncReadIq, no upper limit applies
    // here.
    co_await callVoid(QStringLiteral("setBadge"), QVariant::fromValue<qint64>(std::max<qint64>(0, count)),
                      QStringLiteral("[push] setBadge failed: "));
}

QCoro::Task<> OstrelPush::clearChat(QString chatKey)
{
    co_await callVoid(QStringLiteral("clearChat"), chatKey, QStringLiteral("[push] clearChat failed: "));
}

QCoro::Task<> OstrelPush::setAppActive(bool active)
{
    co_await callVoid(QStringLiteral("setAppActive"), active, QStringLiteral("[push] setAppActive failed: "));
}

QCoro::Task<> OstrelPush::clearNseKeys()
{
    co_await callVoid(QStringLiteral("clearNseKeys"), {}, QStringLiteral("[push] clearNseKeys failed: "));
}

// Tolerates a host without this method or no channel at all, so a wipe can go on where no native
// side exists. Platform errors are logged by callVoid.
QCoro::Task<> OstrelPush::wipeNativeState()
{
    try {
        co_await callVoid(QStringLiteral("wipeAll"), {}, QStringLiteral("[push] wipeAll failed: "));
    } catch (const PushChannelMissing &) {
    }
}

QCoro::Task<QStringList> OstrelPush::takePendingRemoteReads()
{
    const MethodResult result = co_await invoke(QStringLiteral("takePendingRemoteReads"));
    if (!accepted(result, QStringLiteral("takePendingRemoteReads"), QStringLiteral("[push] takePendingRemoteReads failed: ")))
        co_return QStringList();
    QStringList keys;
    for (const QVariant &item : result.value.toList()) {
        const QString key = item.toString();
        // Keeps only entries that look like chat addresses; an answer that is not a list gives an
        // empty result.
        if (key.contains(QLatin1Char('@')))
            keys << key;
    }
    co_return keys;
}

QCoro::Task<QList<QVariantMap>> OstrelPush::takePushInbox()
{
    const MethodResult result = co_await invoke(QStringLiteral("takePushInbox"));
    if (!accepted(result, QStringLiteral("takePushInbox"), QStringLiteral("[push] takePushInbox failed: ")))
        co_return QList<QVariantMap>();
    QList<QVariantMap> entries;
    for (const QVariant &item : result.value.toList()) {
        // Entries that are not maps are skipped without failing the rest.
        if (isMap(item))
            entries << asMap(item);
    }
    co_return entries;
}

// Asks the source until it gives a version, then serves the stored text. A missing or throwing
// source gives an empty string and stores nothing, so a later call tries again.
QString OstrelPush::loadClientVersion()
{
    PushState &s = state();
    if (!s.clientVersion.isEmpty())
        return s.clientVersion;
    std::optional<PackageInfo> info;
    try {
        info = s.packageInfo();
    } catch (...) {
        info.reset();
    }
    if (!info)
        return {};
    const QString build = info->buildNumber.trimmed();
    // Version "1.4" with build " 27 " becomes "1.4+27"; with a blank build it stays "1.4".
    s.clientVersion = build.isEmpty() ? info->version : info->version + QLatin1Char('+') + build;
    return s.clientVersion;
}

// Reads the stored text only, so it is empty until loadClientVersion has succeeded.
QString OstrelPush::clientVersion()
{
    return state().clientVersion;
}

std::optional<QString> OstrelPush::cachedToken()
{
    return state().cachedToken;
}

void OstrelPush::listenTaps(TapListener listener)
{
    PushState &s = state();
    setAndDrain(s.tapListener, std::move(listener), s.pendingTaps,
                [](const TapListener &l, const QString &tap) { l(tap); });
}

void OstrelPush::listenReplies(ReplyListener listener)
{
    PushState &s = state();
    setAndDrain(s.replyListener, std::move(listener), s.pendingReplies,
                [](const ReplyListener &l, const PendingReply &reply) { l(reply.jid, reply.text); });
}

void OstrelPush::listenReadSync(ReadSyncListener listener)
{
    PushState &s = state();
    setAndDrain(s.readSyncListener, std::move(listener), s.pendingReadSyncs,
                [](const ReadSyncListener &l, const PendingReadSync &read) { l(read.jid, read.badge); });
}

void OstrelPush::listenSystemResume(ResumeListener listener)
{
    state().resumeListener = std::move(listener);
    _ensureHandler();
}

void OstrelPush::listenUnlocked(TaskListener listener)
{
    state().unlockedListener = std::move(listener);
    _ensureHandler();
}

void OstrelPush::listenNetworkChanged(NetworkListener listener)
{
    state().networkListener = std::move(listener);
    _ensureHandler();
}

void OstrelPush::listenBackgroundSync(TaskListener listener)
{
    state().backgroundSyncListener = std::move(listener);
    _ensureHandler();
}

void OstrelPush::listenOutboxFlush(OutboxFlushListener listener)
{
    state().outboxFlushListener = std::move(listener);
    _ensureHandler();
}

// Picks the notification text. Any non-empty mime type decides alone, so "image/png" gives "Photo"
// whatever the body says; only without one is the body examined, first for the bracketed
// placeholders and then as plain text.
QString OstrelPush::previewBody(const std::optional<QString> &body, const std::optional<QString> &mime)
{
    const QString type = mime.value_or(QString()).toLower();
    if (type.startsWith(u"audio/"))
        return QStringLiteral("Voice message");
    if (type.startsWith(u"image/"))
        return QStringLiteral("Photo");
    if (type.startsWith(u"video/"))
        return QStringLiteral("Video");
    if (!type.isEmpty())
        return QStringLiteral("File");
    const QString text = body.value_or(QString()).trimmed();
    if (text.isEmpty())
        return QStringLiteral("New message");
    if (text == u"[voice message]")
        return QStringLiteral("Voice message");
    if (text == u"[photo]")
        return QStringLiteral("Photo");
    if (text.startsWith(u"[file]")) {
        // Skips the six characters of "[file]": "[file] report.pdf" gives "report.pdf", and a bare
        // "[file]" gives "File".
        const QString name = text.mid(6).trimmed();
        return name.isEmpty() ? QStringLiteral("File") : name;
    }
    return text;
}

// Builds the registration stanza. Version and device are trimmed and left out when blank, so the
// server sees no empty elements for them; the token is written exactly as given.
QString OstrelPush::registerIq(const QString &deviceId, const QString &id, bool sandbox, const QString &token,
                               const QString &clientVersion)
{
    const QString version = clientVersion.trimmed();
    const QString device = deviceId.trimmed();
    xmpp::XmlElement reg(QStringLiteral("register"), kPushNs);
    reg.appendTextChild(QStringLiteral("token"), token);
    reg.appendTextChild(QStringLiteral("platform"), QStringLiteral("macos"));
    reg.appendTextChild(QStringLiteral("sandbox"), sandbox ? QStringLiteral("true") : QStringLiteral("false"));
    if (!version.isEmpty())
        reg.appendTextChild(QStringLiteral("version"), version);
    if (!device.isEmpty())
        reg.appendTextChild(QStringLiteral("device"), device);
    reg.appendChild(xmpp::XmlElement(QStringLiteral("callcancel")));
    return xmpp::iqStanza(QStringLiteral("set"), id, {}, std::move(reg)).toString();
}

QString OstrelPush::unregisterIq(const QString &id, const QString &token)
{
    xmpp::XmlElement unreg(QStringLiteral("unregister"), kPushNs);
    unreg.appendTextChild(QStringLiteral("token"), token);
    return xmpp::iqStanza(QStringLiteral("set"), id, {}, std::move(unreg)).toString();
}

QString OstrelPush::syncReadIq(qint64 badge, const QString &chatKey, const QString &id)
{
    // Limits the badge to 0 through kMaxBadge, so -3 is written as 0 and a larger count as
    // kMaxBadge.
    const qint64 clamped = std::clamp<qint64>(badge, 0, kMaxBadge);
    xmpp::XmlElement read(QStringLiteral("read"));
    read.setAttribute(QStringLiteral("jid"), chatKey);
    read.setAttribute(QStringLiteral("badge"), QString::number(clamped));
    xmpp::XmlElement sync(QStringLiteral("sync"), kPushNs);
    sync.appendChild(std::move(read));
    return xmpp::iqStanza(QStringLiteral("set"), id, {}, std::move(sync)).toString();
}

void OstrelPush::resetForTesting()
{
    PushState &s = state();
    // The handler is taken off the channel first, because replacing the state drops the only
    // pointer to that channel held here. The new state has no listeners, queues, token or clock,
    // and uses the default version source.
    if (s.channel && s.handlerInstalled)
        s.channel->setMethodCallHandler({});
    s = PushState();
}

} // namespace ostrel
