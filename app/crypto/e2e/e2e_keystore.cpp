/*
 * Runs reads, writes and deletes of an account's encryption secrets as coroutines, with each store
 * call raced against a time-out by `bounded`. The public methods funnel into `_readItem` and
 * `_write`, where a time-out takes the shape of an ordinary failed call. A failed read travels as
 * an exception, which the strict path lets through and the lenient path turns into none. The
 * object holds no secret between calls, only the store, the profile and the time-out, and the
 * profile selects the set of item names.
 */
#include "crypto/e2e/e2e_keystore.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtDebug>

#include <array>
#include <coroutine>
#include <utility>

namespace ostrel {

namespace {

constexpr auto kLogTag = "[E2eKeystore]";
// The secrets a device gets from linking; the recovery phrase is not among them.
constexpr std::array kLinkedKinds{E2eKeystore::kPickleKind, E2eKeystore::kBackupKeyKind,
                                  E2eKeystore::kMasterSigningKeyKind};

// The outcome of a store call raced against the keystore's own time-out, so that a store which never
// answers cannot hold a caller longer than the time-out.
template<typename T>
struct Race {
    // Empty until the first `finish`. Moving the value out in `await_resume` leaves the optional
    // engaged, so a late second outcome is still ignored.
    std::optional<T> result;
    std::coroutine_handle<> waiter;

    // The first outcome wins. With a 5000 ms time-out and an answer at 200 ms, the timer still
    // fires at 5000 ms and returns at the first check. The result must be stored before the
    // resume, because the resumed coroutine reads it at once.
    void finish(std::optional<T> outcome)
    {
        if (result)
            return;
        result = std::move(outcome);
        if (const std::coroutine_handle<> handle = std::exchange(waiter, {}))
            handle.resume();
    }
};

// Trivially destructible on purpose: g++ 12 may destroy a co_await operand twice. The caller keeps the
// race alive.
template<typename T>
struct RaceAwaiter {
    // Not owned; the `race` local in `bounded` keeps it valid while the coroutine is suspended.
    Race<T> *race;

    // True when the store answered without suspending; `finish` then ran with no waiter, and
    // suspending now would lose that wake-up until nobody is left to give it.
    bool await_ready() const noexcept { return race->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { race->waiter = handle; }
    T await_resume() { return std::move(*race->result); }
};

// Takes the shared pointer by value, so the race outlives `bounded` when the store answers after
// the time-out.
template<typename T>
QCoro::Task<> runCall(QCoro::Task<T> call, std::shared_ptr<Race<T>> race)
{
    T outcome = co_await std::move(call);
    race->finish(std::move(outcome));
}

// Both contenders hold the race through a shared pointer, so the loser can report at any later
// time. `onTimeout` is a complete result of type T, which spares callers a separate time-out path.
template<typename T>
QCoro::Task<T> bounded(QCoro::Task<T> call, std::chrono::milliseconds timeout, T onTimeout)
{
    auto race = std::make_shared<Race<T>>();
    QTimer::singleShot(timeout, [race, onTimeout] { race->finish(onTimeout); });
    [[maybe_unused]] const QCoro::Task<> running = runCall(std::move(call), race);
    co_return co_await RaceAwaiter<T>{race.get()};
}

QString timeoutText(std::chrono::milliseconds timeout)
{
    return QStringLiteral("no answer from the keychain within %1 ms").arg(timeout.count());
}

// Store errors are outside text: make sure none carries the value being written.
QString scrubbed(QString error, const QString &secret)
{
    // Replacing an empty string would match between all characters and turn "ab" into
    // "***a***b***".
    if (!secret.isEmpty())
        error.replace(secret, QStringLiteral("***"));
    return error;
}

} // namespace

// `_utf8` is built from `message()`, which reads `_kind` and `_cause`, so it must stay declared
// after them. Keeping the bytes as a member is what lets `what()` return a pointer that lives as
// long as the exception.
E2eKeystoreReadException::E2eKeystoreReadException(QString kind, QString cause)
    : _kind(std::move(kind)), _cause(std::move(cause)), _utf8(message().toUtf8())
{
}

QString E2eKeystoreReadException::message() const
{
    return QStringLiteral("E2eKeystoreReadException(") + _kind + QStringLiteral("): ") + _cause;
}

E2eKeystore::E2eKeystore(std::shared_ptr<SecureStore> store, QString instanceProfile,
                         std::chrono::milliseconds timeout)
    : _store(std::move(store)), _profile(std::move(instanceProfile)), _timeout(timeout)
{
}

// Kind "bk" gives "ostrel_e2e_bk_v1_" followed by the account. Items are found again only by this
// exact text, so changing any part of it cuts off the secrets already stored.
QString E2eKeystore::itemName(const QString &kind, const QString &account)
{
    return QStringLiteral("ostrel_e2e_") + kind + QStringLiteral("_v1_") + account;
}

QString E2eKeystore::profileItemName(const QString &kind, const QString &account) const
{
    return instanceItemKey(itemName(kind, account), _profile);
}

// A kind without a wording of its own is shown as its raw name.
QString E2eKeystore::itemLabel(const QString &kind, const QString &account, const QString &profile)
{
    QString what;
    if (kind == QLatin1String(kPickleKind))
        what = QStringLiteral("device storage key");
    else if (kind == QLatin1String(kBackupKeyKind))
        what = QStringLiteral("history backup key");
    else if (kind == QLatin1String(kMasterSigningKeyKind))
        what = QStringLiteral("account key");
    else if (kind == QLatin1String(kRecoveryPhraseKind))
        what = QStringLiteral("recovery code");
    else
        what = kind;
    return secureItemLabel(account, what, profile);
}

// A plain function that hands on the task of `_readItem`. The item name is built first because
// `kind` is moved from on the next line.
QCoro::Task<std::optional<QString>> E2eKeystore::_readStrict(QString kind, QString account) const
{
    QString item = profileItemName(kind, account);
    return _readItem(std::move(kind), std::move(item));
}

QCoro::Task<std::optional<QString>> E2eKeystore::_readItem(QString kind, QString item) const
{
    // The local copy of the pointer keeps the store alive while this coroutine is suspended.
    const auto store = _store;
    const SecureStoreRead timedOut{std::nullopt, timeoutText(_timeout), true};
    const SecureStoreRead read = co_await bounded(store->read(item, _timeout), _timeout, timedOut);
    // Covers both a store error and the time-out, since `timedOut` carries an error text too.
    // Absence is not an error and is handled below.
    if (!read.ok())
        throw E2eKeystoreReadException(kind, *read.error);
    if (!read.value || read.value->isEmpty())
        co_return std::nullopt;
    co_return read.value;
}

QCoro::Task<std::optional<QString>> E2eKeystore::_readLenient(QString kind, QString account) const
{
    try {
        co_return co_await _readStrict(kind, account);
    } catch (const E2eKeystoreReadException &) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> E2eKeystore::_write(QString kind, QString account, QString value) const
{
    const auto store = _store;
    const SecureStoreStatus timedOut{timeoutText(_timeout), true};
    const SecureStoreStatus status =
        co_await bounded(store->writeLabelled(profileItemName(kind, account), value,
                                              itemLabel(kind, account, _profile), _timeout),
                         _timeout, timedOut);
    if (status.ok())
        co_return true;
    // The error text comes from the store, so it passes through `scrubbed` before it is logged.
    qWarning().noquote() << kLogTag << (QStringLiteral("write ") + kind + QStringLiteral(" FAILED: ")
                                        + scrubbed(*status.error, value));
    co_return false;
}

QCoro::Task<std::optional<QString>> E2eKeystore::pickleKeyStrict(QString account) const
{
    return _readStrict(QString::fromLatin1(kPickleKind), std::move(account));
}

// Writes, then reads the same item back and compares. An empty value gives false even if the store
// accepts it, because the read-back reports an empty item as none and none differs from "".
QCoro::Task<bool> E2eKeystore::setPickleKey(QString account, QString value) const
{
    const QString kind = QString::fromLatin1(kPickleKind);
    if (!co_await _write(kind, account, value))
        co_return false;
    std::optional<QString> stored;
    try {
        stored = co_await _readStrict(kind, account);
    } catch (const E2eKeystoreReadException &e) {
        qWarning().noquote() << kLogTag << (QStringLiteral("write pickle FAILED: read-back: ") + e.cause());
        co_return false;
    }
    if (stored != value) {
        qWarning().noquote() << kLogTag << "write pickle FAILED: read-back differs";
        co_return false;
    }
    co_return true;
}

QCoro::Task<std::optional<QString>> E2eKeystore::backupKey(QString account) const
{
    return _readLenient(QString::fromLatin1(kBackupKeyKind), std::move(account));
}

QCoro::Task<> E2eKeystore::setBackupKey(QString account, QString value) const
{
    co_await _write(QString::fromLatin1(kBackupKeyKind), std::move(account), std::move(value));
}

QCoro::Task<std::optional<QString>> E2eKeystore::msk(QString account) const
{
    return _readLenient(QString::fromLatin1(kMasterSigningKeyKind), std::move(account));
}

QCoro::Task<> E2eKeystore::setMsk(QString account, QString value) const
{
    co_await _write(QString::fromLatin1(kMasterSigningKeyKind), std::move(account), std::move(value));
}

QCoro::Task<std::optional<QString>> E2eKeystore::recoveryPhrase(QString account) const
{
    return _readLenient(QString::fromLatin1(kRecoveryPhraseKind), std::move(account));
}

QCoro::Task<> E2eKeystore::setRecoveryPhrase(QString account, QString value) const
{
    co_await _write(QString::fromLatin1(kRecoveryPhraseKind), std::move(account), std::move(value));
}

// Deletes run one after another, so three unanswered ones take three time-outs, 15 s with 5000 ms
// each. The loop reads `_profile` and `_timeout` after each wait, so the keystore must outlive the
// task.
QCoro::Task<> E2eKeystore::clearLinkedCache(QString account) const
{
    const auto store = _store;
    const SecureStoreStatus timedOut{timeoutText(_timeout), true};
    for (const char *kind : kLinkedKinds) {
        // A failed or unanswered delete is skipped; the next one still runs.
        QCoro::Task<SecureStoreStatus> remove =
            store->remove(profileItemName(QString::fromLatin1(kind), account), _timeout);
        co_await bounded(std::move(remove), _timeout, timedOut);
    }
}

// Uses `itemName` directly and so skips the profile that `_readStrict` would add. Without a
// profile there is no separate shared set to look at.
QCoro::Task<std::optional<QString>> E2eKeystore::sharedPickleKey(QString account) const
{
    if (_profile.isEmpty())
        co_return std::nullopt;
    const QString kind = QString::fromLatin1(kPickleKind);
    try {
        co_return co_await _readItem(kind, itemName(kind, account));
    } catch (const E2eKeystoreReadException &) {
        co_return std::nullopt;
    }
}

// The pickle key goes first and decides the result: if it is missing or not confirmed, nothing
// else is copied. The other three are copied as far as they can be, so true vouches for the pickle
// key alone.
QCoro::Task<bool> E2eKeystore::adoptSharedItems(QString account) const
{
    if (_profile.isEmpty())
        co_return false;
    const std::optional<QString> pickle = co_await sharedPickleKey(account);
    if (!pickle || !co_await setPickleKey(account, *pickle))
        co_return false;
    for (const char *kind : {kBackupKeyKind, kMasterSigningKeyKind, kRecoveryPhraseKind}) {
        const QString name = QString::fromLatin1(kind);
        std::optional<QString> value;
        try {
            value = co_await _readItem(name, itemName(name, account));
        } catch (const E2eKeystoreReadException &) {
        }
        // An absent or unreadable shared item leaves this profile's own item as it was.
        if (value)
            co_await _write(name, account, *value);
    }
    qInfo().noquote() << kLogTag << "took over the shared encryption items for this profile";
    co_return true;
}

} // namespace ostrel
