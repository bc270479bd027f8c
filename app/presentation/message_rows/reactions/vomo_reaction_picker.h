// The reaction picker: a floating card of the 36 reaction emoji anchored to the button that opened it. A
// pick toggles the own reaction and closes the card; a press outside or Escape closes it.
#pragma once

#include <QPointer>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace ostrel {

class VomoReactionPickerOverlay;

inline constexpr qreal kPickerWidth = 232;
inline constexpr qreal kPickerHeight = 232;
inline constexpr qreal kPickerMargin = 8;
inline constexpr qreal kPickerGap = 8;
inline constexpr qreal kPickerCell = 34;
inline constexpr qreal kPickerCellGap = 2;

// The card's rectangle for an anchor rectangle in window coordinates and a window of size screen: centred
// over the anchor, above it when there is room, else below, always 8 px inside the window.
[[nodiscard]] QRectF vomoReactionPickerRect(const QRectF &anchor, const QSizeF &screen);

class VomoReactionPickerHandle {
public:
    explicit VomoReactionPickerHandle(VomoReactionPickerOverlay *overlay);
    // Removes the picker (as a press outside it does); any number of calls.
    void close();
    [[nodiscard]] bool isOpen() const;
    [[nodiscard]] VomoReactionPickerOverlay *overlay() const;

private:
    QPointer<VomoReactionPickerOverlay> _overlay;
};

// Opens the picker in the window of context, anchored to anchorGlobal (global coordinates). Returns none and
// shows nothing when the anchor has no size or context is not shown. onClosed runs exactly once, when the
// picker goes away for any reason; onPick gets the emoji and the global position of the press.
std::shared_ptr<VomoReactionPickerHandle>
showVomoReactionPicker(QWidget *context, const QStringList &ownReactions, std::function<void()> onClosed,
                       std::function<void(const QString &emoji, const QPointF &globalPos)> onPick,
                       const QRectF &anchorGlobal);
// Closes every picker open over the window of `context`.
void closeVomoReactionPickers(QWidget *context);

} // namespace ostrel
