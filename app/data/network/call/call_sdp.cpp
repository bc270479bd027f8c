/*
 * Text work on session descriptions, without state: it rewrites the Opus bit rate and the line
 * ends, and reads out fingerprints, section names and candidate types. Fingerprints from a
 * description and from a certificate come out in one form, lower-case hex without colons, so they
 * can be compared as strings.
 */
#include "data/network/call/call_sdp.h"

#include <QCryptographicHash>
#include <QStringList>

namespace ostrel {

namespace {

constexpr int kLowDataBitrate = 24000;

// The fmtp line of `payload` with its average bit rate capped: an existing cap at or below the low-data
// rate stays, a higher one is lowered, a missing one is added. So the rewrite can run any number of times.
QString cappedFmtp(const QString &line, qsizetype paramsAt)
{
    const QString head = line.left(paramsAt);
    QStringList params = line.mid(paramsAt).split(QLatin1Char(';'));
    bool found = false;
    // Parameters are edited in place, so their order and the untouched ones survive the join
    // below.
    for (QString &param : params) {
        const QString trimmed = param.trimmed();
        if (!trimmed.startsWith(QLatin1String("maxaveragebitrate="), Qt::CaseInsensitive))
            continue;
        bool ok = false;
        // 18 is the length of "maxaveragebitrate=". A value of 64000 is lowered to 24000, 16000
        // stays; zero, negative and unreadable values are replaced as well.
        const qint64 value = trimmed.mid(18).toLongLong(&ok);
        if (!ok || value > kLowDataBitrate || value <= 0)
            param = QStringLiteral("maxaveragebitrate=%1").arg(kLowDataBitrate);
        // Set for a kept value too, so that no second cap is appended.
        found = true;
    }
    if (found)
        return head + params.join(QLatin1Char(';'));
    const QString rest = line.mid(paramsAt);
    if (rest.trimmed().isEmpty())
        return head + QStringLiteral("maxaveragebitrate=%1").arg(kLowDataBitrate);
    // "a=fmtp:111 minptime=10" becomes "a=fmtp:111 minptime=10;maxaveragebitrate=24000".
    return line + QStringLiteral(";maxaveragebitrate=%1").arg(kLowDataBitrate);
}

} // namespace

QString lowDataSdp(const QString &sdp, bool lowData)
{
    if (!lowData || sdp.isEmpty())
        return sdp;
    const QString crlf = QStringLiteral("\r\n");
    QStringList lines = sdp.split(crlf);
    QString payload;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("a=rtpmap:")) && line.contains(QLatin1String("opus"), Qt::CaseInsensitive)) {
            // 9 is the length of "a=rtpmap:", so "a=rtpmap:111 opus/48000/2" gives "111". Only the
            // first Opus entry counts.
            const QString rest = line.mid(9);
            const auto blank = rest.indexOf(QLatin1Char(' '));
            payload = blank < 0 ? rest : rest.left(blank);
            break;
        }
    }
    if (payload.isEmpty())
        return sdp;
    // The payload type ends at the blank before the parameters (or the line's end): "a=fmtp:11" is not
    // a line of payload type 111.
    const QString fmtp = QStringLiteral("a=fmtp:") + payload;
    for (QString &line : lines) {
        if (!line.startsWith(fmtp))
            continue;
        // A line that ends right after the payload type has no parameters yet and gets the blank
        // along with the cap.
        if (line.size() == fmtp.size())
            line = fmtp + QLatin1Char(' ') + QStringLiteral("maxaveragebitrate=%1").arg(kLowDataBitrate);
        else if (line.at(fmtp.size()) == QLatin1Char(' '))
            line = cappedFmtp(line, fmtp.size() + 1);
    }
    return lines.join(crlf);
}

namespace {

struct SdpFingerprintLine {
    QString algorithm;
    QString value;
};

// Splits at LF and drops a trailing CR, so both kinds of line end are read. Lines without a blank
// or a value are passed over for the next one.
std::optional<SdpFingerprintLine> firstFingerprintLine(const QString &sdp)
{
    const auto lines = QStringView(sdp).split(u'\n');
    for (QStringView line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (!line.startsWith(u"a=fingerprint:"))
            continue;
        // 14 is the length of "a=fingerprint:". From "sha-256 AB:CD" the result is "sha-256" and
        // "abcd".
        const QStringView rest = line.mid(14);
        const auto blank = rest.indexOf(u' ');
        if (blank < 0)
            continue;
        QString value = rest.mid(blank + 1).toString();
        value.remove(QLatin1Char(':'));
        value = value.trimmed().toLower();
        if (!value.isEmpty())
            return SdpFingerprintLine{rest.left(blank).trimmed().toString().toLower(), value};
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> sdpFingerprint(const QString &sdp)
{
    const auto line = firstFingerprintLine(sdp);
    return line ? std::optional<QString>(line->value) : std::nullopt;
}

std::optional<QString> sdpFingerprintAlgorithm(const QString &sdp)
{
    const auto line = firstFingerprintLine(sdp);
    return line ? std::optional<QString>(line->algorithm) : std::nullopt;
}

std::optional<QString> certificateFingerprint(const QString &pem, const QString &algorithm)
{
    if (algorithm.compare(QLatin1String("sha-256"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const QString begin = QStringLiteral("-----BEGIN CERTIFICATE-----");
    const QString end = QStringLiteral("-----END CERTIFICATE-----");
    const auto from = pem.indexOf(begin);
    // The end mark is searched only behind the begin mark, so the length taken below cannot be
    // negative; a missing mark of either kind gives -1.
    const auto to = from < 0 ? -1 : pem.indexOf(end, from + begin.size());
    if (to < 0)
        return std::nullopt;
    QByteArray base64;
    // PEM breaks its Base64 into lines, and the strict decoding below would refuse the line
    // breaks.
    for (const QChar c : QStringView(pem).mid(from + begin.size(), to - from - begin.size())) {
        if (!c.isSpace())
            base64 += char(c.unicode());
    }
    const auto der = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!der || (*der).isEmpty())
        return std::nullopt;
    // The hash covers the decoded DER bytes, as a DTLS fingerprint does, and toHex gives lower
    // case without colons.
    return QString::fromLatin1(QCryptographicHash::hash(*der, QCryptographicHash::Sha256).toHex());
}

QString sdpWithCrlf(const QString &sdp)
{
    QString out;
    out.reserve(sdp.size() + sdp.size() / 16);
    for (qsizetype i = 0; i < sdp.size(); ++i) {
        const QChar c = sdp.at(i);
        // Looks back in the input, not the output: "a\nb" gains a CR, "a\r\nb" stays, and an LF at
        // the very start gets one too. Running it twice changes nothing more.
        if (c == QLatin1Char('\n') && (i == 0 || sdp.at(i - 1) != QLatin1Char('\r')))
            out += QLatin1Char('\r');
        out += c;
    }
    return out;
}

std::optional<QString> sdpMidOf(const QString &sdp, int mline)
{
    // Starts below zero so that the first "m=" line is section 0 and session-level lines before it
    // match no section.
    int index = -1;
    const auto lines = QStringView(sdp).split(u'\n');
    for (QStringView line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.startsWith(u"m="))
            ++index;
        else if (index == mline && line.startsWith(u"a=mid:"))
            return line.mid(6).toString();
    }
    return std::nullopt;
}

QString candidateType(const QString &candidateLine)
{
    const auto at = candidateLine.indexOf(QLatin1String(" typ "));
    if (at < 0)
        return QStringLiteral("?");
    // 5 is the length of " typ ". A line with "typ relay raddr" gives "relay"; a type at the
    // line's end is taken whole.
    const QString rest = candidateLine.mid(at + 5).trimmed();
    const auto blank = rest.indexOf(QLatin1Char(' '));
    const QString word = blank < 0 ? rest : rest.left(blank);
    return word.isEmpty() ? QStringLiteral("?") : word;
}

} // namespace ostrel
