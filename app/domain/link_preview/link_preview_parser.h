// Reading a link preview out of a page: URL finding, Open Graph / Twitter-card / title tags, entities.
#pragma once

#include "data/local/link_preview_cache.h"

#include <QString>

#include <optional>
#include <stdexcept>

namespace ostrel {

// Bytes of a page that are decoded and searched for tags.
inline constexpr qsizetype kLinkPreviewPageLimit = 524288;

// The first "http://" or "https://" URL of a text, without trailing punctuation; none when there is none.
[[nodiscard]] std::optional<QString> firstUrlInText(const QString &text);
// The URL's host with one leading "www." removed; the URL itself when it cannot be parsed.
[[nodiscard]] QString hostFromUrl(const QString &url);

namespace linkpreview {

// Raised for page text that cannot be read (for example a numeric entity too large to parse).
class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Named, decimal and hexadecimal character references; unknown names stay as written.
[[nodiscard]] QString decodeEntities(const QString &text);
// The content of the first <meta> whose property or name is `key`, entity-decoded; none when absent.
[[nodiscard]] std::optional<QString> metaContent(const QString &html, const QString &key);
// The text of the first <title> element, trimmed and entity-decoded; none when absent.
[[nodiscard]] std::optional<QString> titleTag(const QString &html);
// `value` made absolute against the page URL; unchanged when already absolute or either cannot be parsed.
[[nodiscard]] QString resolveUrl(const QString &pageUrl, const QString &value);

// The preview that shows only the URL.
[[nodiscard]] LinkPreviewData fallbackPreview(const QString &url);
// The preview read from a page's text. `pageUrl` is where the page was read (relative images resolve
// against it); `url` is the address as found in the message.
[[nodiscard]] LinkPreviewData parseHtml(const QString &url, const QString &html, const QString &pageUrl);

} // namespace linkpreview
} // namespace ostrel
