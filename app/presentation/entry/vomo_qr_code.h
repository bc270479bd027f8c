// QR codes of device-link offers: drawn with libqrencode (error correction L, version automatic), read back
// from images with ZXing.
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QTimer;

namespace ostrel {

// The code of text as black square modules on white, size × size pixels (no quiet zone: the white box around
// it gives the margin); a null image when the text cannot be encoded.
[[nodiscard]] QImage vomoQrImage(const QString &text, int size = 220);

// The texts of the QR codes found in an image, in the order the reader reports them (raw text, may be empty).
[[nodiscard]] QStringList readQrCodes(const QImage &image);

// The code in a white box with 8 px corners and an 8 px margin; while there is no text yet, a 220 × 220 spinner.
class VomoQrBox : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCode = 220;
    static constexpr int kMargin = 8;
    explicit VomoQrBox(QWidget *parent = nullptr);
    void setPayload(const std::optional<QString> &payload);
    [[nodiscard]] const std::optional<QString> &payload() const { return _payload; }
    // The code as drawn (null while the spinner shows).
    [[nodiscard]] const QImage &code() const { return _code; }
    [[nodiscard]] bool spinning() const { return !_payload; }
    QSize sizeHint() const override { return {kCode + 2 * kMargin, kCode + 2 * kMargin}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<QString> _payload;
    QImage _code;
    QTimer *_spin;
    int _angle = 0;
};

} // namespace ostrel
