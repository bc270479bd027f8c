/*
 * Turns worker requests into calls on one shared E2eService and the outcomes into replies.
 * handle() takes a map request; _run() deals with init and dispose itself and finds other ops in a
 * table of lambdas, which read their values through the checks of Args. Errors travel as
 * exceptions until handle() makes them a failure reply. encryptToDevices and decryptInbound also
 * exist as typed methods that build no maps and throw to their caller when there is no service.
 * Init creates that service, so it has to come first, and encrypting or decrypting advances the
 * sessions held in it.
 */
#include "crypto/e2e/e2e_worker_handler.h"

#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_worker_protocol.h"

#include <QHash>
#include <QVariantList>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

namespace ostrel {

namespace {

using namespace e2e_worker_protocol;

// Used when a request leaves its key count out; the same number as
// E2eWorker::kPublishedOneTimeKeys. It is signed because a fallback goes through the same negative
// check as a value from the request.
constexpr qint64 kDefaultOneTimeKeys = 50;

// Always throws, and [[noreturn]] is what lets Args::number() end on a call to it without a
// return. A caller passes only the name and the complaint, giving texts such as: E2E: argument "x"
// is missing.
[[noreturn]] void badArgument(const QString &name, const char *problem)
{
    throw E2eException(QStringLiteral("E2E: argument \"") + name + QStringLiteral("\" ") + QLatin1String(problem));
}

// Reads the typed members of a request's "args"; values never appear in error texts.
class Args {
public:
    // Keeps a reference, not a copy, so the map must live as long as this object. Callers
    // therefore give a decoded map a name before they wrap it.
    explicit Args(const QVariantMap &args) : _args(args) {}

    [[nodiscard]] QString text(const QString &name) const
    {
        const QVariant value = _args.value(name);
        if (isAbsent(value))
            badArgument(name, "is missing");
        // Checked by exact type because QVariant::toString() would also convert numbers and other
        // types, and a wrongly typed value would pass as text.
        if (value.typeId() != QMetaType::QString)
            badArgument(name, "is not a text");
        return value.toString();
    }

    // The raw value, unchecked; a name that is not in the map gives an invalid QVariant, so
    // callers test the type themselves.
    [[nodiscard]] QVariant value(const QString &name) const { return _args.value(name); }

    // True only for a real Bool that is true. A missing flag reads as false, and so does a number
    // 1, without an error.
    [[nodiscard]] bool flag(const QString &name) const
    {
        const QVariant value = _args.value(name);
        return value.typeId() == QMetaType::Bool && value.toBool();
    }

    // Only an absent value gives none. A value of another type still throws through text(), so a
    // malformed key is not mistaken for a key that was left out.
    [[nodiscard]] std::optional<QString> optionalText(const QString &name) const
    {
        const QVariant value = _args.value(name);
        if (isAbsent(value))
            return std::nullopt;
        return text(name);
    }

    // An integer, or a real truncated towards zero.
    [[nodiscard]] qint64 number(const QString &name) const
    {
        const QVariant value = _args.value(name);
        if (isAbsent(value))
            badArgument(name, "is missing");
        // Unsigned 64-bit values come before the general integer case because toLongLong() would
        // wrap the upper half of their range: 9223372036854775808 would turn into a negative
        // number instead of being refused.
        if (value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::ULong) {
            if (value.toULongLong() > static_cast<quint64>(std::numeric_limits<qint64>::max()))
                badArgument(name, "is out of range");
            return value.toLongLong();
        }
        if (isInteger(value))
            return value.toLongLong();
        if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
            // 2.9 becomes 2 and -2.9 becomes -2. The range has to be checked before the cast,
            // since casting a double that does not fit qint64 is undefined behaviour; the finite
            // check also catches NaN, which both comparisons would let through. The lower bound is
            // exactly -2^63, a valid qint64, so only values below it are refused.
            const double truncated = std::trunc(value.toDouble());
            // 2^63 is the first double past the range.
            if (!std::isfinite(truncated) || truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0)
                badArgument(name, "is out of range");
            return static_cast<qint64>(truncated);
        }
        badArgument(name, "is not a number");
    }

    // The fallback stands in for an absent value only; a value that is present but no number, or
    // out of range, still throws.
    [[nodiscard]] qint64 number(const QString &name, qint64 fallback) const
    {
        return isAbsent(_args.value(name)) ? fallback : number(name);
    }

    // The sign is tested after truncation, so -0.5 counts as 0 while -1 is refused.
    [[nodiscard]] quint64 count(const QString &name) const { return nonNegative(name, number(name)); }

    [[nodiscard]] quint64 count(const QString &name, qint64 fallback) const
    {
        return nonNegative(name, number(name, fallback));
    }

    // The peer device a request names: "bareJid" and "deviceId", read in that order.
    [[nodiscard]] std::pair<QString, qint64> device() const
    {
        // Read into a local first, so a request that lacks both members is reported for its
        // bareJid.
        QString bareJid = text(kBareJid);
        return {std::move(bareJid), number(kDeviceId)};
    }

    // Milliseconds since the epoch; anything but an integer reads as none.
    [[nodiscard]] std::optional<E2eTime> time(const QString &name) const
    {
        const QVariant value = _args.value(name);
        if (!isInteger(value))
            return std::nullopt;
        // The integer is taken as it is, negative ones included; E2eTime is built straight from
        // the millisecond count.
        return E2eTime(std::chrono::milliseconds(value.toLongLong()));
    }

private:
    // Must run before the cast to quint64, which would turn -1 into 18446744073709551615.
    [[nodiscard]] static quint64 nonNegative(const QString &name, qint64 value)
    {
        if (value < 0)
            badArgument(name, "is negative");
        return static_cast<quint64>(value);
    }

    const QVariantMap &_args;
};

QVariantMap keysMap(const E2eIdentityKeys &keys)
{
    return {{kCurve25519, keys.curve25519}, {kEd25519, keys.ed25519}};
}

// Keeps the order of the keys; each entry becomes a map of its id and key, and no keys give an
// empty list rather than no value.
QVariantList keyList(const QList<E2eKeyEntry> &keys)
{
    QVariantList list;
    list.reserve(keys.size());
    for (const E2eKeyEntry &key : keys)
        list.append(QVariantMap{{kId, key.id}, {kKey, key.key}});
    return list;
}

// The three members that name a session in a reply. lookup() reads the same three names, so a
// caller can send them back to address that session.
QVariantMap sessionMap(const E2eSessionRef &session)
{
    return {{kSessionId, session.sessionId}, {kBareJid, session.bareJid}, {kDeviceId, session.deviceId}};
}

// The session's members and the plaintext side by side in one flat map, to which the
// decryptInbound op adds its pickles.
QVariantMap decryptedMap(const E2eDecrypted &decrypted)
{
    QVariantMap map = sessionMap(decrypted.session);
    map.insert(kPlaintext, decrypted.plaintext);
    return map;
}

// The device's held session with the given id.
E2eSessionRef lookup(const E2eService &service, const Args &args)
{
    const auto [bareJid, deviceId] = args.device();
    const QString sessionId = args.text(kSessionId);
    // Only the sessions of the named device are searched, so an id that belongs to another device
    // is unknown here. Ids are compared exactly, and a miss throws instead of falling back to
    // another session.
    for (const E2eSessionRef &session : service.sessionsFor(bareJid, deviceId)) {
        if (session.sessionId == sessionId)
            return session;
    }
    throw E2eException(QStringLiteral("unknown session ") + E2eService::deviceKey(bareJid, deviceId)
                       + QLatin1Char('/') + sessionId);
}

// The session travels with its result because the caller still needs it, for the id in the reply
// and to pickle it after the encryption.
struct DeviceEncrypted {
    E2eSessionRef session;
    E2eEncryptResult encrypted;
};

// `skipWithoutSession`: none for a device that has neither a session nor a key.
std::optional<DeviceEncrypted> encryptForDevice(E2eService &service, const QString &bareJid, qint64 deviceId,
                                                const QString &theirCurve25519, const std::optional<QString> &otk,
                                                const QString &plaintext, bool skipWithoutSession = false)
{
    // A held session wins over a given key: with both present the otk is left unused and no new
    // session is made. The key matters only when there is nothing to send with.
    std::optional<E2eSessionRef> session = service.pickSendSession(bareJid, deviceId);
    if (!session) {
        if (!otk && skipWithoutSession)
            return std::nullopt;
        if (!otk)
            throw E2eException(QStringLiteral("no session and no OTK for ")
                               + E2eService::deviceKey(bareJid, deviceId));
        // Both ways without a key have left by now, so the otk holds a value here.
        session = service.createOutboundSession(bareJid, deviceId, theirCurve25519, *otk);
    }
    // Encrypt first, then move the session into the result; the other way round encrypt would be
    // given a moved-from session.
    E2eEncryptResult encrypted = service.encrypt(*session, plaintext);
    return DeviceEncrypted{std::move(*session), std::move(encrypted)};
}

DeviceEncrypted encryptForDevice(E2eService &service, const Args &args, const QString &plaintext)
{
    const auto [bareJid, deviceId] = args.device();
    const QString theirCurve25519 = args.text(kTheirCurve25519);
    const std::optional<QString> otk = args.optionalText(kOtk);
    // The dereference relies on skipWithoutSession staying false: a device with neither session
    // nor key then throws, and none is never returned.
    return *encryptForDevice(service, bareJid, deviceId, theirCurve25519, otk, plaintext);
}

QVariant encryptToDevice(E2eService &service, const Args &args)
{
    // The plaintext is read before the device members, so it is the first to be reported missing.
    // The reply carries no pickle; a caller that stores the advanced session has to ask for it
    // with persistSession.
    const DeviceEncrypted out = encryptForDevice(service, args, args.text(kPlaintext));
    return QVariantMap{{kSessionId, out.session.sessionId}, {kType, out.encrypted.type},
                       {kMessage, out.encrypted.message}};
}

// Encrypts one plaintext for each listed device, in order, and pickles every advanced session; with
// `skipWithoutSession`, a device that has no session and no key is answered `needsKey`. Stops at the
// first device that fails: the results so far come back with that device's error, so the caller can still
// store the sessions that did advance.
QVariant encryptToDevices(E2eService &service, const Args &args)
{
    const QString plaintext = args.text(kPlaintext);
    const QVariant devices = args.value(kDevices);
    if (devices.typeId() != QMetaType::QVariantList)
        badArgument(kDevices, "is not a list");
    const QVariantList list = devices.toList();
    // Checked before any session advances.
    for (const QVariant &device : list) {
        if (device.typeId() != QMetaType::QVariantMap)
            badArgument(kDevices, "holds an entry that is not a map");
    }
    const bool skipWithoutSession = args.flag(kSkipWithoutSession);
    QVariantList results;
    QVariantMap reply;
    for (const QVariant &device : list) {
        const QVariantMap deviceArgs = device.toMap();
        try {
            // Handled ahead of encryptForDevice because that one insists on an identity key. A
            // target with no one-time key and no session can thus be answered needsKey without
            // naming one; if a session turns up, the target goes on to the normal path.
            if (skipWithoutSession && !Args(deviceArgs).optionalText(kOtk)) {
                const auto [bareJid, deviceId] = Args(deviceArgs).device();
                if (!service.pickSendSession(bareJid, deviceId)) {
                    results.append(QVariantMap{{kNeedsKey, true}});
                    continue;
                }
            }
            const DeviceEncrypted out = encryptForDevice(service, Args(deviceArgs), plaintext);
            // The braces evaluate in order, and the session was already advanced by the encryption
            // above, so the pickle holds the state after this message.
            results.append(QVariantMap{{kSessionId, out.session.sessionId},
                                       {kType, out.encrypted.type},
                                       {kMessage, out.encrypted.message},
                                       {kPickle, service.persistSession(out.session)}});
        } catch (const E2eException &e) {
            // Results are in device order with none left out, so their count is the index of the
            // failed device. With three devices and a failure at the second, the reply has one
            // result and the second's error, and the third is not tried.
            reply.insert(kError, e.message());
            break;
        } catch (const std::exception &e) {
            reply.insert(kError, QString::fromUtf8(e.what()));
            break;
        }
    }
    // Set on both paths: an empty device list gives an empty result list and no error.
    reply.insert(kResults, results);
    return reply;
}

// Puts sessions (and the account) back to their stored state: each listed session id is dropped and, when a
// pickle is given, restored from it.
QVariant reloadSessions(E2eService &service, const Args &args)
{
    const QVariant sessions = args.value(kSessions);
    if (sessions.typeId() != QMetaType::QVariantList)
        badArgument(kSessions, "is not a list");
    // All entries are checked for their shape before the account or a session is touched, so a
    // malformed list changes nothing.
    for (const QVariant &entry : sessions.toList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            badArgument(kSessions, "holds an entry that is not a map");
    }
    // Read and restored before the session loop, so an account pickle that is not a text throws
    // while all sessions are still in place.
    if (const std::optional<QString> account = args.optionalText(kAccount))
        service.restoreAccount(*account);
    for (const QVariant &entry : sessions.toList()) {
        const QVariantMap map = entry.toMap();
        const Args one(map);
        const auto [bareJid, deviceId] = one.device();
        // Forgetting comes before restoring, so the advanced state is gone when the stored one is
        // put in. An entry without a pickle stops here and its session stays dropped. Entries are
        // handled one at a time: a throw at the second leaves the first already put back.
        service.forgetSession(bareJid, deviceId, one.text(kSessionId));
        if (const std::optional<QString> pickle = one.optionalText(kPickle))
            (void)service.restoreSession(bareJid, deviceId, *pickle, one.time(kLastUsed), one.time(kLastDecryptedAt));
    }
    return {};
}

using Operation = std::function<QVariant(E2eService &, E2eNative &, const Args &)>;

// Built once, on first use, and only read afterwards. The lambdas capture nothing; service, bridge
// and arguments are passed in per call, so one table serves any handler, also after a new init.
const QHash<QString, Operation> &operations()
{
    static const QHash<QString, Operation> table{
        {QStringLiteral("createAccount"), [](E2eService &s, E2eNative &, const Args &) -> QVariant {
             return keysMap(s.createAccount());
         }},
        {QStringLiteral("restoreAccount"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             return keysMap(s.restoreAccount(a.text(kPickle)));
         }},
        {QStringLiteral("persistAccount"), [](E2eService &s, E2eNative &, const Args &) -> QVariant {
             return s.persistAccount();
         }},
        {QStringLiteral("publishKeys"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             // The one name kOneTimeKeys stands for a count in the request and for the list of
             // keys in the reply.
             const E2ePublishedKeys keys = s.publishKeys(a.count(kOneTimeKeys, kDefaultOneTimeKeys));
             const E2eBundle &b = keys.bundle;
             const QVariantMap bundle{{kCurve25519, b.curve25519},           {kEd25519, b.ed25519},
                                      {kFallbackKeyId, b.fallbackKeyId},     {kFallbackKey, b.fallbackKey},
                                      {kFallbackSignature, b.fallbackSignature}, {kSignature, b.signature}};
             return QVariantMap{{kBundle, bundle}, {kOneTimeKeys, keyList(keys.oneTimeKeys)}};
         }},
        {QStringLiteral("replenishOneTimeKeys"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             return keyList(s.replenishOneTimeKeys(a.count(kTarget, kDefaultOneTimeKeys)));
         }},
        {QStringLiteral("createOutboundSession"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             // Arguments are read one statement at a time because C++ does not fix the order in
             // which a call's arguments are evaluated. This way the first missing one, in the
             // order written, is the one reported.
             const auto [bareJid, deviceId] = a.device();
             const QString theirCurve25519 = a.text(kTheirCurve25519);
             const QString otk = a.text(kOtk);
             return sessionMap(s.createOutboundSession(bareJid, deviceId, theirCurve25519, otk));
         }},
        {QStringLiteral("createInboundSession"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             const auto [bareJid, deviceId] = a.device();
             const QString theirCurve25519 = a.text(kTheirCurve25519);
             const QString prekey = a.text(kPrekey);
             return decryptedMap(s.createInboundSession(bareJid, deviceId, theirCurve25519, prekey));
         }},
        {QStringLiteral("restoreSession"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             const auto [bareJid, deviceId] = a.device();
             const QString pickle = a.text(kPickle);
             // The two times can be read inside the call, as time() gives none instead of
             // throwing.
             return sessionMap(s.restoreSession(bareJid, deviceId, pickle, a.time(kLastUsed), a.time(kLastDecryptedAt)));
         }},
        {QStringLiteral("persistSession"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             return s.persistSession(lookup(s, a));
         }},
        {QStringLiteral("encrypt"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             // The session is looked up before the plaintext is read, so an unknown session is
             // reported first and nothing has advanced when either fails.
             const E2eSessionRef session = lookup(s, a);
             const E2eEncryptResult encrypted = s.encrypt(session, a.text(kPlaintext));
             return QVariantMap{{kType, encrypted.type}, {kMessage, encrypted.message}};
         }},
        {QStringLiteral("decrypt"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             const E2eSessionRef session = lookup(s, a);
             const quint64 type = a.count(kType);
             return s.decrypt(session, type, a.text(kMessage));
         }},
        {QStringLiteral("decryptInbound"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             const auto [bareJid, deviceId] = a.device();
             const QString theirCurve25519 = a.text(kTheirCurve25519);
             const quint64 type = a.count(kType);
             const QString message = a.text(kMessage);
             // Everything above has been read and checked by now, so a bad argument cannot fail
             // the request after the decrypt has advanced a session.
             const auto decrypted = s.decryptInbound(bareJid, deviceId, message, theirCurve25519, type);
             // No readable session is not a failure: the reply is ok with an invalid QVariant as
             // its data, which callers must tell apart from a map.
             if (!decrypted)
                 return {};
             // Both pickles below are taken after the decrypt; taken earlier they would hold the
             // state from before this message.
             QVariantMap map = decryptedMap(*decrypted);
             // The advanced session's pickle in the same reply saves the caller a second request.
             if (a.flag(kWithPickle))
                 map.insert(kPickle, s.persistSession(decrypted->session));
             // A pre-key message may have spent a one-time key: the account as it is right now.
             if (a.flag(kWithAccount) && type == quint64(E2eEncryptResult::kPreKeyMessage))
                 map.insert(kAccount, s.persistAccount());
             return map;
         }},
        {QStringLiteral("encryptToDevice"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             return encryptToDevice(s, a);
         }},
        {QStringLiteral("encryptToDevices"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             return encryptToDevices(s, a);
         }},
        {QStringLiteral("reloadSessions"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             return reloadSessions(s, a);
         }},
        {QStringLiteral("hasSendSession"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             const auto [bareJid, deviceId] = a.device();
             // Asks the same pickSendSession as encryptForDevice, so true means that encrypting
             // for this device now would need no one-time key.
             return s.pickSendSession(bareJid, deviceId).has_value();
         }},
        {QStringLiteral("identityKeys"), [](E2eService &s, E2eNative &, const Args &) -> QVariant {
             const auto keys = s.identityKeys();
             // The service reports a missing account as none; it becomes an error here so that a
             // successful reply always carries keys.
             if (!keys)
                 throw E2eException(QStringLiteral("E2E: no account"));
             return keysMap(*keys);
         }},
        {QStringLiteral("sign"), [](E2eService &s, E2eNative &, const Args &a) -> QVariant {
             return s.sign(a.text(kMessage));
         }},
        {QStringLiteral("verify"), [](E2eService &, E2eNative &native, const Args &a) -> QVariant {
             // The one operation that works on the bridge instead of the service. It still needs
             // an init, because _run() refuses every table operation without a service.
             const QString ed25519 = a.text(kEd25519);
             const QString message = a.text(kMessage);
             return native.verifySignature(ed25519, message, a.text(kSignature));
         }},
    };
    return table;
}

} // namespace

// No service exists yet; every operation fails as not initialised until init has run.
E2eWorkerHandler::E2eWorkerHandler(E2eNative &native) : _native(native) {}

void E2eWorkerHandler::dispose()
{
    // The service is moved out before it is disposed, so the handler already counts as
    // uninitialised if that throws. A repeated call finds nothing and does nothing.
    if (auto service = std::move(_service))
        service->dispose();
}

QVariant E2eWorkerHandler::_run(const QString &op, const QVariantMap &args)
{
    if (op == QLatin1String(kOpInit)) {
        // Read before the old service goes, so an init without a valid pickle key leaves the
        // current account and sessions running. A valid one replaces them: the old service is
        // disposed before the new one is made.
        const QString pickleKey = Args(args).text(kPickleKey);
        dispose();
        _service = std::make_unique<E2eService>(pickleKey, _native);
        return {};
    }
    if (op == QLatin1String(kOpDispose)) {
        // Unlike the dispose() method, which accepts having no service, the request fails when
        // there is nothing to dispose.
        if (!_service)
            throw E2eException(QString::fromLatin1(kNotInitialised));
        dispose();
        return {};
    }
    const auto operation = operations().constFind(op);
    // The name is checked before the service, so an unknown op is reported as such even before
    // init.
    if (operation == operations().constEnd())
        throw E2eException(QStringLiteral("unknown E2E op: ") + op);
    if (!_service)
        throw E2eException(QString::fromLatin1(kNotInitialised));
    return (*operation)(*_service, _native, Args(args));
}

E2eWorkerFanout E2eWorkerHandler::encryptToDevices(const QList<E2eWorkerTarget> &targets, const QString &plaintext,
                                                   bool skipWithoutSession,
                                                   const std::function<void(E2eWorkerFanout &)> &advanced)
{
    // Thrown rather than put in out.error, which is kept for the error of a single target.
    if (!_service)
        throw E2eException(QString::fromLatin1(kNotInitialised));
    E2eWorkerFanout out;
    out.encrypted.reserve(targets.size());
    for (const E2eWorkerTarget &target : targets) {
        try {
            // Makes the same choice as the map version, but the target's members are already
            // typed, so none of them has to be parsed and a needsKey answer comes straight from
            // the empty result.
            std::optional<DeviceEncrypted> one =
                encryptForDevice(*_service, target.bareJid, target.deviceId, target.theirCurve25519, target.otk,
                                 plaintext, skipWithoutSession);
            E2eWorkerEncrypted result;
            if (!one) {
                result.needsKey = true;
            } else {
                result.message = std::move(one->encrypted.message);
                result.sessionId = one->session.sessionId;
                result.type = one->encrypted.type;
                // Pickled after the encryption, from the session handed back with it, so the
                // pickle matches the message in the same result.
                result.pickle = _service->persistSession(one->session);
            }
            out.encrypted.append(std::move(result));
            // Called after the append, so the callback sees this target's result too, also when it
            // is only needsKey. It gets the list itself and may move pickles out, but must leave
            // the entries in place, since results are matched to targets by position. A target
            // that failed does not reach it.
            if (advanced)
                advanced(out);
        } catch (const E2eException &e) {
            out.error = e.message();
            break;
        } catch (const std::exception &e) {
            out.error = QString::fromUtf8(e.what());
            break;
        }
    }
    return out;
}

std::optional<E2eWorkerDecrypted> E2eWorkerHandler::decryptInbound(const QString &bareJid, qint64 deviceId,
                                                                   const QString &theirCurve25519, int type,
                                                                   const QString &message, bool withPickle,
                                                                   bool withAccount)
{
    if (!_service)
        throw E2eException(QString::fromLatin1(kNotInitialised));
    // Refused before the cast below, which would turn -1 into a huge unsigned type.
    if (type < 0)
        badArgument(kType, "is negative");
    const auto decrypted = _service->decryptInbound(bareJid, deviceId, message, theirCurve25519, quint64(type));
    if (!decrypted)
        return std::nullopt;
    // Both pickles start as none and are filled in only on request, after the decrypt, so that
    // they show the advanced state.
    E2eWorkerDecrypted out{decrypted->session.bareJid, decrypted->session.deviceId, decrypted->plaintext,
                           decrypted->session.sessionId, std::nullopt, std::nullopt};
    if (withPickle)
        out.pickle = _service->persistSession(decrypted->session);
    // The account is pickled for pre-key messages only, even when asked for; otherwise
    // accountPickle stays none, and the caller must not take that for an error.
    if (withAccount && type == E2eEncryptResult::kPreKeyMessage)
        out.accountPickle = _service->persistAccount();
    return out;
}

QVariantMap E2eWorkerHandler::handle(const QVariantMap &request)
{
    // Read outside the try because both replies need it: success and failure echo the id
    // unchanged, which is how the caller matches them to a request.
    const QVariant id = request.value(kReq);
    QString error;
    try {
        const QVariant args = request.value(kArgs);
        // Missing args become an empty map, so the operation itself names what it lacks. The
        // temporary map lives until the whole return expression is done, which covers the
        // reference Args holds during _run().
        return {{kReq, id}, {kOk, true}, {kData, _run(request.value(kOp).toString(), args.toMap())}};
    } catch (const E2eException &e) {
        error = e.message();
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("E2E: unknown error");
    }
    return {{kReq, id}, {kOk, false}, {kError, error}};
}

} // namespace ostrel
