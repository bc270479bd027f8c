/*
 * Turns each bridge method into one call of a native C function, and its JSON reply into a Qt
 * value or an E2eException. Arguments are copied into native buffers, invokeNative makes the call,
 * and the reply is decoded, or just released where no result is wanted, through the release
 * function of the library that made it. Converters then check the shape of the envelope's data
 * before filling a result record. Each call asks E2eNativeLibrary::bind for the function table, so
 * the library is loaded on first use and its absence is raised then. Handles are plain numbers
 * here: the caller frees them, and calls are not serialised by this code.
 */
#include "crypto/e2e/e2e_native.h"

#include "crypto/e2e/e2e_exception.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

namespace ostrel {

namespace {

using Json = nlohmann::json;

// Never returns, so callers can go straight on to use a value after the check that would have
// ended here.
[[noreturn]] void malformed(const QString &detail)
{
    throw E2eException(QStringLiteral("E2E: malformed reply: ") + detail);
}

// A text argument: UTF-8 plus one zero byte in zeroed C-allocated memory, wiped and freed after the call.
class NativeText {
public:
    // The size counts the closing zero byte, which calloc has already written, so an empty text
    // still gives a valid one-byte C string.
    explicit NativeText(const QString &text)
    {
        QByteArray utf8 = text.toUtf8();
        _size = static_cast<std::size_t>(utf8.size()) + 1;
        _data = static_cast<char *>(std::calloc(_size, 1));
        if (_data)
            std::memcpy(_data, utf8.constData(), _size - 1);
        // Wiped before the allocation check, so that the temporary UTF-8 copy is cleared on the
        // throwing path too.
        OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
        if (!_data)
            throw E2eException(QStringLiteral("E2E: out of memory"));
    }
    // invokeNative moves temporaries into its tuple. Emptying the source leaves a single owner, so
    // the buffer is wiped and freed once.
    NativeText(NativeText &&other) noexcept : _data(std::exchange(other._data, nullptr)), _size(other._size) {}
    NativeText(const NativeText &) = delete;
    NativeText &operator=(const NativeText &) = delete;
    NativeText &operator=(NativeText &&) = delete;
    ~NativeText()
    {
        if (_data) {
            // OPENSSL_cleanse, unlike a memset just before free, is not dropped by the optimiser.
            OPENSSL_cleanse(_data, _size);
            std::free(_data);
        }
    }

    [[nodiscard]] const char *get() const { return _data; }

private:
    char *_data = nullptr;
    std::size_t _size = 0;
};

// Gives numbers the same get() as NativeText, so invokeNative can unpack texts and handles alike.
struct NativeNumber {
    quint64 value;
    [[nodiscard]] quint64 get() const { return value; }
};

NativeText toNative(const QString &text)
{
    return NativeText(text);
}

NativeNumber toNative(quint64 number)
{
    return {number};
}

// Reads the envelope {"ok", "data", "error"}; returns "data", empty when absent or null.
QString readEnvelope(const QByteArray &utf8)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError)
        malformed(error.errorString());
    if (!document.isObject())
        malformed(QStringLiteral("not a JSON object"));
    const QJsonObject envelope = document.object();

    const QJsonValue ok = envelope.value(QLatin1String("ok"));
    // Only a JSON true counts as success. A missing "ok", or a 1 in its place, takes the failure
    // branch and raises whatever "error" holds.
    if (!(ok.isBool() && ok.toBool())) {
        const QJsonValue text = envelope.value(QLatin1String("error"));
        if (text.isUndefined() || text.isNull())
            throw E2eException(QStringLiteral("E2E: unknown error"));
        if (!text.isString())
            malformed(QStringLiteral("\"error\" is not a string"));
        throw E2eException(text.toString());
    }
    const QJsonValue data = envelope.value(QLatin1String("data"));
    // The empty string returned here means different things further on: toKeyList reads it as no
    // keys, while the account, session and encryption converters fail to parse it and raise.
    if (data.isUndefined() || data.isNull())
        return {};
    if (!data.isString())
        malformed(QStringLiteral("\"data\" is not a string"));
    return data.toString();
}

// Takes over the reply: it is released exactly once, and before parsing, so an exception from
// readEnvelope cannot leak it.
QString decodeReply(char *reply, void (*release)(char *))
{
    if (!reply)
        throw E2eException(QStringLiteral("E2E: null reply"));
    // Malformed UTF-8 becomes replacement characters; the reply goes back to the library before parsing.
    QByteArray utf8 = QString::fromUtf8(reply, static_cast<qsizetype>(std::strlen(reply))).toUtf8();
    release(reply);
    QString data = readEnvelope(utf8);
    OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return data;
}

// A success reply whose data is printable ASCII without escapes, such as a pickle's base64, read without a
// JSON parser; any other reply goes through decodeReply.
QString decodeTextReply(char *reply, void (*release)(char *))
{
    if (!reply)
        throw E2eException(QStringLiteral("E2E: null reply"));
    constexpr std::string_view kHead = R"({"ok":true,"data":")";
    constexpr std::string_view kTail = R"("})";
    const std::string_view text(reply);
    // With {"ok":true,"data":"QUJD"} the head is 19 characters and the tail 2, so the 25
    // characters leave substr(19, 4), "QUJD". The size test comes first because head and tail
    // could share a quote: {"ok":true,"data":"} has 20 characters and matches both, and the length
    // 20 - 19 - 2 would wrap around.
    if (text.size() >= kHead.size() + kTail.size() && text.substr(0, kHead.size()) == kHead &&
        text.substr(text.size() - kTail.size()) == kTail) {
        const std::string_view data = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
        // A quote inside the span means further members follow or the data ends earlier, a
        // backslash means an escape to undo, and a byte from 0x80 up means UTF-8 that fromLatin1
        // would misread. Each of these sends the reply to the full parser.
        const bool plain = std::all_of(data.begin(), data.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
        });
        if (plain) {
            // The view points into the reply, so the text is copied out before the release.
            QString out = QString::fromLatin1(data.data(), static_cast<qsizetype>(data.size()));
            release(reply);
            return out;
        }
    }
    // The reply has not been released on this path; decodeReply does that.
    return decodeReply(reply, release);
}

// Structured results. Those naming a handle are read with nlohmann::json, which keeps the full
// unsigned 64-bit range; the frequent ones (encryption, key lists) with Qt's faster parser.
Json parseHandleData(const QString &data)
{
    QByteArray utf8 = data.toUtf8();
    Json parsed;
    try {
        parsed = Json::parse(utf8.constData(), utf8.constData() + utf8.size());
    } catch (const Json::exception &error) {
        // The UTF-8 copy is wiped on the failing path as well as after a successful parse, since
        // malformed throws.
        OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
        malformed(QStringLiteral("data: ") + QString::fromUtf8(error.what()));
    }
    OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
    if (!parsed.is_object())
        malformed(QStringLiteral("data is not a JSON object"));
    return parsed;
}

// The reference points into the object, which must outlive it; the readers below copy the value
// out before returning.
const Json &member(const Json &object, const char *name)
{
    const auto it = object.find(name);
    if (it == object.end())
        malformed(QStringLiteral("missing \"%1\"").arg(QLatin1String(name)));
    return *it;
}

QString textMember(const Json &object, const char *name)
{
    const Json &value = member(object, name);
    if (!value.is_string())
        malformed(QStringLiteral("\"%1\" is not a string").arg(QLatin1String(name)));
    return QString::fromStdString(value.get<std::string>());
}

quint64 handleMember(const Json &object)
{
    const Json &value = member(object, "handle");
    // A negative number, a fraction or a quoted number is refused. 18446744073709551615 comes
    // through exactly, whereas Qt's parser would have to store it as a double and lose its low
    // digits.
    if (!value.is_number_unsigned())
        malformed(QStringLiteral("\"handle\" is not an unsigned integer"));
    return value.get<quint64>();
}

// Gives an object or an array as one value and leaves it to the caller to insist on the kind it
// needs. Empty text is a parse error here.
QJsonValue parseQtData(const QString &data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        malformed(QStringLiteral("data: ") + error.errorString());
    return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
}

// Same contract as the nlohmann version above: a missing member and one of the wrong type raise
// different messages, and an empty string is accepted.
QString textMember(const QJsonObject &object, const char *name)
{
    const QJsonValue value = object.value(QLatin1String(name));
    if (value.isUndefined())
        malformed(QStringLiteral("missing \"%1\"").arg(QLatin1String(name)));
    if (!value.isString())
        malformed(QStringLiteral("\"%1\" is not a string").arg(QLatin1String(name)));
    return value.toString();
}

E2eAccountInfo toAccount(const QString &data)
{
    const Json object = parseHandleData(data);
    return {handleMember(object), textMember(object, "curve25519"), textMember(object, "ed25519")};
}

E2eSessionInfo toSession(const QString &data)
{
    const Json object = parseHandleData(data);
    return {handleMember(object), textMember(object, "session_id")};
}

E2eEncryptResult toEncryption(const QString &data)
{
    const QJsonValue parsed = parseQtData(data);
    if (!parsed.isObject())
        malformed(QStringLiteral("data is not a JSON object"));
    const QJsonObject object = parsed.toObject();
    const QJsonValue type = object.value(QLatin1String("type"));
    constexpr qint64 kNoType = -1;  // also what toInteger gives for a number with a fraction
    const qint64 typeNumber = type.toInteger(kNoType);
    // The range is checked in 64 bits before the cast to int: 0 and 1 pass, 1.5 has become -1 and
    // is refused, and 2147483648 is refused instead of wrapping. Other values within the range are
    // not rejected.
    if (!type.isDouble() || typeNumber < 0 || typeNumber > std::numeric_limits<int>::max())
        malformed(QStringLiteral("\"type\" is not a message type"));
    return {static_cast<int>(typeNumber), textMember(object, "message")};
}

QList<E2eKeyEntry> toKeyList(const QString &data)
{
    QList<E2eKeyEntry> keys;
    // Tested before parsing, because a reply without data means an empty list and the parser would
    // reject the empty text.
    if (data.isEmpty())
        return keys;
    const QJsonValue parsed = parseQtData(data);
    if (!parsed.isArray())
        malformed(QStringLiteral("key list is not a JSON array"));
    const QJsonArray array = parsed.toArray();
    keys.reserve(array.size());
    // One bad entry raises and discards the whole list, so callers never see a partial one. The
    // library's order is kept.
    for (const QJsonValue &entry : array) {
        if (!entry.isObject())
            malformed(QStringLiteral("key entry is not a JSON object"));
        const QJsonObject object = entry.toObject();
        keys.append({textMember(object, "id"), textMember(object, "key")});
    }
    return keys;
}

} // namespace

// Only stores the name; no file is touched until the first call needs the function table.
E2eNative::E2eNative(QString libraryFileName)
    : _library(std::make_unique<E2eNativeLibrary>(std::move(libraryFileName)))
{
}

E2eNative::~E2eNative() = default;

E2eNative &E2eNative::shared()
{
    // Built on the first use, once even when several threads arrive together, as the language
    // guarantees for a local static.
    static E2eNative bridge;
    return bridge;
}

namespace {

// Calls a library function with its arguments converted in order (braced initialisation); they are released
// when this returns, the reply is the caller's.
template<typename Fn, typename... Args>
char *invokeNative(const E2eNativeFunctions &functions, Fn E2eNativeFunctions::*function, const Args &...args)
{
    // The tuple owns the converted arguments until the native function has returned, so the
    // pointers passed to it stay valid during the call. Braces fix the conversion order from left
    // to right, and if a later conversion throws, the buffers made before it are still wiped and
    // freed.
    std::tuple<decltype(toNative(args))...> native{toNative(args)...};
    return std::apply([&](const auto &...arg) { return (functions.*function)(arg.get()...); }, native);
}

} // namespace

// The header only declares these templates, so they can be used only from this file. bind holds
// its lock just while handing out the table; the native call runs outside it.
template<typename Fn, typename... Args>
QString E2eNative::call(Fn E2eNativeFunctions::*function, const Args &...args)
{
    const E2eNativeFunctions &functions = _library->bind();
    return decodeReply(invokeNative(functions, function, args...), functions.free);
}

template<typename Fn, typename... Args>
QString E2eNative::callText(Fn E2eNativeFunctions::*function, const Args &...args)
{
    const E2eNativeFunctions &functions = _library->bind();
    return decodeTextReply(invokeNative(functions, function, args...), functions.free);
}

template<typename Fn, typename... Args>
void E2eNative::callUnread(Fn E2eNativeFunctions::*function, const Args &...args)
{
    const E2eNativeFunctions &functions = _library->bind();
    // The reply's content is ignored, so an error envelope is not raised, and a null reply is
    // accepted because there is nothing to release. Failures to bind the library or convert an
    // argument still raise.
    if (char *reply = invokeNative(functions, function, args...))
        functions.free(reply);
}

E2eAccountInfo E2eNative::accountNew()
{
    return toAccount(call(&E2eNativeFunctions::accountNew));
}

E2eAccountInfo E2eNative::accountFromPickle(const QString &pickleKey, const QString &pickle)
{
    return toAccount(call(&E2eNativeFunctions::accountFromPickle, pickleKey, pickle));
}

QString E2eNative::accountPickle(quint64 account, const QString &pickleKey)
{
    return callText(&E2eNativeFunctions::accountPickle, account, pickleKey);
}

QString E2eNative::accountSign(quint64 account, const QString &message)
{
    return call(&E2eNativeFunctions::accountSign, account, message);
}

QList<E2eKeyEntry> E2eNative::accountGenerateOneTimeKeys(quint64 account, quint64 count)
{
    return toKeyList(call(&E2eNativeFunctions::accountGenerateOneTimeKeys, account, count));
}

QList<E2eKeyEntry> E2eNative::accountOneTimeKeys(quint64 account)
{
    return toKeyList(call(&E2eNativeFunctions::accountOneTimeKeys, account));
}

void E2eNative::accountMarkKeysAsPublished(quint64 account)
{
    callUnread(&E2eNativeFunctions::accountMarkKeysAsPublished, account);
}

QList<E2eKeyEntry> E2eNative::accountGenerateFallbackKey(quint64 account)
{
    return toKeyList(call(&E2eNativeFunctions::accountGenerateFallbackKey, account));
}

E2eSessionInfo E2eNative::accountCreateOutboundSession(quint64 account, const QString &theirCurve25519,
                                                       const QString &theirOneTimeKey)
{
    return toSession(call(&E2eNativeFunctions::accountCreateOutboundSession, account, theirCurve25519, theirOneTimeKey));
}

// One reply carries both the new session and the text of the message that opened it, so that first
// message needs no sessionDecrypt call.
E2eInboundResult E2eNative::accountCreateInboundSession(quint64 account, const QString &theirCurve25519,
                                                        const QString &prekeyMessage)
{
    const Json object =
        parseHandleData(call(&E2eNativeFunctions::accountCreateInboundSession, account, theirCurve25519, prekeyMessage));
    return {handleMember(object), textMember(object, "session_id"), textMember(object, "plaintext")};
}

void E2eNative::accountFree(quint64 account)
{
    callUnread(&E2eNativeFunctions::accountFree, account);
}

E2eEncryptResult E2eNative::sessionEncrypt(quint64 session, const QString &plaintext)
{
    return toEncryption(call(&E2eNativeFunctions::sessionEncrypt, session, plaintext));
}

// The type should be the one sessionEncrypt returned with the message; it is passed on unchecked.
// An empty result is not a failure, as failures raise.
QString E2eNative::sessionDecrypt(quint64 session, quint64 messageType, const QString &message)
{
    return call(&E2eNativeFunctions::sessionDecrypt, session, messageType, message);
}

QString E2eNative::sessionPickle(quint64 session, const QString &pickleKey)
{
    return callText(&E2eNativeFunctions::sessionPickle, session, pickleKey);
}

E2eSessionInfo E2eNative::sessionFromPickle(const QString &pickleKey, const QString &pickle)
{
    return toSession(call(&E2eNativeFunctions::sessionFromPickle, pickleKey, pickle));
}

void E2eNative::sessionFree(quint64 session)
{
    callUnread(&E2eNativeFunctions::sessionFree, session);
}

// An error envelope raises instead of giving false, so callers must handle both outcomes. Absent
// data reads as an empty string and gives false.
bool E2eNative::verifySignature(const QString &ed25519, const QString &message, const QString &signature)
{
    return call(&E2eNativeFunctions::verifySignature, ed25519, message, signature).toLower() == QLatin1String("true");
}

} // namespace ostrel
