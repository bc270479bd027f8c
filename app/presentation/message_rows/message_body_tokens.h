// Splitting a message text into plain runs, web-address links and inline smiley tokens, and the rule for
// which addresses may be opened.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

namespace ostrel {

class AttachmentDesktop;

// Which set an inline smiley comes from: the numbered set (by id), the second set or the pixel set (by name).
enum class BodySmileySet { numbered, zol, pixel };

struct BodySmiley {
    BodySmileySet set = BodySmileySet::numbered;
    int id = -1;   // numbered set only
    QString name;  // the entry's name

    bool operator==(const BodySmiley &) const = default;
};

struct BodyRun {
    enum class Kind { text, link, smiley };
    Kind kind = Kind::text;
    QString text; // as typed: the plain text, the address, or the whole token with its colons
    std::optional<BodySmiley> smiley;

    bool operator==(const BodyRun &) const = default;
};

// Whether a name belongs to the pixel smiley set; none when that set is not available.
using PixelSmileyLookup = std::function<bool(const QString &name)>;

// Address or smiley token, case-insensitive: group 1 the address, group 2 the token, group 3 its name.
[[nodiscard]] const QRegularExpression &messageBodyPattern();

// The runs of a text in order; neighbouring plain pieces are merged. A text without any match is one run.
[[nodiscard]] std::vector<BodyRun> tokenizeMessageBody(const QString &text, const PixelSmileyLookup &pixel = {});
// The smiley a token name stands for: a number 0..48, a numbered-set name, a second-set name, then a
// pixel-set name; none when no set knows it.
[[nodiscard]] std::optional<BodySmiley> resolveSmileyName(const QString &name, const PixelSmileyLookup &pixel = {});

// The trimmed text is exactly the given address.
[[nodiscard]] bool isLinkOnlyText(const QString &text, const QString &url);
// The text the body draws: empty for a text that is only its first address (the card stands for it).
[[nodiscard]] QString messageBodyTextPart(const QString &text);

// The address as a URL that may be handed to the desktop: a valid http or https URL (any letter case of the
// scheme); none for anything else.
[[nodiscard]] std::optional<QUrl> openableLinkUrl(const QString &address);
// Hands an openable address to the desktop; false when refused or when no handler took it.
bool openMessageLink(const QString &address, AttachmentDesktop &desktop);

} // namespace ostrel
