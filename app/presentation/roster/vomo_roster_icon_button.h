// A square header button of the roster and its detail panes: one line icon in the secondary text colour
// and a rounded hover ink.
#pragma once

#include <QAbstractButton>
#include <QString>

namespace ostrel {

class VomoThemeLink;

class VomoRosterIconButton : public QAbstractButton {
public:
    // side: the button's square size; glyph: the icon's size; radius: the hover ink's corner radius.
    VomoRosterIconButton(QString icon, QWidget *parent, int side = 32, qreal glyph = 18, qreal radius = 6);

    void setIcon(const QString &icon);
    void setMetrics(int side, qreal glyph, qreal stroke);
    [[nodiscard]] const QString &icon() const { return _icon; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QString _icon;
    qreal _glyph;
    qreal _stroke = 1.75;
    qreal _radius;
    VomoThemeLink *_theme;
};

} // namespace ostrel
