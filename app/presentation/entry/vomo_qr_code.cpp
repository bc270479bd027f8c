/*
 * Converts between text and QR images and shows a code in a box. VomoQrBox encodes once, in
 * setPayload, and keeps the image, so painting only copies it; without an image it paints a ring,
 * which a timer turns. readQrCodes works apart from the box, on whatever image it is given.
 */
#include "presentation/entry/vomo_qr_code.h"

#include "presentation/theme/vomo_theme_controller.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <ZXing/ReadBarcode.h>
#include <qrencode.h>

#include <memory>

namespace ostrel {

QImage vomoQrImage(const QString &text, int size)
{
    const QByteArray bytes = text.toUtf8();
    // The deleter releases the C structure on every return path.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_L),
                                                         &QRcode_free);
    if (!code || code->width <= 0)
        return {};
    const int modules = code->width;
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    // Module edges at rounded positions: every module is one or two pixels more or less, never blurred.
    const auto edge = [&](int i) { return int(std::lround(double(i) * size / modules)); };
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Only the lowest bit of a module's byte means black; the others hold flags. QRect's
            // second corner is inclusive, hence the - 1, so neighbours meet without overlapping.
            if (code->data[y * modules + x] & 1)
                p.drawRect(QRect(QPoint(edge(x), edge(y)), QPoint(edge(x + 1) - 1, edge(y + 1) - 1)));
        }
    }
    return image;
}

QStringList readQrCodes(const QImage &image)
{
    if (image.isNull())
        return {};
    // A white border keeps the reader's quiet zone even when the image is cropped to the code.
    QImage gray(image.width() + 32, image.height() + 32, QImage::Format_Grayscale8);
    gray.fill(255);
    {
        // The block ends the painter before the pixels are read below.
        QPainter p(&gray);
        p.drawImage(16, 16, image.convertToFormat(QImage::Format_RGB32));
    }
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    // The view only points into gray, so gray must outlive the reading. The row length is passed
    // because QImage pads rows to 4 bytes: 133 px take 136.
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                int(gray.bytesPerLine()));
    QStringList texts;
    for (const ZXing::Result &result : ZXing::ReadBarcodes(view, hints)) {
        if (result.isValid())
            texts << QString::fromStdString(result.text());
    }
    return texts;
}

VomoQrBox::VomoQrBox(QWidget *parent) : QWidget(parent), _spin(new QTimer(this))
{
    setObjectName(QStringLiteral("qrBox"));
    setFixedSize(sizeHint());
    _spin->setInterval(16);
    connect(_spin, &QTimer::timeout, this, [this] {
        // 6 degrees every 16 ms makes a full turn in 60 steps, just under a second.
        _angle = (_angle + 6) % 360;
        update();
    });
    setPayload(std::nullopt);
}

void VomoQrBox::setPayload(const std::optional<QString> &payload)
{
    _payload = payload;
    _code = payload ? vomoQrImage(*payload, kCode) : QImage();
    // With reduced motion the ring is still painted but does not turn.
    if (!payload && !VomoMotion::reduced())
        _spin->start();
    else
        _spin->stop();
    update();
}

void VomoQrBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(rect(), 8, 8);
    // The 236 px box less 8 px on each side leaves 220, the size of the code, so it is drawn
    // unscaled.
    const QRect inner = rect().adjusted(kMargin, kMargin, -kMargin, -kMargin);
    if (!_code.isNull()) {
        p.setRenderHint(QPainter::Antialiasing, false);
        p.drawImage(inner.topLeft(), _code);
        return;
    }
    // The spinner: an arc of a 36 px ring turning in the middle of the box.
    const QRectF ring(inner.center().x() - 18, inner.center().y() - 18, 36, 36);
    p.setPen(QPen(QColor(0, 0, 0, 40), 3));
    p.drawEllipse(ring);
    p.setPen(QPen(QColor(0x58, 0x90, 0x08), 3, Qt::SolidLine, Qt::RoundCap));
    // Angles are in sixteenths of a degree and grow counter-clockwise, so the negative start turns
    // the 100-degree arc clockwise.
    p.drawArc(ring, -_angle * 16, 100 * 16);
}

} // namespace ostrel
