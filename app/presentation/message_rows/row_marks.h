// Where a message stands: the time with the delivery mark of the header line, the line that stands in for
// content that is not decrypted, and the lock marks under encrypted incoming content.
#pragma once

#include "data/local/chat_message.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"

#include <QRectF>
#include <QTextLayout>

#include <functional>
#include <memory>
#include <vector>

class QVariantAnimation;

namespace ostrel {

class AppLocalizations;

enum class DeliveryMark { none, waitingClock, retry, check, doubleCheck };

// The mark after the time: none for incoming messages; the clock while sending to a peer without a device and
// while the message's attachment is still being uploaded (it is not sent before the upload completes), retry
// for a failure, one check while sending or sent, two when displayed.
[[nodiscard]] DeliveryMark deliveryMarkFor(bool outgoing, qint64 deliveryStatus, bool peerHasNoDevice,
                                           bool uploading = false);
// "Uploading…" in the active language: the clock's label while an attachment uploads.
[[nodiscard]] QString uploadingClockLabel(const AppLocalizations &texts);
// "HH:mm" of the local time.
[[nodiscard]] QString rowTimeText(qint64 timestampMs);
[[nodiscard]] QString waitingClockLabel(const AppLocalizations &texts, const QString &chatDisplayName);

// The small line icons of the marks, drawn on a 24-unit grid into a square. Known: "check", "check-double",
// "send", "hourglass", "shield-alert", "clock", "reply", "forward", "bell-ring", "bookmark", "hash".
void paintRowGlyph(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal stroke);

// A clock face with one hand at value (0 up, clockwise, one turn per 1).
void paintWaitingClock(QPainter &painter, const QRectF &square, const QColor &color, qreal value);

// The time and delivery mark at the end of the header line.
class VomoHeadTimeMeta : public VomoRowBlock {
public:
    static constexpr int kClockPeriodMs = 1600;

    struct Options {
        qint64 timestamp = 0;
        bool outgoing = false;
        qint64 deliveryStatus = 0;
        bool peerHasNoDevice = false;
        // The attachment is still on its way to the server (a local address at status 0).
        bool uploading = false;
        QString chatDisplayName;
        std::function<void()> onRetry;
        bool animationsDisabled = false;
        VomoColorsPtr colors = VomoColors::light();
    };

    VomoHeadTimeMeta(Options options, const AppLocalizations &texts);
    ~VomoHeadTimeMeta() override;

    // Follows the message: a new status or device flag changes the mark.
    void update(qint64 deliveryStatus, bool peerHasNoDevice);
    void setAnimationsDisabled(bool disabled);
    void setColors(VomoColorsPtr colors);

    [[nodiscard]] DeliveryMark mark() const { return mark_; }
    [[nodiscard]] QString accessibilityLabel() const;
    // The clock's hand position in 0..1; 0 when stopped.
    [[nodiscard]] qreal clockValue() const;
    [[nodiscard]] bool clockRunning() const;
    [[nodiscard]] QRectF retryRect() const { return retryRect_; }
    [[nodiscard]] QRectF markRect() const { return markRect_; }

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return size_; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const override;
    // Over the waiting clock: why the message waits.
    [[nodiscard]] QString tooltipAt(const QPointF &pos) const override;
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;

private:
    void syncClock();

    Options options_;
    const AppLocalizations &texts_;
    DeliveryMark mark_ = DeliveryMark::none;
    std::unique_ptr<QVariantAnimation> clock_;
    QString time_;
    QSizeF size_;
    QRectF timeRect_;
    QRectF markRect_;
    QRectF retryRect_;
    bool retryPressed_ = false;
};

// The line shown instead of the content of a message that is not decrypted; empty for "ok".
class VomoDecryptPlaceholder : public VomoRowBlock {
public:
    VomoDecryptPlaceholder(const AppLocalizations &texts, const QString &decryptState,
                           VomoColorsPtr colors = VomoColors::light());

    [[nodiscard]] bool isShown() const { return !text_.isEmpty(); }
    [[nodiscard]] const QString &text() const { return text_; }
    // "hourglass", "shield-alert" or "clock".
    [[nodiscard]] const QString &icon() const { return icon_; }
    void setColors(VomoColorsPtr colors) { colors_ = std::move(colors); }

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return size_; }
    void paint(QPainter &painter, const QPointF &origin) const override;

private:
    QString text_;
    QString icon_;
    VomoColorsPtr colors_;
    std::unique_ptr<QTextLayout> layout_;
    qreal laidOutFor_ = -1;
    QSizeF size_;
};

// One or two lock emoji under the content, with the encryption tooltip on hover.
class VomoLockMarks : public VomoRowBlock {
public:
    VomoLockMarks(const AppLocalizations &texts, const ChatMessage &message, VomoColorsPtr colors = VomoColors::light());

    [[nodiscard]] int count() const { return count_; }
    [[nodiscard]] const QString &tooltip() const { return tooltip_; }
    void setColors(VomoColorsPtr colors) { colors_ = std::move(colors); }

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return size_; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] QString tooltipAt(const QPointF &pos) const override;

private:
    int count_ = 0;
    QString tooltip_;
    VomoColorsPtr colors_;
    QSizeF size_;
    QRectF locks_;
};

} // namespace ostrel
