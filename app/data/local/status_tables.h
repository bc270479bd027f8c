/*
 * Declares the status rows and the lookups that turn ids, show values and captions into them. The
 * by-id and by-text lookups return an empty optional when nothing matches, while
 * resolveStandardStatus() and the standard icon functions always settle on some result. Rows found
 * by a lookup are returned as copies, whereas the table functions return references to the shared
 * constant tables.
 */
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace ostrel {

struct StandardStatus {
    QString id;
    QString caption;
    // A bare file name; assetPath() puts the folder in front, so a path stored here would be
    // doubled.
    QString iconFile;
    // "online" means no <show/> element.
    QString xmppShow;

    [[nodiscard]] QString assetPath() const { return QStringLiteral("assets/statuses/standard/") + iconFile; }
    friend bool operator==(const StandardStatus &, const StandardStatus &) = default;
};

struct XStatusAsset {
    QString id;
    QString iconFile;
    QString caption;

    [[nodiscard]] QString assetPath() const { return QStringLiteral("assets/statuses/xstatuses/") + iconFile; }
    friend bool operator==(const XStatusAsset &, const XStatusAsset &) = default;
};

// Offline is not a row of standardStatuses(), so its icon cannot be reached through a lookup by
// id.
inline const QString kStatusOfflineAsset = QStringLiteral("assets/statuses/standard/status_offline.png");
inline const QString kXStatusUnsetAsset = QStringLiteral("assets/statuses/xstatuses/xstatus_unset.png");

[[nodiscard]] const std::vector<StandardStatus> &standardStatuses();
[[nodiscard]] const std::vector<XStatusAsset> &xStatusAssets();

[[nodiscard]] std::optional<StandardStatus> standardStatusById(const std::optional<QString> &value);
// Asset path of the standard icon for an id or show value; the online icon when unknown.
[[nodiscard]] QString standardIconById(const QString &value);
[[nodiscard]] QString standardStatusIcon(const QString &value);
[[nodiscard]] StandardStatus resolveStandardStatus(const std::optional<QString> &show,
                                                   const std::optional<QString> &caption);
// Takes raw text and normalizes it itself, so " BUSY " gives "occupied".
[[nodiscard]] std::optional<QString> _stdIdForCaption(const QString &text);

[[nodiscard]] std::optional<XStatusAsset> xStatusAssetById(const std::optional<QString> &id);
[[nodiscard]] std::optional<XStatusAsset> xStatusAssetByText(const std::optional<QString> &text);
[[nodiscard]] std::optional<XStatusAsset> resolveXStatusAsset(const std::optional<QString> &caption,
                                                              const std::optional<QString> &id);
// True when the caption is one of the listed texts for that very id, in any of its languages,
// ignoring case and outer spaces.
[[nodiscard]] bool xStatusCaptionIsStock(const QString &caption, const std::optional<QString> &id);
[[nodiscard]] QString xStatusHoverText(const std::optional<QString> &stockLabel, bool birthday,
                                       const QString &birthdayLabel, const std::optional<QString> &title,
                                       const std::optional<QString> &description, const QString &fallbackLabel);

} // namespace ostrel
