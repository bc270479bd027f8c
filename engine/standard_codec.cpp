/*
 * Translates between QVariant trees and a compact tagged byte format, and builds method calls and
 * replies from such values. Writer and Reader mirror each other: a value is a tag byte followed by
 * its payload, and containers recurse with a growing depth. Both report failure by throwing
 * CodecError, which stays inside: guarded turns it into an error text, and encodeResult turns it
 * into an error reply. The decoders also insist that the whole message is consumed.
 */
#include "engine/standard_codec.h"

#include <QStringDecoder>
#include <QtEndian>

#include <cstring>

namespace ostrel::engine::StandardCodec {

namespace {

// These numbers are the bytes on the wire, so Writer and Reader must agree on them; changing one
// breaks the exchange with a peer built with the old value.
enum Tag : quint8 {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt64 = 4,
    kDouble = 6,
    kText = 7,
    kBytes = 8,
    kList = 12,
    kMap = 13,
};

enum Envelope : quint8 { kSuccessEnvelope = 0, kErrorEnvelope = 1 };

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 64;

struct CodecError {
    QString text;
};

class Writer {
public:
    QByteArray out;

    void size(quint64 n)
    {
        // Sizes below 254 take one byte; 254 and 255 announce a 16-bit or 32-bit size. For
        // example, 253 is the single byte 253, while 300 (0x012C) becomes 254, 0x2C, 0x01.
        if (n < 254) {
            out.append(char(n));
        } else if (n <= 0xffff) {
            out.append(char(254));
            raw<quint16>(quint16(n));
        } else {
            out.append(char(255));
            raw<quint32>(quint32(n));
        }
    }

    template<typename T>
    void raw(T v)
    {
        T le = qToLittleEndian(v);
        out.append(reinterpret_cast<const char *>(&le), sizeof le);
    }

    void text(const QString &s)
    {
        const QByteArray utf8 = s.toUtf8();
        // The length counts UTF-8 bytes, not characters: "é" is written with length 2.
        size(quint64(utf8.size()));
        out.append(utf8);
    }

    void value(const QVariant &v, int depth)
    {
        // The top value has depth 0, so a number inside 64 nested lists is at depth 64 and passes,
        // and one inside 65 is refused. Reader applies the same limit, so nesting accepted here is
        // accepted there.
        if (depth > kMaxDepth)
            throw CodecError{QStringLiteral("value nested too deeply")};
        if (!v.isValid() || v.typeId() == QMetaType::Nullptr) {
            out.append(char(kNull));
            return;
        }
        switch (v.typeId()) {
        case QMetaType::Bool:
            out.append(char(v.toBool() ? kTrue : kFalse));
            return;
        // Integer width and signedness are not kept: each of these types is widened to 64 bits and
        // decodes as qint64. An int 5 becomes tag 4, then 5 and seven zero bytes.
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
            out.append(char(kInt64));
            raw<qint64>(v.toLongLong());
            return;
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            // The format has only signed integers; without this check a value above the qint64
            // maximum would arrive as a negative number.
            if (v.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
                throw CodecError{QStringLiteral("unsigned value out of int64 range")};
            out.append(char(kInt64));
            raw<qint64>(qint64(v.toULongLong()));
            return;
        case QMetaType::Double:
        case QMetaType::Float: {
            out.append(char(kDouble));
            const double d = v.toDouble();
            quint64 bits;
            std::memcpy(&bits, &d, sizeof bits);
            raw<quint64>(bits);
            return;
        }
        // A null QString still has the string type, so it is written as empty text and not as
        // null.
        case QMetaType::QString:
            out.append(char(kText));
            text(v.toString());
            return;
        case QMetaType::QByteArray: {
            const QByteArray b = v.toByteArray();
            out.append(char(kBytes));
            size(quint64(b.size()));
            out.append(b);
            return;
        }
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            const QVariantList list = v.toList();
            out.append(char(kList));
            size(quint64(list.size()));
            for (const QVariant &item : list)
                value(item, depth + 1);
            return;
        }
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash: {
            // QVariantMap iterates in key order, so a hash gives the same bytes whatever its
            // internal order.
            const QVariantMap map = v.toMap();
            out.append(char(kMap));
            size(quint64(map.size()));
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                out.append(char(kText));
                text(it.key());
                value(it.value(), depth + 1);
            }
            return;
        }
        default:
            throw CodecError{QStringLiteral("cannot encode a value of type %1").arg(QString::fromLatin1(v.typeName()))};
        }
    }
};

class Reader {
public:
    explicit Reader(const QByteArray &bytes) : _data(bytes) {}

    bool atEnd() const { return _pos == _data.size(); }

    quint8 byte()
    {
        need(1);
        return quint8(_data[_pos++]);
    }

    template<typename T>
    T raw()
    {
        need(sizeof(T));
        T v;
        // Copied rather than cast, because the value can start at any offset and may not be
        // aligned for T.
        std::memcpy(&v, _data.constData() + _pos, sizeof v);
        _pos += qsizetype(sizeof v);
        return qFromLittleEndian(v);
    }

    quint64 size()
    {
        const quint8 b = byte();
        if (b < 254)
            return b;
        if (b == 254)
            return raw<quint16>();
        return raw<quint32>();
    }

    QByteArray bytes(quint64 n)
    {
        need(n);
        QByteArray b = _data.mid(_pos, qsizetype(n));
        _pos += qsizetype(n);
        return b;
    }

    QString text()
    {
        const QByteArray utf8 = bytes(size());
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The decoder returns a lazy result, and the conversion to QString does the work; hasError
        // tells nothing about this text until then.
        QString s = decoder.decode(utf8);
        if (decoder.hasError())
            throw CodecError{QStringLiteral("text is not valid UTF-8")};
        return s;
    }

    QVariant value(int depth)
    {
        if (depth > kMaxDepth)
            throw CodecError{QStringLiteral("value nested too deeply")};
        const quint8 tag = byte();
        switch (tag) {
        case kNull:
            return {};
        case kTrue:
            return true;
        case kFalse:
            return false;
        case kInt64:
            return QVariant::fromValue(raw<qint64>());
        case kDouble: {
            const quint64 bits = raw<quint64>();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        case kText:
            return text();
        case kBytes:
            return bytes(size());
        case kList: {
            const quint64 n = size();
            need(n); // every element takes at least one byte
            QVariantList list;
            // The check above bounds this allocation by the bytes left, so a short message
            // claiming four billion elements fails before memory is reserved.
            list.reserve(qsizetype(n));
            for (quint64 i = 0; i < n; ++i)
                list.append(value(depth + 1));
            return list;
        }
        case kMap: {
            const quint64 n = size();
            // An entry needs at least a key tag and a value tag, so a count of 5 with fewer than
            // 10 bytes left fails at once. The count has at most 32 bits, so doubling it cannot
            // overflow.
            need(n * 2);
            QVariantMap map;
            for (quint64 i = 0; i < n; ++i) {
                if (byte() != kText)
                    throw CodecError{QStringLiteral("map key is not text")};
                const QString key = text();
                // A repeated key replaces the earlier entry, so the last one wins.
                map.insert(key, value(depth + 1));
            }
            return map;
        }
        default:
            throw CodecError{QStringLiteral("unknown value tag %1").arg(tag)};
        }
    }

private:
    void need(quint64 n) const
    {
        // Compares with the bytes left instead of adding n to the position, so a huge n cannot
        // wrap around. The position never passes the end, which keeps the difference from going
        // negative.
        if (n > quint64(_data.size() - _pos))
            throw CodecError{QStringLiteral("message is truncated")};
    }

    // A reference, not a copy: the byte array must outlive the Reader.
    const QByteArray &_data;
    qsizetype _pos = 0;
};

// Runs body and turns a CodecError into the error text of an empty Decoded. Other exceptions, such
// as a failed allocation, pass through.
template<typename T, typename F>
Decoded<T> guarded(F &&body)
{
    try {
        return {body(), {}};
    } catch (const CodecError &e) {
        return {std::nullopt, e.text};
    }
}

} // namespace

Decoded<QByteArray> encode(const QVariant &value)
{
    return guarded<QByteArray>([&] {
        Writer w;
        w.value(value, 0);
        return w.out;
    });
}

Decoded<QVariant> decode(const QByteArray &bytes)
{
    return guarded<QVariant>([&] {
        Reader r(bytes);
        QVariant v = r.value(0);
        // Bytes left over mean the message is not the single value it claims to be, so it is
        // refused rather than partly accepted.
        if (!r.atEnd())
            throw CodecError{QStringLiteral("trailing bytes after value")};
        return v;
    });
}

Decoded<QByteArray> encodeMethodCall(const MethodCall &call)
{
    return guarded<QByteArray>([&] {
        Writer w;
        // Name and arguments follow each other with no count or separator. A call "ping" without
        // arguments is 7, 4, the four letters, then 0 for null.
        w.value(call.method, 0);
        w.value(call.arguments, 0);
        return w.out;
    });
}

Decoded<MethodCall> decodeMethodCall(const QByteArray &bytes)
{
    return guarded<MethodCall>([&] {
        Reader r(bytes);
        const QVariant method = r.value(0);
        if (method.typeId() != QMetaType::QString)
            throw CodecError{QStringLiteral("method name is not text")};
        MethodCall call{method.toString(), r.value(0)};
        if (!r.atEnd())
            throw CodecError{QStringLiteral("trailing bytes after method call")};
        return call;
    });
}

QByteArray encodeResult(const MethodResult &result)
{
    Writer w;
    try {
        switch (result.kind) {
        case MethodResult::Kind::NotImplemented:
            return {};
        case MethodResult::Kind::Success:
            // The envelope byte keeps a successful null apart from "not implemented": the first is
            // two zero bytes, the second is empty.
            w.out.append(char(kSuccessEnvelope));
            w.value(result.value, 0);
            return w.out;
        case MethodResult::Kind::Error:
            w.out.append(char(kErrorEnvelope));
            w.value(result.errorCode, 0);
            // A missing message is sent as null, since a null QString would otherwise arrive as
            // empty text; decodeResult turns the null back into a null string.
            w.value(result.errorMessage.isNull() ? QVariant() : QVariant(result.errorMessage), 0);
            w.value(result.errorDetails, 0);
            return w.out;
        }
    } catch (const CodecError &e) {
        // A handler answered with something the codec cannot carry: the caller gets an error, not silence.
        Writer err;
        // Starts from a fresh Writer because the first may already hold part of the failed answer.
        // Only text and null are written here, which the codec can carry.
        err.out.append(char(kErrorEnvelope));
        err.value(QStringLiteral("encoding-error"), 0);
        err.value(e.text, 0);
        err.value(QVariant(), 0);
        return err.out;
    }
    return {};
}

Decoded<MethodResult> decodeResult(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return {MethodResult::notImplemented(), {}};
    return guarded<MethodResult>([&] {
        Reader r(bytes);
        const quint8 envelope = r.byte();
        MethodResult result;
        if (envelope == kSuccessEnvelope) {
            result = MethodResult::success(r.value(0));
        } else if (envelope == kErrorEnvelope) {
            // The three parts must be read in the order encodeResult writes them. The code has to
            // be text, while the message may also be null.
            const QVariant code = r.value(0);
            const QVariant message = r.value(0);
            const QVariant details = r.value(0);
            if (code.typeId() != QMetaType::QString)
                throw CodecError{QStringLiteral("error code is not text")};
            if (message.isValid() && message.typeId() != QMetaType::QString)
                throw CodecError{QStringLiteral("error message is not text")};
            result = MethodResult::error(code.toString(), message.toString(), details);
        } else {
            throw CodecError{QStringLiteral("unknown reply envelope %1").arg(envelope)};
        }
        if (!r.atEnd())
            throw CodecError{QStringLiteral("trailing bytes after reply")};
        return result;
    });
}

} // namespace ostrel::engine::StandardCodec
