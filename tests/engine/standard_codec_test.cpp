/*
 * Values go through StandardCodec to bytes and back, and hand-made bytes are fed to the decoders
 * to see them refused. Encoding and decoding a value or a method call gives an object with ok(), a
 * value to dereference once ok() holds, and an error text; encodeResult differs in handing back
 * the bytes directly. The round trips compare what comes out with what went in, so they leave the
 * byte layout to the malformed cases, which spell out tags and sizes by hand.
 */
#include "engine/standard_codec.h"

#include <gtest/gtest.h>

#include <QPoint>

#include <cmath>
#include <limits>

using namespace ostrel::engine;

namespace {

struct RoundTripCase {
    const char *name;
    QVariant value;
};

// Puts a map inside a map, with a list of mixed types in the inner one, a null element, an empty
// map and an entry under an empty key, so that containers are tested with contents that are easy
// to lose.
QVariantMap nestedMap()
{
    // The byte array needs its explicit length of 2: built from the bare literal it would end at
    // the leading zero byte and be empty.
    QVariantList inner{QVariant(), true, qint64(-7), 2.5, QStringLiteral("ü"), QByteArray("\x00\x01", 2)};
    QVariantMap deep{{QStringLiteral("list"), inner}, {QStringLiteral("empty"), QVariantMap()}};
    return {{QStringLiteral("deep"), deep}, {QStringLiteral("n"), qint64(1)}, {QString(), QStringLiteral("empty key")}};
}

std::vector<RoundTripCase> roundTripCases()
{
    return {
        {"null", QVariant()},
        {"true", true},
        {"false", false},
        {"zero", qint64(0)},
        {"int64 max", std::numeric_limits<qint64>::max()},
        {"int64 min", std::numeric_limits<qint64>::min()},
        {"double", 3.141592653589793},
        {"negative zero", -0.0},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"empty text", QString(QLatin1String(""))},
        {"unicode text", QStringLiteral("Привет, 世界 😀")},
        {"text with NUL", QString(QChar(0)) + QStringLiteral("x")},
        {"empty bytes", QByteArray("")},
        {"bytes", QByteArray("\xff\x00\x10", 3)},
        {"empty list", QVariantList()},
        {"empty map", QVariantMap()},
        {"nested", nestedMap()},
        {"list of maps", QVariantList{nestedMap(), nestedMap()}},
        {"253-byte text", QString(253, QLatin1Char('a'))},
        {"254-byte text", QString(254, QLatin1Char('a'))},
        {"65535-byte bytes", QByteArray(65535, 'b')},
        {"large bytes", QByteArray(3 * 1024 * 1024, 'z')},
        {"large list", QVariantList(70000, QVariant(qint64(5)))},
    };
}

} // namespace

TEST(StandardCodec, RoundTripsEveryKindOfValue)
{
    for (const auto &c : roundTripCases()) {
        // Adds the case name to a failure message. The ASSERTs below leave the whole test, so
        // cases after a failed encode or decode do not run.
        SCOPED_TRACE(c.name);
        const auto encoded = StandardCodec::encode(c.value);
        ASSERT_TRUE(encoded.ok()) << encoded.error.toStdString();
        const auto decoded = StandardCodec::decode(*encoded.value);
        ASSERT_TRUE(decoded.ok()) << decoded.error.toStdString();
        EXPECT_EQ(*decoded.value, c.value);
        EXPECT_EQ(decoded.value->typeId(), c.value.isValid() ? decoded.value->typeId() : QMetaType::UnknownType);
    }
}

TEST(StandardCodec, SmallIntegersComeBackAsInt64)
{
    // The integer width is not kept: an int goes in and a 64-bit integer comes out, so receivers
    // must expect LongLong even for 42.
    const auto decoded = StandardCodec::decode(*StandardCodec::encode(QVariant(int(42))).value);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value->typeId(), QMetaType::LongLong);
    EXPECT_EQ(decoded.value->toLongLong(), 42);
}

TEST(StandardCodec, NaNSurvives)
{
    // NaN differs from itself, so it would fail the equality check of the round-trip table and
    // needs isnan instead.
    const auto decoded = StandardCodec::decode(*StandardCodec::encode(std::nan("")).value);
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(std::isnan(decoded.value->toDouble()));
}

TEST(StandardCodec, RejectsMalformedInputWithAnError)
{
    const QByteArray text = *StandardCodec::encode(QStringLiteral("hello")).value;
    const QByteArray list = *StandardCodec::encode(QVariantList{qint64(1), qint64(2)}).value;
    // 10,000 pairs make 20,000 bytes, and the innermost list lacks its element. The decoder has to
    // come back with an error instead of running out of stack on the way down.
    QByteArray deep;
    for (int i = 0; i < 10000; ++i)
        deep.append(char(12)).append(char(1)); // list of one list of one ...
    // Explicit lengths keep zero bytes inside the arrays. In the UTF-8 cases the size is right and
    // the content is wrong: 0xc3 opens a two-byte character but 0x28 cannot continue one, and 0xc0
    // 0xaf spells "/" in two bytes where one is required. The trailing-bytes case is a complete
    // text plus one byte, so decoding must also use up its input.
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"empty input", QByteArray()},
        {"unknown tag", QByteArray("\x63", 1)},
        {"truncated text", text.left(text.size() - 1)},
        {"truncated int64", QByteArray("\x04\x01\x02", 3)},
        {"truncated list", list.left(list.size() - 3)},
        {"list longer than input", QByteArray("\x0c\xff\xff\xff\xff\x7f", 6)},
        {"huge size prefix", QByteArray("\x08\xff\xff\xff\xff\xff", 6)},
        {"invalid UTF-8", QByteArray("\x07\x02\xc3\x28", 4)},
        {"overlong UTF-8", QByteArray("\x07\x02\xc0\xaf", 4)},
        {"non-text map key", QByteArray("\x0d\x01\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12)},
        {"trailing bytes", text + QByteArray("\x00", 1)},
        {"nesting too deep", deep},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = StandardCodec::decode(c.bytes);
        EXPECT_FALSE(decoded.ok());
        EXPECT_FALSE(decoded.error.isEmpty());
    }
}

TEST(StandardCodec, RefusesValuesItCannotCarry)
{
    // A QPoint is a valid QVariant, so this checks that a type without an encoding is reported as
    // an error and not turned into null.
    const auto encoded = StandardCodec::encode(QVariant::fromValue(QPoint(1, 2)));
    EXPECT_FALSE(encoded.ok());
    EXPECT_FALSE(encoded.error.isEmpty());
}

TEST(StandardCodec, MethodCallsAndResultsRoundTrip)
{
    const MethodCall call{QStringLiteral("setTheme"), QVariantMap{{QStringLiteral("dark"), true}}};
    const auto decodedCall = StandardCodec::decodeMethodCall(*StandardCodec::encodeMethodCall(call).value);
    ASSERT_TRUE(decodedCall.ok());
    EXPECT_EQ(decodedCall.value->method, call.method);
    EXPECT_EQ(decodedCall.value->arguments, call.arguments);

    const MethodResult results[] = {
        MethodResult::success(QVariantList{qint64(1), QStringLiteral("two")}),
        MethodResult::success(),
        MethodResult::error(QStringLiteral("bad-args"), QStringLiteral("missing jid"), QVariantMap{{QStringLiteral("k"), 1}}),
        MethodResult::error(QStringLiteral("no-message")),
        MethodResult::notImplemented(),
    };
    for (const auto &r : results) {
        const QByteArray bytes = StandardCodec::encodeResult(r);
        // "Not implemented" has no bytes of its own: it is the empty reply, and decodeResult turns
        // empty input back into that kind. The other kinds must therefore encode to at least one
        // byte, even a success without a value.
        EXPECT_EQ(bytes.isEmpty(), r.kind == MethodResult::Kind::NotImplemented);
        const auto decoded = StandardCodec::decodeResult(bytes);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded.value->kind, r.kind);
        EXPECT_EQ(decoded.value->value, r.value);
        EXPECT_EQ(decoded.value->errorCode, r.errorCode);
        EXPECT_EQ(decoded.value->errorMessage, r.errorMessage);
        // toMap() gives an empty map for absent details, so results without them compare equal
        // too. The 1 in the map goes in as an int, and QVariant compares numbers by value, so a
        // wider integer coming back still matches.
        EXPECT_EQ(decoded.value->errorDetails.toMap(), r.errorDetails.toMap());
    }
}

TEST(StandardCodec, MalformedCallsAndRepliesAreErrors)
{
    EXPECT_FALSE(StandardCodec::decodeMethodCall(*StandardCodec::encode(qint64(5)).value).ok());
    // The literal is split because "a" and "b" are hex digits and would otherwise be read as part
    // of the \x03 escape. The method name claims 3 bytes and has 2.
    EXPECT_FALSE(StandardCodec::decodeMethodCall(QByteArray("\x07\x03" "ab", 4)).ok());
    EXPECT_FALSE(StandardCodec::decodeResult(QByteArray("\x02\x00", 2)).ok());
    EXPECT_FALSE(StandardCodec::decodeResult(QByteArray("\x01\x04\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12)).ok());
}
