// The names of the numbered and the second smiley sets and the token pattern that names them in text.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

// ":" name ":" where the name is lower-case ASCII letters, digits and "-"; case-sensitive.
[[nodiscard]] const QRegularExpression &kSmileyTokenRegex();

struct SmileyEntry {
    int id = 0;
    QString name;
};

inline constexpr int kSmileyEntryCount = 49;

// The numbered set, ids 0 to 48 in order.
[[nodiscard]] const SmileyEntry &smileyEntry(int id);
// The first entry of the numbered set with exactly this name.
[[nodiscard]] std::optional<SmileyEntry> smileyByName(const QString &name);
// The 200 names of the second set in table order.
[[nodiscard]] const QStringList &zolSmileyNames();
// One of the 200 names of the second set, compared exactly.
[[nodiscard]] bool isZolSmiley(const QString &name);

} // namespace ostrel
