// The product logo: the app icon drawn size × size, scaled to cover and clipped to rounded corners.
#pragma once

#include <QImage>
#include <QWidget>

namespace ostrel {

class VomoThemeLink;

class OstrelLogo : public QWidget {
    Q_OBJECT
public:
    static constexpr char kAsset[] = "assets/brand/app_icon_512.png";

    explicit OstrelLogo(qreal size = 34, qreal radius = 9, QWidget *parent = nullptr);

    // The icon image; when the asset cannot be found a drawn mark in the accent gradient stands in.
    [[nodiscard]] const QImage &image() const { return _image; }
    void setImage(const QImage &image);
    // Looks for the asset beside the program, in its share directory and in the working tree.
    [[nodiscard]] static QImage loadAsset();
    // Starts decoding the asset off the UI thread, once per process; every logo shares that one image, scaled
    // down to what a logo draws (the first logo waits for the decode only when it has not finished yet).
    static void preload();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal _size;
    qreal _radius;
    QImage _image;
    VomoThemeLink *_theme;
};

} // namespace ostrel
