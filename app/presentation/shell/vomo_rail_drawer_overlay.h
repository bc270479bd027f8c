// The rail drawer of windows narrower than 1024 px: the content beneath, a scrim while open, and the rail on
// a raised surface that slides in from the left edge over 220 ms.
#pragma once

#include <QWidget>

class QVariantAnimation;

namespace ostrel {

class VomoRail;

class VomoRailDrawerOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSlideMs = 220;

    VomoRailDrawerOverlay(QWidget *content, VomoRail *rail, QWidget *parent = nullptr);

    void setOpen(bool open);
    [[nodiscard]] bool isOpen() const { return _open; }
    // Whether the drawer may show at all (below 1024 px).
    void setEnabledDrawer(bool enabled);
    std::function<void()> onClose;

    // The rail's left edge: 0 when open, -(52 + 8) when closed.
    [[nodiscard]] qreal railX() const { return _x; }
    [[nodiscard]] static qreal closedX();
    [[nodiscard]] QWidget *scrim() const { return _scrim; }
    [[nodiscard]] VomoRail *rail() const { return _rail; }
    [[nodiscard]] QVariantAnimation *animation() const { return _slide; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _place();

    QWidget *_content;
    QWidget *_scrim;
    QWidget *_shadow;
    VomoRail *_rail;
    QVariantAnimation *_slide;
    bool _open = false;
    bool _enabled = true;
    qreal _x;
};

} // namespace ostrel
