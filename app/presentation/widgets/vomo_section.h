// The framed section box: a soft panel gradient, 1 px border, corner radius 10 and a one-pixel highlight
// below, holding an optional header and children in a column that stretches them to its width.
#pragma once

#include <QList>
#include <QMargins>
#include <QWidget>

class QVBoxLayout;

namespace ostrel {

class VomoThemeLink;

class VomoSection : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kRadius = 10;

    VomoSection(QWidget *header, const QList<QWidget *> &children, const QMargins &insets,
                const QMargins &margin = QMargins(), QWidget *parent = nullptr);

    [[nodiscard]] QRectF boxRect() const;
    [[nodiscard]] QVBoxLayout *column() const { return _column; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QMargins _margin;
    QVBoxLayout *_column;
    VomoThemeLink *_theme;
};

} // namespace ostrel
