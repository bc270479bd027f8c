// One conversation of the roster tree: what it shows (a pure model of the session and the chat state) and
// how it is painted. Rows are painted by the tree's single view; there is no widget per row.
#pragma once

#include "data/local/chat_message.h"
#include "data/local/chat_session.h"
#include "data/local/status_tables.h"

#include <QColor>
#include <QList>
#include <QRectF>
#include <QString>

#include <optional>

class QPainter;

namespace ostrel {

class AppLocalizations;
struct VomoBoxDecoration;
struct VomoColors;

// The last message as the roster shows it: nudges spelled out, "You: " and the forward arrow.
[[nodiscard]] QString rosterLastPreview(const ChatSession &session, bool isRoom, const AppLocalizations &texts);
// The local time of day as "HH:mm" on a 24-hour clock; the date is never shown.
[[nodiscard]] QString vomoRosterTime(qint64 ms);

enum class ConvAvatarKind { own, room, person };

struct ConvRowModel {
    QString remoteJid;
    bool own = false;
    bool room = false;
    bool unread = false;
    qint64 unreadCount = 0;
    QString title;
    QString subtitle;
    bool typing = false;
    std::optional<QString> time;            // only when there is a last message
    ConvAvatarKind avatar = ConvAvatarKind::person;
    QString initial;                        // person avatars
    // Presence badge of a one-to-one conversation: the status icon asset and its hint text.
    std::optional<QString> presenceIcon;
    std::optional<QString> presenceId;      // standard id, "offline" when offline
    QString presenceHint;
    std::optional<XStatusAsset> xstatus;    // one-to-one only
    bool xstatusBirthday = false;
    QString xstatusHint;                    // hover text of the inline extended status
    QString xstatusCaption;                 // its caption, drawn after its icons
    QList<RosterReaction> reactions;        // parsed, in stored order
    bool hasMenu = false;                   // right click opens the action menu
};

[[nodiscard]] ConvRowModel convRowModel(const ChatSession &session, const std::optional<QString> &ownJid,
                                        const AppLocalizations &texts);

// Row geometry shared by the painter, the hit tests and the layout.
namespace ConvRowMetrics {
inline constexpr qreal kHeight = 48;
inline constexpr qreal kAvatar = 34;
inline constexpr qreal kSubtitleMaxWidth = 180;
inline constexpr int kMaxReactionChips = 3;
} // namespace ConvRowMetrics

struct ConvRowPaintState {
    bool selected = false;
    bool hovered = false;
    bool dark = false;
    qreal shakeOffset = 0;
    // The title's style between its resting (0) and lit or bold (1) forms while it tweens; below 0 the form
    // follows selected/hovered and the unread flag at once.
    qreal titleLit = -1;
    qreal titleBold = -1;
};

// Paints the row into rect (the row box, insets already applied).
void paintConvRow(QPainter &p, const QRectF &rect, const ConvRowModel &model, const ConvRowPaintState &state,
                  const VomoColors &colors);

// The selection or hover box of a roster row (none when neither); selected rows in dark mode carry an accent bar
// on their leading edge instead of an accent border.
void paintRosterRowSelection(QPainter &p, const QRectF &box, bool selected, bool hovered, bool dark,
                             const VomoColors &colors);

// Paints a decorated box from a cached image of it: `key` names the decoration (its colours and shape) and
// must change whenever the decoration does. For boxes repainted on every scroll frame.
void paintRosterBoxCached(QPainter &p, const QRectF &box, const VomoBoxDecoration &decoration, const QString &key);

// Where the hover texts of the row live (presence badge, extended status), relative to the row box.
[[nodiscard]] QRectF convRowPresenceRect(const QRectF &rect);
[[nodiscard]] QRectF convRowXStatusRect(const QRectF &rect, const ConvRowModel &model);

} // namespace ostrel
