// The rounded panel below the chat header: the message list with the composer strip at its foot, the
// watermark behind the list, and the panels that float over its top edge. The whole panel takes file drops
// and shakes on a nudge.
#pragma once

#include "presentation/chat_pane/vomo_chat_drop_zone.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QMimeData;
class QPainter;

namespace ostrel {

class VomoNudgeShake;
class VomoThemeLink;

// Lays the composer at the bottom at its preferred height and gives the list the rest; writes the composer
// height to the hand-off in scope on every layout.
class VomoComposerOverlay : public QWidget {
    Q_OBJECT
public:
    VomoComposerOverlay(QWidget *list, QWidget *composer, QWidget *parent = nullptr);
    void relayout();
    [[nodiscard]] QWidget *list() const { return _list; }
    [[nodiscard]] QWidget *composer() const { return _composer; }

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *_list;
    QWidget *_composer;
};

class VomoMsgViewport : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRadius = 6;

    VomoMsgViewport(QWidget *list, QWidget *composer, qint64 nudgeEpoch, bool dropEnabled,
                    std::function<void(const QList<DroppedFile> &)> onDrop, QWidget *parent = nullptr);

    void setNudgeEpoch(qint64 epoch);
    void setDropEnabled(bool enabled);
    // Panels float over the list; the viewport takes ownership. nullptr removes (and deletes) the panel.
    void setSafetyPanel(QWidget *panel);
    void setTopPanel(QWidget *panel);
    [[nodiscard]] QWidget *safetyPanel() const { return _safety; }
    [[nodiscard]] QWidget *topPanel() const { return _top; }
    [[nodiscard]] VomoNudgeShake *shake() const { return _shake; }
    [[nodiscard]] VomoComposerOverlay *overlay() const { return _overlay; }
    [[nodiscard]] VomoChatDropZone *dropZone() const { return _drop; }
    [[nodiscard]] bool dropEnabled() const { return _drop->enabledZone(); }
    // Files of a drop, in order; only local regular files count.
    [[nodiscard]] static QList<DroppedFile> filesOf(const QMimeData *mime) { return droppedFilesOf(mime); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _placePanels();
    void _placeCorners();

    VomoThemeLink *_theme;
    VomoNudgeShake *_shake;
    VomoChatDropZone *_drop;
    QWidget *_stack;
    VomoComposerOverlay *_overlay;
    QPointer<QWidget> _safety;
    QPointer<QWidget> _top;
    QList<QWidget *> _corners;
};

// The watermark figure: five ovals in one colour, a cream eye; drawn into a w × h canvas.
void paintKolobokWatermark(QPainter &painter, const QRectF &box, const QColor &color);

} // namespace ostrel
