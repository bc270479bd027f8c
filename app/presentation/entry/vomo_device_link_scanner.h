// A camera view that reports the first QR code it reads, once. Without a camera it says so and takes the
// code's text pasted instead.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>

class QCamera;
class QLabel;
class QLineEdit;
class QMediaCaptureSession;
class QPushButton;
class QToolButton;
class QVideoFrame;
class QVideoSink;

namespace ostrel {

class VomoThemeLink;

class VomoDeviceLinkScanner : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPreviewWidth = 320;
    static constexpr int kPreviewHeight = 400;
    // The least time between two decoded frames.
    static constexpr int kDecodeIntervalMs = 120;

    // With useCamera false no camera is opened (the paste field shows), as on a machine without one.
    explicit VomoDeviceLinkScanner(QWidget *parent = nullptr, bool useCamera = true);
    ~VomoDeviceLinkScanner() override;

    std::function<void(const QString &code)> onCode;
    std::function<void()> onCancel;

    [[nodiscard]] bool handled() const { return _handled; }
    [[nodiscard]] bool hasCamera() const { return _camera != nullptr; }
    [[nodiscard]] QLabel *noCameraLine() const { return _noCamera; }
    [[nodiscard]] QLineEdit *pasteField() const { return _paste; }
    [[nodiscard]] QPushButton *useCodeButton() const { return _useCode; }
    [[nodiscard]] QToolButton *closeButton() const { return _close; }

    // One camera capture: its barcodes' raw texts, in order.
    void _onDetect(const QStringList &barcodes);
    // One camera frame: decoded (at most every kDecodeIntervalMs) and handed to _onDetect.
    void _onFrame(const QImage &frame);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _onVideoFrame(const QVideoFrame &frame);
    void _showNoCamera(const QString &why);
    void _restyle();

    bool _handled = false;
    QImage _preview;
    QElapsedTimer _sinceDecode;
    std::unique_ptr<QMediaCaptureSession> _session;
    QCamera *_camera = nullptr;
    QVideoSink *_sink = nullptr;
    QWidget *_previewBox;
    QToolButton *_close;
    QLabel *_caption;
    QLabel *_noCamera;
    QLineEdit *_paste;
    QPushButton *_useCode;
    VomoThemeLink *_theme;
};

} // namespace ostrel
