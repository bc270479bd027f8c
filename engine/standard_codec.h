// The binary codec spoken on every channel between the host and the library.
// Values: null, bool, int64, double, UTF-8 text, bytes, list, map (text keys).
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace ostrel::engine {

struct MethodCall {
    QString method;
    QVariant arguments;
};

// The answer to a method call: a value, an error, or "not implemented".
struct MethodResult {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    QVariant value;
    QString errorCode;
    QString errorMessage;
    QVariant errorDetails;

    static MethodResult success(QVariant value = {}) { return {Kind::Success, std::move(value), {}, {}, {}}; }
    static MethodResult error(QString code, QString message = {}, QVariant details = {})
    {
        return {Kind::Error, {}, std::move(code), std::move(message), std::move(details)};
    }
    static MethodResult notImplemented() { return {}; }
    bool isSuccess() const { return kind == Kind::Success; }
};

// Decoding never throws: malformed input gives an error text instead of a value.
template<typename T>
struct Decoded {
    std::optional<T> value;
    QString error;
    bool ok() const { return value.has_value(); }
};

namespace StandardCodec {

// Encodes a value; values of other types (QDateTime, custom types...) are refused with an error text.
[[nodiscard]] Decoded<QByteArray> encode(const QVariant &value);
[[nodiscard]] Decoded<QVariant> decode(const QByteArray &bytes);

[[nodiscard]] Decoded<QByteArray> encodeMethodCall(const MethodCall &call);
[[nodiscard]] Decoded<MethodCall> decodeMethodCall(const QByteArray &bytes);

// An empty reply means "not implemented".
[[nodiscard]] QByteArray encodeResult(const MethodResult &result);
[[nodiscard]] Decoded<MethodResult> decodeResult(const QByteArray &bytes);

} // namespace StandardCodec
} // namespace ostrel::engine
