// Pieces of a message row beside the body and the marks: the avatar, the dividers above a row, the header
// line, the nudge line, the reply quote, the forwarded panel, and the two highlights of a whole row.
#pragma once

#include "data/local/chat_message.h"
#include "presentation/message_rows/row_marks.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"

#include <QElapsedTimer>
#include <QRectF>

#include <functional>
#include <memory>
#include <vector>

class QVariantAnimation;

namespace ostrel {

class AppLocalizations;

// A rounded box with a 1 px border, drawn as two fills (strokes of large paths are slow on the raster engine).
void fillRoundedBox(QPainter &painter, const QRectF &rect, qreal radius, const QBrush &fill, const QColor &border);

// The round avatar: accent gradient for own messages, raised fill otherwise; a bookmark or hash glyph, else
// the initial.
void paintVomoMsgAvatar(QPainter &painter, const QRectF &circle, const QString &initial, bool outgoing,
                        const VomoColors &colors, bool bookmark = false, bool room = false);

// Dividers above a row.
constexpr qreal kDayDividerHeight = 40;
constexpr qreal kNewMessagesDividerHeight = 32;
// A dotted rule: 2 px dashes every 5 px from x = 0.
void paintDottedRule(QPainter &painter, const QPointF &from, qreal width, const QColor &color);
void paintDayDivider(QPainter &painter, const QRectF &rect, const QString &label, const VomoColors &colors);
void paintNewMessagesDivider(QPainter &painter, const QRectF &rect, const QString &label, const VomoColors &colors);
[[nodiscard]] QString newMessagesLabel(const AppLocalizations &texts);

// The nudge line's text: "You sent a nudge" or the sender's label with " nudged you", in the active language.
[[nodiscard]] QString nudgeLineText(const AppLocalizations &texts, bool outgoing, const QString &senderLabel);

// The sender's name, an 8 px gap, then the time and delivery mark.
class VomoRowHeader : public VomoRowBlock {
public:
    VomoRowHeader(QString name, QColor nameColor, std::unique_ptr<VomoHeadTimeMeta> meta, qreal bottomPadding);
    [[nodiscard]] VomoHeadTimeMeta *meta() const { return meta_.get(); }
    [[nodiscard]] const QString &name() const { return name_; }
    // Where the time and mark start, in header coordinates.
    [[nodiscard]] QPointF metaOrigin() const { return metaAt_; }
    void setNameColor(const QColor &color) { color_ = color; }

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return size_; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const override;
    [[nodiscard]] QString tooltipAt(const QPointF &pos) const override;
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;

private:
    QString name_;
    QString shown_;
    QColor color_;
    std::unique_ptr<VomoHeadTimeMeta> meta_;
    qreal bottomPadding_;
    QSizeF size_;
    QPointF metaAt_;
};

// The bell icon and the nudge text; incoming nudges sit in a small box.
class VomoNudgeLine : public VomoRowBlock {
public:
    VomoNudgeLine(QString text, bool outgoing, VomoColorsPtr colors, bool dark);
    [[nodiscard]] const QString &text() const { return text_; }
    [[nodiscard]] bool boxed() const { return !outgoing_; }
    void setColors(VomoColorsPtr colors, bool dark);
    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return size_; }
    void paint(QPainter &painter, const QPointF &origin) const override;

private:
    QString text_;
    bool outgoing_;
    VomoColorsPtr colors_;
    bool dark_;
    QSizeF size_;
    QString shown_;
};

// "(edited)" before the text of an edited message.
class VomoEditedMark : public VomoRowBlock {
public:
    explicit VomoEditedMark(VomoColorsPtr colors) : colors_(std::move(colors)) {}
    void setColors(VomoColorsPtr colors) { colors_ = std::move(colors); }
    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return size_; }
    void paint(QPainter &painter, const QPointF &origin) const override;

private:
    VomoColorsPtr colors_;
    QSizeF size_;
};

// The quote of the replied-to message. A press released within 500 ms and 8 px runs the action.
class VomoReplyQuote : public VomoRowBlock {
public:
    static constexpr qreal kMoveSlop = 8;
    static constexpr qint64 kTapMs = 500;

    VomoReplyQuote(QString label, QString body, VomoColorsPtr colors, std::function<void()> onTap);
    [[nodiscard]] const QString &label() const { return label_; }
    [[nodiscard]] const QString &body() const { return body_; }
    [[nodiscard]] bool hovered() const { return hovered_; }
    [[nodiscard]] bool pressed() const { return pressed_; }
    void setColors(VomoColorsPtr colors) { colors_ = std::move(colors); }

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return size_; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &) const override { return Qt::PointingHandCursor; }
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods) override;
    bool mouseMove(const QPointF &pos, Qt::MouseButtons buttons) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;
    void pointerLeft() override;

private:
    QString label_;
    QString body_;
    VomoColorsPtr colors_;
    std::function<void()> onTap_;
    QSizeF size_;
    QString labelShown_;
    QString bodyShown_;
    bool hovered_ = false;
    bool pressed_ = false;
    bool candidate_ = false;
    QPointF downAt_;
    QElapsedTimer downClock_;
};

// The frame of forwarded content: header, origin name, optional source chat, then the content blocks.
class VomoForwardPanel : public VomoRowBlock {
public:
    VomoForwardPanel(QString fromName, std::optional<QString> fromChat, VomoColorsPtr colors);
    // Content blocks, not owned, in order.
    void setContent(std::vector<VomoRowBlock *> blocks) { content_ = std::move(blocks); }
    [[nodiscard]] const std::optional<QString> &fromChat() const { return fromChat_; }
    void setColors(VomoColorsPtr colors) { colors_ = std::move(colors); }

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return size_; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const override;
    [[nodiscard]] QString tooltipAt(const QPointF &pos) const override;
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods) override;
    bool mouseMove(const QPointF &pos, Qt::MouseButtons buttons) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;
    bool mouseDoubleClick(const QPointF &pos, Qt::MouseButton button) override;
    bool keyPress(QKeyEvent *event) override;
    [[nodiscard]] std::vector<VomoBlockMenuItem> contextMenuAt(const QPointF &pos) override;
    void clearSelection() override;
    void pointerLeft() override;
    void placeInViewport(QWidget *host, const std::optional<QRectF> &rect) override;

    static constexpr qreal kBottomSpace = 8;

private:
    [[nodiscard]] int childAt(const QPointF &pos) const;

    QString fromName_;
    std::optional<QString> fromChat_;
    VomoColorsPtr colors_;
    std::vector<VomoRowBlock *> content_;
    std::vector<QPointF> at_;
    QSizeF size_;
    QString nameShown_;
    QString chatShown_;
    int grabbed_ = -1;
    int hovered_ = -1;
};

// A highlight behind a whole row that runs once: started the first time it is painted, it repaints its host
// through onRepaint on every tick.
class VomoRowHighlight {
public:
    virtual ~VomoRowHighlight();
    // Starts unless it already ran or runs; the value then goes 0 -> 1 over the duration.
    void start();
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] bool running() const;
    [[nodiscard]] qreal value() const;
    // The opacity of the accent behind the row at the current value.
    [[nodiscard]] qreal opacity() const { return opacityAt(value()); }
    [[nodiscard]] virtual qreal opacityAt(qreal value) const = 0;
    void paint(QPainter &painter, const QRectF &rect, const QColor &accent) const;
    // Finishes at once (animations disabled, or tests).
    void finish();

    std::function<void()> onRepaint;

protected:
    VomoRowHighlight(int durationMs, bool easeOut);

private:
    int durationMs_;
    bool easeOut_;
    bool started_ = false;
    std::unique_ptr<QVariantAnimation> animation_;
};

// Search spotlight: 2 s, linear; full strength (0.32) until 0.72, then a fade.
class VomoSearchSpotlight : public VomoRowHighlight {
public:
    static constexpr int kDurationMs = 2000;
    VomoSearchSpotlight() : VomoRowHighlight(kDurationMs, false) {}
    [[nodiscard]] qreal opacityAt(qreal value) const override;
};

// Edit flash: 420 ms, ease-out; a rise to 0.22 over the first quarter, then a fade.
class VomoEditFlash : public VomoRowHighlight {
public:
    static constexpr int kDurationMs = 420;
    VomoEditFlash() : VomoRowHighlight(kDurationMs, true) {}
    [[nodiscard]] qreal opacityAt(qreal value) const override;
};

} // namespace ostrel
