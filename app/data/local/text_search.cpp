/*
 * Matches text without regard to letter case, both inside SQLite statements and in plain C++, and
 * cuts texts into one- and two-character keys. Text first becomes a string of case-folded code
 * points; the SQL function and FoldedNeedle then search it through the same Needle, so both agree
 * on what matches. The key functions fold by the same rules and pack the code points into 64-bit
 * numbers, which shortGramText turns back into UTF-8. registerTextSearch has to run on a
 * connection before its statements can call ostrel_contains.
 */
#include "data/local/text_search.h"

#include <QChar>
#include <QString>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace ostrel {

namespace {

// Maps one code point to exactly one, so folding never changes the number of code points. ASCII
// takes the short path: 'A' (65) gives 'a' (97).
char32_t fold(char32_t c)
{
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return QChar::toCaseFolded(c);
}

// Decodes UTF-8 and case-folds each code point; malformed bytes become U+FFFD.
void foldUtf8(const unsigned char *s, int n, std::u32string &out)
{
    out.clear();
    out.reserve(size_t(n));
    int i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(fold(b));
            ++i;
            continue;
        }
        // The lead byte gives the length and the top bits, each following byte six more: D0 96
        // starts as 0x10, becomes 0x10 << 6 | 0x16 = 0x416 and folds to 0x436. A stray
        // continuation byte leaves len at 0.
        int len = 0;
        char32_t cp = 0;
        if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        }
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Skips just one byte, so decoding resumes at the next one: a text cut off after E2 82
        // gives two U+FFFD.
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(fold(cp));
        i += len;
    }
}

// The searcher holds iterators into `folded`, so `folded` must stay declared before it and a
// Needle must stay where it was built; a copy could leave the searcher pointing into the other
// object's string.
struct Needle {
    std::u32string folded;
    std::boyer_moore_horspool_searcher<std::u32string::const_iterator> searcher;

    explicit Needle(std::u32string text)
        : folded(std::move(text)), searcher(folded.cbegin(), folded.cend())
    {
    }
    bool foundIn(const unsigned char *text, int size) const
    {
        if (folded.empty())
            return true;
        thread_local std::u32string haystack;
        foldUtf8(text, size, haystack);
        return std::search(haystack.cbegin(), haystack.cend(), searcher) != haystack.cend();
    }
};

void deleteNeedle(void *p)
{
    delete static_cast<Needle *>(p);
}

// SQLite enforces the two arguments from the registration, so the count is ignored. NULL on either
// side gives 0, not NULL, so NOT ostrel_contains(...) is true for such a row.
void containsFunction(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    // The needle is the same for every row of a statement: fold it once.
    auto *needle = static_cast<Needle *>(sqlite3_get_auxdata(ctx, 1));
    if (!needle) {
        std::u32string folded;
        foldUtf8(sqlite3_value_text(argv[1]), sqlite3_value_bytes(argv[1]), folded);
        sqlite3_set_auxdata(ctx, 1, new Needle(std::move(folded)), &deleteNeedle);
        // SQLite owns the needle once it is handed over and may delete it at once when short of
        // memory, so the pointer is read back instead of being kept from `new`.
        needle = static_cast<Needle *>(sqlite3_get_auxdata(ctx, 1));
        if (!needle) {
            sqlite3_result_error_nomem(ctx);
            return;
        }
    }
    sqlite3_result_int(ctx, needle->foundIn(sqlite3_value_text(argv[0]), sqlite3_value_bytes(argv[0])) ? 1 : 0);
}



} // namespace

struct FoldedNeedle::Impl : Needle {
    using Needle::Needle;
};

FoldedNeedle::FoldedNeedle(const QByteArray &needleUtf8)
{
    std::u32string folded;
    foldUtf8(reinterpret_cast<const unsigned char *>(needleUtf8.constData()), int(needleUtf8.size()), folded);
    _impl = new Impl(std::move(folded));
}

FoldedNeedle::~FoldedNeedle()
{
    delete _impl;
}

bool FoldedNeedle::foundIn(const char *utf8, int size) const
{
    return _impl->foundIn(reinterpret_cast<const unsigned char *>(utf8), size);
}

QByteArray foldedUtf8(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    std::u32string folded;
    foldUtf8(reinterpret_cast<const unsigned char *>(utf8.constData()), int(utf8.size()), folded);
    return QString::fromUcs4(folded.data(), qsizetype(folded.size())).toUtf8();
}

namespace {

// Folds a text into `out`, straight from UTF-16 when it holds no surrogate; otherwise through UTF-8 as the
// search texts are, so that both give the same code points.
void foldText(const QString &text, std::u32string &out)
{
    out.clear();
    out.reserve(size_t(text.size()));
    for (const QChar c : text) {
        if (c.isSurrogate()) {
            // foldUtf8 clears `out` first, so the characters pushed so far are dropped and the
            // whole text is folded again.
            const QByteArray utf8 = text.toUtf8();
            foldUtf8(reinterpret_cast<const unsigned char *>(utf8.constData()), int(utf8.size()), out);
            return;
        }
        out.push_back(fold(c.unicode()));
    }
}

void appendUtf8(QByteArray &out, char32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out.append(char(cp));
    } else if (cp < 0x800) {
        out.append(char(0xC0 | (cp >> 6)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.append(char(0xE0 | (cp >> 12)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else {
        out.append(char(0xF0 | (cp >> 18)));
        out.append(char(0x80 | ((cp >> 12) & 0x3F)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    }
}

} // namespace

// "Ab" gives the pieces "ab", "a", "b" in that order: kNoSecondChar is the largest low half, so a
// lone character sorts after its pairs. A text of n code points pushes 2n - 1 pieces, and repeats
// go only after the sort brings them together.
std::vector<quint64> shortGrams(std::initializer_list<const QString *> texts)
{
    thread_local std::u32string folded;
    std::vector<quint64> pieces;
    for (const QString *text : texts) {
        if (!text || text->isEmpty())
            continue;
        foldText(*text, folded);
        pieces.reserve(pieces.size() + folded.size() * 2);
        for (size_t i = 0; i < folded.size(); ++i) {
            pieces.push_back(quint64(folded[i]) << 32 | kNoSecondChar);
            if (i + 1 < folded.size())
                pieces.push_back(quint64(folded[i]) << 32 | folded[i + 1]);
        }
    }
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    return pieces;
}

// Filters before sorting, so the sort handles only the new pieces; one that occurs twice in the
// texts is still pushed twice and reduced by unique.
std::vector<quint64> shortGramsNotIn(std::initializer_list<const QString *> texts,
                                     const std::unordered_set<quint64> &known)
{
    thread_local std::u32string folded;
    std::vector<quint64> pieces;
    const auto add = [&](quint64 piece) {
        if (!known.count(piece))
            pieces.push_back(piece);
    };
    for (const QString *text : texts) {
        if (!text || text->isEmpty())
            continue;
        foldText(*text, folded);
        for (size_t i = 0; i < folded.size(); ++i) {
            add(quint64(folded[i]) << 32 | kNoSecondChar);
            if (i + 1 < folded.size())
                add(quint64(folded[i]) << 32 | folded[i + 1]);
        }
    }
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    return pieces;
}

QByteArray shortGramText(quint64 piece)
{
    QByteArray out;
    out.reserve(8);
    appendUtf8(out, char32_t(piece >> 32));
    if (quint32(piece) != kNoSecondChar)
        appendUtf8(out, char32_t(quint32(piece)));
    return out;
}

void registerTextSearch(SqliteDb &db)
{
    // DETERMINISTIC holds as long as the result depends on the two arguments alone; the cached
    // needle is derived from the second and does not change that.
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    if (sqlite3_create_function_v2(db.handle(), "ostrel_contains", 2, kFlags, nullptr, &containsFunction, nullptr,
                                   nullptr, nullptr)
        != SQLITE_OK)
        db.fail("register search");
}

} // namespace ostrel
