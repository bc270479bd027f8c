// The appcast feed of releases (RSS 2.0 with the "sparkle" extension elements) and version ordering.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace ostrel {

inline constexpr auto kSparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";

struct AppcastItem {
    QString title;
    // The version compared with the running one ("sparkle:version"), and the one shown to people.
    QString version;
    QString displayVersion;
    QUrl packageUrl;
    qint64 length = 0;
    // Detached Ed25519 signature of the package, base64 ("sparkle:edSignature"); empty when unsigned.
    QString edSignature;
    QUrl releaseNotesUrl;

    friend bool operator==(const AppcastItem &, const AppcastItem &) = default;
};

// The items of a feed, or none when the text is not a well-formed RSS feed with a channel. Items without a
// version or an http(s) package address, and items for another operating system, are left out.
[[nodiscard]] std::optional<std::vector<AppcastItem>> parseAppcast(const QByteArray &xml);

// <0, 0, >0 as a is older than, the same as or newer than b. Runs of digits compare as numbers, runs of
// letters as text; a release is newer than its pre-releases ("1.0" > "1.0b2"), "1.10" > "1.9", "1.0" == "1.0.0".
[[nodiscard]] int compareVersions(const QString &a, const QString &b);

// The newest item that is newer than `currentVersion`, if any.
[[nodiscard]] std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem> &items,
                                                      const QString &currentVersion);

} // namespace ostrel

Q_DECLARE_METATYPE(ostrel::AppcastItem)
