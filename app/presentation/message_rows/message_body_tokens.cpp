/*
 * Cuts message text into runs and decides which addresses may be opened. Tokenizing takes two
 * passes: the shared pattern finds addresses and tokens, then each gap between its matches is
 * searched again with the smiley sets' own pattern. Both passes resolve names the same way, and a
 * token no set knows falls back into the surrounding text.
 */
#include "presentation/message_rows/message_body_tokens.h"

#include "data/services/attachment_opener.h"
#include "domain/link_preview/link_preview_parser.h"
#include "presentation/common/smiley_sets.h"

namespace ostrel {

const QRegularExpression &messageBodyPattern()
{
    static const QRegularExpression re(
        QStringLiteral(R"re((https?://[^\s<]+[^\s<.,;:!?)"'])|(:([a-z0-9-]+|\d+):))re"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

std::optional<BodySmiley> resolveSmileyName(const QString &name, const PixelSmileyLookup &pixel)
{
    // An empty name would otherwise pass the digit check below, as the loop would find nothing to
    // reject.
    if (name.isEmpty())
        return std::nullopt;
    bool digits = true;
    for (const QChar c : name)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (digits) {
        // Too long for 64 bits fails the conversion and simply names nothing here.
        bool ok = false;
        const qulonglong value = name.toULongLong(&ok);
        // The range is checked before narrowing to int; 4294967297 could otherwise wrap round to
        // entry 1. A number out of range goes on to the name lookups.
        if (ok && value < qulonglong(kSmileyEntryCount)) {
            const SmileyEntry &e = smileyEntry(int(value));
            return BodySmiley{BodySmileySet::numbered, e.id, e.name};
        }
    }
    if (const auto e = smileyByName(name))
        return BodySmiley{BodySmileySet::numbered, e->id, e->name};
    if (isZolSmiley(name))
        return BodySmiley{BodySmileySet::zol, -1, name};
    // The lookup is tested first because calling an empty std::function throws.
    if (pixel && pixel(name))
        return BodySmiley{BodySmileySet::pixel, -1, name};
    return std::nullopt;
}

namespace {

void appendText(std::vector<BodyRun> &runs, const QString &text)
{
    if (text.isEmpty())
        return;
    // Merging keeps an unknown token from splitting its sentence: if no set knows 99, "a :99: b"
    // stays one text run.
    if (!runs.empty() && runs.back().kind == BodyRun::Kind::text)
        runs.back().text += text;
    else
        runs.push_back(BodyRun{BodyRun::Kind::text, text, std::nullopt});
}

void appendToken(std::vector<BodyRun> &runs, const QString &token, const QString &name, const PixelSmileyLookup &pixel)
{
    if (auto s = resolveSmileyName(name, pixel))
        runs.push_back(BodyRun{BodyRun::Kind::smiley, token, std::move(s)});
    else
        appendText(runs, token);
}

// Plain text between matches may still hold tokens of the case-sensitive set pattern.
void appendPlain(std::vector<BodyRun> &runs, const QString &text, const PixelSmileyLookup &pixel)
{
    qsizetype last = 0;
    auto it = kSmileyTokenRegex().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        appendText(runs, text.mid(last, m.capturedStart() - last));
        appendToken(runs, m.captured(0), m.captured(1), pixel);
        last = m.capturedEnd();
    }
    appendText(runs, text.mid(last));
}

} // namespace

std::vector<BodyRun> tokenizeMessageBody(const QString &text, const PixelSmileyLookup &pixel)
{
    std::vector<BodyRun> runs;
    qsizetype last = 0;
    auto it = messageBodyPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        appendPlain(runs, text.mid(last, m.capturedStart() - last), pixel);
        // Group 1 has length 0 when the token branch matched, which tells the two apart.
        if (m.capturedLength(1) > 0)
            runs.push_back(BodyRun{BodyRun::Kind::link, m.captured(1), std::nullopt});
        else
            appendToken(runs, m.captured(2), m.captured(3), pixel);
        last = m.capturedEnd();
    }
    appendPlain(runs, text.mid(last), pixel);
    return runs;
}

bool isLinkOnlyText(const QString &text, const QString &url)
{
    // Only the text is trimmed. The empty check keeps a blank text from counting as a link.
    return !url.isEmpty() && text.trimmed() == url;
}

QString messageBodyTextPart(const QString &text)
{
    const std::optional<QString> url = firstUrlInText(text);
    return url && isLinkOnlyText(text, *url) ? QString() : text;
}

std::optional<QUrl> openableLinkUrl(const QString &address)
{
    // Strict mode rejects a malformed address instead of repairing it, so what opens is what was
    // typed.
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;
    return url;
}

bool openMessageLink(const QString &address, AttachmentDesktop &desktop)
{
    const std::optional<QUrl> url = openableLinkUrl(address);
    // An address that is refused never reaches the desktop.
    return url && desktop.openUrl(*url);
}

} // namespace ostrel
