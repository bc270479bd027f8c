// The smiley picker: a frosted panel with the 49 numbered smileys and the 200 smileys of the second set in
// grids of 20 columns; a pick hands the smiley's name to `onPick`.
#pragma once

#include <QWidget>

#include <functional>

class QScrollArea;

namespace ostrel {

class VomoThemeLink;

class VomoSmileyGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr int kColumns = 20;
    static constexpr int kCellH = 32;
    static constexpr int kGap = 2;

    explicit VomoSmileyGrid(std::function<void(const QString &)> onPick, QWidget *parent = nullptr);

    // Every cell in order: the numbered set, then the second set.
    [[nodiscard]] int cellCount() const;
    [[nodiscard]] QString cellName(int index) const;
    [[nodiscard]] QRect cellRect(int index) const;
    [[nodiscard]] int cellAt(const QPoint &pos) const;
    [[nodiscard]] QRect sectionLabelRect() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    [[nodiscard]] qreal _cellW(int width) const;
    [[nodiscard]] int _rows(int count) const;

    std::function<void(const QString &)> _onPick;
    int _hover = -1;
    VomoThemeLink *_theme;
};

class VomoSmileyPicker : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxScroll = 200;
    static constexpr int kShadowPad = 14;

    VomoSmileyPicker(std::function<void(const QString &)> onPick, std::function<void()> onClose,
                     bool popup = true, QWidget *parent = nullptr);

    [[nodiscard]] VomoSmileyGrid *grid() const { return _grid; }
    [[nodiscard]] QRect panelRect() const;
    [[nodiscard]] static QString title();
    [[nodiscard]] static QString hint();
    // The width the picker should take (a popup is as wide as the composer frame).
    void setPanelWidth(int width);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _layout();

    std::function<void()> _onClose;
    bool _popup;
    int _panelWidth = 520;
    VomoSmileyGrid *_grid;
    QScrollArea *_scroll;
    QWidget *_close;
    VomoThemeLink *_theme;
};

} // namespace ostrel
