// The notice in the viewport's top slot while the peer of the open chat has no device that can read what this
// program sends: the messages wait, each row with its waiting clock, until the peer publishes one.
#pragma once

#include <QWidget>

class QLabel;

namespace ostrel {

class VomoThemeLink;

class VomoNoDeviceNotice : public QWidget {
    Q_OBJECT
public:
    explicit VomoNoDeviceNotice(QString peerTitle, QWidget *parent = nullptr);

    [[nodiscard]] QString text() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _restyle();

    QString _title;
    VomoThemeLink *_theme;
    QLabel *_label;
};

} // namespace ostrel
