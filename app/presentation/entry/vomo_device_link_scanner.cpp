/*
 * Shows camera frames and reports the first QR text found in them. A frame goes from the video
 * sink through _onVideoFrame to _onFrame, which keeps it for the preview and passes some frames to
 * the QR reader; the texts end in _onDetect, which calls onCode once at most. Pasted text enters
 * at _onDetect as well, so it obeys the same one-time rule. The paste widgets start hidden and
 * appear when there is no camera or the camera reports an error.
 */
#include "presentation/entry/vomo_device_link_scanner.h"

#include "l10n/app_localizations.h"
#include "presentation/entry/entry_card.h"
#include "presentation/entry/vomo_device_link_panel.h"
#include "presentation/entry/vomo_qr_code.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QCamera>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>

namespace ostrel {

namespace {

QString text(std::string_view key)
{
    return AppLocalizationScope::instance().texts().text(key);
}

// The camera preview: the latest frame filling the box (cropped), clipped to 12 px corners.
class PreviewBox : public QWidget {
public:
    // Holds a reference to the caller's image, not a copy, so each repaint shows whatever frame is
    // stored there at that moment. The image has to exist for as long as the box can paint.
    PreviewBox(const QImage &frame, QWidget *parent) : QWidget(parent), _frame(frame)
    {
        setFixedSize(VomoDeviceLinkScanner::kPreviewWidth, VomoDeviceLinkScanner::kPreviewHeight);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Painted first, so the plain surface serves as background for the paste widgets while
        // there is no frame.
        paintDeviceLinkSurface(this, rect(), false);
        if (_frame.isNull())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 12, 12);
        p.setClipPath(clip);
        // Scales the frame until it covers the box and centres it, so the overhang is cut off by
        // the clip. A 1280 × 720 frame in the 320 × 400 box becomes 711 × 400 and is drawn from x
        // = (320 - 711) / 2 = -195.
        const QSize scaled = _frame.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRect(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled), _frame);
    }

private:
    const QImage &_frame;
};

} // namespace

VomoDeviceLinkScanner::VomoDeviceLinkScanner(QWidget *parent, bool useCamera) : QWidget(parent)
{
    setObjectName(QStringLiteral("deviceLinkScanner"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    _previewBox = new PreviewBox(_preview, this);
    auto *inside = new QVBoxLayout(_previewBox);
    inside->setContentsMargins(24, 24, 24, 24);
    inside->setSpacing(12);
    _noCamera = new QLabel(_previewBox);
    _noCamera->setObjectName(QStringLiteral("scannerNoCamera"));
    _noCamera->setWordWrap(true);
    _noCamera->setAlignment(Qt::AlignCenter);
    _paste = new QLineEdit(_previewBox);
    _paste->setObjectName(QStringLiteral("scannerPaste"));
    _useCode = new QPushButton(_previewBox);
    _useCode->setObjectName(QStringLiteral("scannerUseCode"));
    inside->addStretch(1);
    inside->addWidget(_noCamera);
    inside->addWidget(_paste);
    inside->addWidget(_useCode, 0, Qt::AlignHCenter);
    inside->addStretch(1);
    for (QWidget *w : std::initializer_list<QWidget *>{_noCamera, _paste, _useCode})
        w->hide();
    _close = new QToolButton(_previewBox);
    _close->setObjectName(QStringLiteral("scannerClose"));
    _close->setText(QStringLiteral("✕"));
    _close->setAutoRaise(true);
    _close->setStyleSheet(QStringLiteral("QToolButton { color: white; background: transparent; border: none; "
                                         "font-size: 18px; }"));
    _close->setFixedSize(32, 32);
    // The button is in no layout, so it is placed by hand at x = 320 - 32 - 6 = 282. This relies
    // on the fixed size of the preview box.
    _close->move(kPreviewWidth - 32 - 6, 6);
    _caption = new QLabel(this);
    _caption->setObjectName(QStringLiteral("scannerCaption"));
    _caption->setWordWrap(true);
    _caption->setAlignment(Qt::AlignCenter);
    _caption->setFixedWidth(kPreviewWidth);
    _caption->setMargin(10);
    col->addWidget(_previewBox);
    col->addWidget(_caption);

    connect(_close, &QToolButton::clicked, this, [this] {
        if (onCancel)
            onCancel();
    });
    // Shared by the button and the Return key. Blank input is ignored, and surrounding spaces or
    // line breaks from copying are removed.
    const auto usePasted = [this] {
        const QString pasted = _paste->text().trimmed();
        if (!pasted.isEmpty())
            _onDetect({pasted});
    };
    connect(_useCode, &QPushButton::clicked, this, usePasted);
    connect(_paste, &QLineEdit::returnPressed, this, usePasted);

    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    _restyle();

    // A default-constructed device is null, so useCamera = false takes the same path as a machine
    // without a camera. On that path _camera stays null and hasCamera() returns false.
    const QCameraDevice device = useCamera ? QMediaDevices::defaultVideoInput() : QCameraDevice();
    if (device.isNull()) {
        _showNoCamera(text("linkDevice.noCamera"));
        return;
    }
    _session = std::make_unique<QMediaCaptureSession>();
    _camera = new QCamera(device, this);
    _sink = new QVideoSink(this);
    _session->setCamera(_camera);
    _session->setVideoSink(_sink);
    // Both signals are connected before start(), so an early frame or error is not missed.
    connect(_sink, &QVideoSink::videoFrameChanged, this, &VomoDeviceLinkScanner::_onVideoFrame);
    connect(_camera, &QCamera::errorOccurred, this, [this](QCamera::Error error, const QString &why) {
        // The camera's own reason, if it gives one, goes above the general line. The camera object
        // is kept, so hasCamera() stays true after an error.
        if (error != QCamera::NoError)
            _showNoCamera(why.isEmpty() ? text("linkDevice.noCamera") : why + QLatin1Char('\n') + text("linkDevice.noCamera"));
    });
    _camera->start();
}

VomoDeviceLinkScanner::~VomoDeviceLinkScanner()
{
    // Stops capturing while the session still exists: _session is destroyed with the members,
    // before the base class deletes the camera as a child.
    if (_camera)
        _camera->stop();
}

void VomoDeviceLinkScanner::_showNoCamera(const QString &why)
{
    _noCamera->setText(why);
    for (QWidget *w : std::initializer_list<QWidget *>{_noCamera, _paste, _useCode})
        w->show();
    _paste->setFocus();
}

void VomoDeviceLinkScanner::_onDetect(const QStringList &barcodes)
{
    // Nothing resets _handled, so a second scan needs a new scanner.
    if (_handled || barcodes.isEmpty())
        return;
    // Only the first text of a capture counts. If it is empty the scanner stays open for the next
    // frame.
    const QString &first = barcodes.first();
    if (first.isEmpty())
        return;
    // Set before the callback, so a frame or click handled while onCode runs cannot report a
    // second code.
    _handled = true;
    if (onCode)
        onCode(first);
}

void VomoDeviceLinkScanner::_onFrame(const QImage &frame)
{
    // Stored before the checks below, so the preview stays live for frames that are not decoded
    // and after a code was found.
    _preview = frame;
    _previewBox->update();
    // With frames 33 ms apart, one decoded at 0 ms is followed by those at 33, 66 and 99 ms being
    // skipped and the one at 132 ms being decoded.
    if (_handled || (_sinceDecode.isValid() && _sinceDecode.elapsed() < kDecodeIntervalMs))
        return;
    _sinceDecode.restart();
    _onDetect(readQrCodes(frame));
}

void VomoDeviceLinkScanner::_onVideoFrame(const QVideoFrame &frame)
{
    // A frame that cannot be converted gives a null image, for which the preview paints only its
    // surface and the reader returns no texts.
    _onFrame(frame.toImage());
}

void VomoDeviceLinkScanner::paintEvent(QPaintEvent *) {}

void VomoDeviceLinkScanner::_restyle()
{
    const VomoColors &c = _theme->colors();
    _caption->setText(text("linkDevice.scannerCaption"));
    _caption->setFont(VomoType::sansStyle(13).font());
    _caption->setStyleSheet(QStringLiteral("QLabel { color: white; background: rgba(0, 0, 0, 54%); "
                                           "border-radius: 8px; }"));
    // Only the style of this line is renewed; its wording comes from _showNoCamera and may include
    // the camera's error text.
    styleEntryLabel(_noCamera, 13, 400, c.text);
    _paste->setPlaceholderText(text("linkDevice.pasteHint"));
    _useCode->setText(text("linkDevice.useCode"));
}

} // namespace ostrel
