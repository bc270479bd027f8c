#pragma once

#include "data/local/sqlite_db.h"

#include <QByteArray>
#include <QSet>

#include <initializer_list>
#include <unordered_set>
#include <vector>

namespace ostrel {

// Registers ostrel_contains(haystack, needle): 1 when the needle occurs in the haystack ignoring letter case
// across Unicode (Cyrillic included); "%" and "_" have no special meaning. NULL haystacks never match.
void registerTextSearch(SqliteDb &db);

// The same match outside SQL: the needle is folded once, then tried against UTF-8 texts.
class FoldedNeedle {
public:
    explicit FoldedNeedle(const QByteArray &needleUtf8);
    ~FoldedNeedle();
    FoldedNeedle(const FoldedNeedle &) = delete;
    FoldedNeedle &operator=(const FoldedNeedle &) = delete;
    [[nodiscard]] bool foundIn(const char *utf8, int size) const;

private:
    struct Impl;
    Impl *_impl;
};

// The case-folded text, as the match above compares it.
QByteArray foldedUtf8(const QString &text);

// The distinct case-folded one- and two-character pieces of the texts, the keys of the short-text index, in
// ascending order; a two-character piece never spans two texts. A piece is a number: its first code point in
// the high half, its second (or kNoSecondChar) in the low half.
inline constexpr quint32 kNoSecondChar = 0xFFFFFFFFu;
std::vector<quint64> shortGrams(std::initializer_list<const QString *> texts);
// The same pieces without those in `known`: a chat's new message adds few pieces to what it holds.
std::vector<quint64> shortGramsNotIn(std::initializer_list<const QString *> texts,
                                     const std::unordered_set<quint64> &known);
// A piece's text (UTF-8), as the index stores it and foldedUtf8 gives it for a search text.
QByteArray shortGramText(quint64 piece);

} // namespace ostrel
