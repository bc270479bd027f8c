/*
 * Stores, reads and deletes text secrets through QtKeychain jobs, and speaks to the Secret Service
 * directly over D-Bus for labels, for wiping a whole service and for waiting until the service is
 * up. Single-item calls hand a heap-allocated job to runJob and turn the copied outcome into a
 * status. D-Bus calls go through callWithin, so that several in a row can share one deadline. A
 * labelled write does both: the job stores the value, then relabel spends what is left of the
 * time-out. Waiting coroutines resume from Qt's event loop, which has to be running.
 */
#include "data/network/credentials/keychain_secure_store.h"

#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDebug>
#include <QDeadlineTimer>
#include <QMap>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <memory>
#include <utility>

namespace ostrel {

namespace {

// What a finished job reported, copied out before the job goes away.
struct JobOutcome {
    // Stays false when the wait ran out; `error` then still holds its initial NoError, so this has
    // to be checked first.
    bool finished = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
};

// Runs a job and waits at most `timeout` for it. A job that does not finish in time is left to finish on its
// own and then deletes itself: QtKeychain's backends keep raw pointers to the job until their callback runs.
QCoro::Task<std::shared_ptr<JobOutcome>> runJob(QKeychain::Job *job, std::chrono::milliseconds timeout)
{
    auto outcome = std::make_shared<JobOutcome>();
    // Deletion is decided at the end of this function, depending on whether the job finished, so
    // the job must not also delete itself.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    // The lambda shares ownership of the outcome, so a job that ends after the time-out still has
    // somewhere to write although the waiting caller is gone.
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome](QKeychain::Job *done) {
        outcome->finished = true;
        outcome->error = done->error();
        outcome->errorString = done->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done))
            outcome->text = read->textData();
    });
    // A precise timer bounds the wait (a coarse one may fire early); the job's end cuts it short.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    // The timer's timeout is the one signal awaited below, so an early finish restarts it at 0 ms
    // rather than stopping it; a stopped timer would never resume the coroutine. With the timer as
    // context, the connection ends when this function does, so a late finish does not reach a dead
    // reference.
    QObject::connect(job, &QKeychain::Job::finished, &deadline, [&deadline] {
        if (deadline.isActive())
            deadline.start(0);
    });
    // The timer runs before the job starts, since a job that finished inside start() would
    // otherwise find it inactive and leave the caller waiting for the full time-out.
    deadline.start(timeout);
    job->start();
    co_await qCoro(&deadline, &QTimer::timeout);
    // No suspension lies between this test and the connect, so on the event loop's thread the job
    // cannot finish unnoticed in between and leak.
    if (outcome->finished)
        job->deleteLater();
    else
        QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
    co_return outcome;
}

QString describe(const JobOutcome &outcome)
{
    return outcome.errorString.isEmpty() ? QStringLiteral("keychain error %1").arg(int(outcome.error))
                                         : outcome.errorString;
}

constexpr auto kSecretsService = "org.freedesktop.secrets";
constexpr auto kSecretsPath = "/org/freedesktop/secrets";
constexpr auto kSecretsServiceInterface = "org.freedesktop.Secret.Service";
constexpr auto kSecretsItemInterface = "org.freedesktop.Secret.Item";
// The libsecret schema and attribute QtKeychain files its items under.
constexpr auto kQtKeychainSchema = "org.qt.keychain";

// One D-Bus call bounded by the deadline; QtDBus ends it with an error when the deadline passes.
QCoro::Task<QDBusMessage> callWithin(QDBusConnection bus, QDBusMessage message, QDeadlineTimer deadline)
{
    // With a 5000 ms deadline and 1200 ms already spent, this call gets about 3800 ms. At 0
    // nothing is sent, and the made-up NoReply error looks to callers just like a real time-out.
    const qint64 remaining = deadline.remainingTime();
    if (remaining == 0)
        co_return message.createErrorReply(QDBusError::NoReply, QString());
    const QDBusPendingCall pending = bus.asyncCall(message, int(qMax<qint64>(1, remaining)));
    auto watcher = std::make_unique<QDBusPendingCallWatcher>(pending);
    if (!watcher->isFinished())
        co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    co_return watcher->reply();
}

// Gives the Secret Service items QtKeychain keeps for `key` under `service` the label a person sees.
QCoro::Task<QString> relabel(QString service, QString key, QString label, QDeadlineTimer deadline)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return QStringLiteral("no D-Bus session bus");
    // QtDBus can only marshal a string map inside a variant once the type is registered;
    // registering it again changes nothing.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> attributes;
    // An item has to match all three attributes, so items of other keys keep their label.
    attributes.insert(QStringLiteral("xdg:schema"), QString::fromLatin1(kQtKeychainSchema));
    attributes.insert(QStringLiteral("server"), service);
    attributes.insert(QStringLiteral("user"), key);
    QDBusMessage search = QDBusMessage::createMethodCall(QString::fromLatin1(kSecretsService),
                                                         QString::fromLatin1(kSecretsPath),
                                                         QString::fromLatin1(kSecretsServiceInterface),
                                                         QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
    const QDBusMessage found = co_await callWithin(bus, search, deadline);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2)
        co_return found.errorMessage().isEmpty() ? QStringLiteral("search failed") : found.errorMessage();
    // SearchItems answers with two lists, unlocked and locked items; both are taken, so a locked
    // item is tried too.
    QList<QDBusObjectPath> items;
    for (const QVariant &arg : found.arguments())
        items += qdbus_cast<QList<QDBusObjectPath>>(arg);
    for (const QDBusObjectPath &item : std::as_const(items)) {
        QDBusMessage set = QDBusMessage::createMethodCall(QString::fromLatin1(kSecretsService), item.path(),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Set"));
        set << QString::fromLatin1(kSecretsItemInterface) << QStringLiteral("Label")
            << QVariant::fromValue(QDBusVariant(label));
        const QDBusMessage reply = co_await callWithin(bus, set, deadline);
        if (reply.type() != QDBusMessage::ReplyMessage)
            co_return reply.errorMessage();
    }
    co_return QString();
}

// The label of an item written without one.
QString labelForKey(const QString &key)
{
    // Undoes instanceItemKey: "ostrel_credentials_v2@instance:work" splits into the base
    // "ostrel_credentials_v2" and the profile "work", 10 being the length of "@instance:". The
    // label is then "Ostrel (profile work) — ostrel_credentials_v2".
    const qsizetype at = key.indexOf(QLatin1String("@instance:"));
    const QString base = at < 0 ? key : key.left(at);
    const QString profile = at < 0 ? QString() : key.mid(at + 10);
    if (base.startsWith(QLatin1String("ostrel_own_presence")))
        return secureItemLabel(QString(), QStringLiteral("own status"), profile);
    return secureItemLabel(QString(), base, profile);
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : _service(std::move(service)) {}

QCoro::Task<SecureStoreRead> KeychainSecureStore::read(QString key, std::chrono::milliseconds timeout)
{
    auto *job = new QKeychain::ReadPasswordJob(_service);
    job->setKey(key);
    const auto outcome = co_await runJob(job, timeout);
    if (!outcome->finished)
        co_return SecureStoreRead{std::nullopt, secureStoreTimeoutText(timeout), true};
    if (outcome->error == QKeychain::EntryNotFound)
        co_return SecureStoreRead{};
    if (outcome->error != QKeychain::NoError)
        co_return SecureStoreRead{std::nullopt, describe(*outcome), false};
    co_return SecureStoreRead{outcome->text, std::nullopt, false};
}

QCoro::Task<SecureStoreStatus> KeychainSecureStore::write(QString key, QString value,
                                                          std::chrono::milliseconds timeout)
{
    // Derived before the call, because `key` is moved away in the argument list, where the order
    // of evaluation is not fixed.
    QString label = labelForKey(key);
    co_return co_await writeLabelled(std::move(key), std::move(value), std::move(label), timeout);
}

QCoro::Task<SecureStoreStatus> KeychainSecureStore::writeLabelled(QString key, QString value, QString label,
                                                                  std::chrono::milliseconds timeout)
{
    // Started before the write, so that labelling gets only the time the write left over and the
    // whole call keeps to `timeout`.
    const QDeadlineTimer deadline(timeout);
    auto *job = new QKeychain::WritePasswordJob(_service);
    job->setKey(key);
    job->setTextData(value);
    const auto outcome = co_await runJob(job, timeout);
    if (!outcome->finished)
        co_return SecureStoreStatus{secureStoreTimeoutText(timeout), true};
    if (outcome->error != QKeychain::NoError)
        co_return SecureStoreStatus{describe(*outcome), false};
    // The value is already stored at this point, so a label failure must not turn the result into
    // an error: the caller would take a stored secret for lost.
    const QString failed = co_await relabel(_service, key, label, deadline);
    if (!failed.isEmpty())
        qWarning().noquote() << "[keychain] item label not set:" << failed;
    co_return SecureStoreStatus{};
}

QCoro::Task<SecureStoreStatus> KeychainSecureStore::remove(QString key, std::chrono::milliseconds timeout)
{
    auto *job = new QKeychain::DeletePasswordJob(_service);
    job->setKey(key);
    const auto outcome = co_await runJob(job, timeout);
    if (!outcome->finished)
        co_return SecureStoreStatus{secureStoreTimeoutText(timeout), true};
    if (outcome->error != QKeychain::NoError && outcome->error != QKeychain::EntryNotFound)
        co_return SecureStoreStatus{describe(*outcome), false};
    co_return SecureStoreStatus{};
}

QCoro::Task<SecureStoreStatus> KeychainSecureStore::removeAll(std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return SecureStoreStatus{QStringLiteral("no D-Bus session bus"), false};

    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> attributes;
    // The "user" attribute that relabel sets is left out here, so items match whatever their key.
    attributes.insert(QStringLiteral("xdg:schema"), QString::fromLatin1(kQtKeychainSchema));
    attributes.insert(QStringLiteral("server"), _service);
    QDBusMessage search = QDBusMessage::createMethodCall(QString::fromLatin1(kSecretsService),
                                                         QString::fromLatin1(kSecretsPath),
                                                         QString::fromLatin1(kSecretsServiceInterface),
                                                         QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
    const QDBusMessage found = co_await callWithin(bus, search, deadline);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2) {
        // callWithin reports a passed deadline as NoReply, and the status keeps that apart from a
        // refusal by the service.
        const bool timedOut = found.errorName() == QDBusError::errorString(QDBusError::NoReply);
        co_return SecureStoreStatus{timedOut ? secureStoreTimeoutText(timeout) : found.errorMessage(), timedOut};
    }

    QList<QDBusObjectPath> items;
    for (const QVariant &arg : found.arguments())
        items += qdbus_cast<QList<QDBusObjectPath>>(arg);
    int failed = 0;
    QString lastError;
    // A failed item is counted and the rest are still tried; only a time-out stops the loop, as
    // the remaining calls share the same deadline.
    for (const QDBusObjectPath &item : std::as_const(items)) {
        QDBusMessage del = QDBusMessage::createMethodCall(QString::fromLatin1(kSecretsService), item.path(),
                                                          QString::fromLatin1(kSecretsItemInterface),
                                                          QStringLiteral("Delete"));
        const QDBusMessage reply = co_await callWithin(bus, del, deadline);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            if (reply.errorName() == QDBusError::errorString(QDBusError::NoReply))
                co_return SecureStoreStatus{secureStoreTimeoutText(timeout), true};
            ++failed;
            lastError = reply.errorMessage();
            continue;
        }
        // A prompt other than "/" would need a user; locked items are reported, not unlocked.
        const auto prompt = reply.arguments().value(0).value<QDBusObjectPath>();
        // "/" is the Secret Service's way to say that no prompt is needed and the item is gone. A
        // reply without arguments gives an empty path and counts as failed too.
        if (prompt.path() != QLatin1String("/")) {
            ++failed;
            lastError = QStringLiteral("deletion needs a prompt");
        }
    }
    if (failed > 0)
        co_return SecureStoreStatus{QStringLiteral("%1 of %2 items not deleted: %3").arg(failed).arg(items.size()).arg(lastError),
                                    false};
    co_return SecureStoreStatus{};
}

QCoro::Task<bool> KeychainSecureStore::waitUntilAvailable(std::chrono::milliseconds timeout)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    const QString name = QString::fromLatin1(kSecretsService);
    // Watch before asking, so a registration between the two is not missed.
    QDBusServiceWatcher watcher(name, bus, QDBusServiceWatcher::WatchForRegistration);
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    bool registered = false;
    // As in runJob, a restart at 0 ms wakes the wait below; the flag tells a registration from a
    // time-out, since both end in the same signal.
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &deadline, [&] {
        registered = true;
        if (deadline.isActive())
            deadline.start(0);
    });
    deadline.start(timeout);
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("NameHasOwner"));
    ask << name;
    const QDBusMessage owner = co_await callWithin(bus, ask, QDeadlineTimer(timeout));
    // The watcher reports only new registrations, so a service that was already up shows itself
    // only in this answer. A failed query is not final: the wait goes on.
    if (owner.type() == QDBusMessage::ReplyMessage && owner.arguments().value(0).toBool())
        co_return true;
    // The deadline may have passed while the bus answered.
    if (!registered && deadline.isActive())
        co_await qCoro(&deadline, &QTimer::timeout);
    // True when the registration came during the query or the wait; a timer that had already fired
    // was not awaited, as its signal would not come a second time.
    co_return registered;
}

} // namespace ostrel
