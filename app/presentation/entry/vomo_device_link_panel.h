// A linking offer as a QR code with "Cancel"; once linking starts it shows the progress instead.
#pragma once

#include "presentation/entry/vomo_device_link_progress.h"

#include <functional>

class QLabel;
class QPushButton;

namespace ostrel {

class VomoQrBox;
class VomoThemeLink;

class VomoDeviceLinkPanel : public QWidget {
    Q_OBJECT
public:
    explicit VomoDeviceLinkPanel(const QString &qrPayload, QWidget *parent = nullptr);
    std::function<void()> onCancel;
    // The localisation key of the title above the code.
    void setTitleKey(const char *key);
    // Follows the service's link progress.
    void setProgress(const DeviceLinkProgress &progress);

    [[nodiscard]] QLabel *title() const { return _title; }
    [[nodiscard]] VomoQrBox *qrBox() const { return _qr; }
    [[nodiscard]] QPushButton *cancelButton() const { return _cancel; }
    [[nodiscard]] VomoDeviceLinkProgressBody *progressBody() const { return _body; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *_title;
    const char *_titleKey = "linkDevice.panelTitle";
    VomoQrBox *_qr;
    QPushButton *_cancel;
    VomoDeviceLinkProgressBody *_body;
    VomoThemeLink *_theme;
};

// The panel's and the scanner's surface: chipBg, 12 px corners, a 35 % black shadow, optionally outlined.
void paintDeviceLinkSurface(QWidget *widget, const QRectF &box, bool outline);

} // namespace ostrel
