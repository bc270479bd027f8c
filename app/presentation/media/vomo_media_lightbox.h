// The full-window image viewer: one image of a list at a time over a dark backdrop, with zoom, pan,
// rotation, stepping by buttons, keys or a swipe, and download, forward and reply for the message.
#pragma once

#include "data/local/chat_message.h"
#include "data/services/attachment_opener.h"
#include "presentation/media/chat_row_items.h"
#include "presentation/media/vomo_cached_image.h"
#include "presentation/theme/vomo_colors.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QTransform>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class AppLocalizations;

struct MediaLightboxCaption {
    std::optional<QString> text;
    QString senderName;
    qint64 timestampMs = 0;
    std::optional<ChatMessage> message;
    std::optional<bool> outgoing;
};

// What the viewer asks of the application.
struct MediaLightboxActions {
    std::function<void(const ChatMessage &)> reply;
    std::function<void(QWidget *over, const ChatMessage &)> forward;
    // Saves one image; the attachment opener's download when empty.
    std::function<QCoro::Task<ChatDownloadResult>(ChatAttachment)> download;
};

class VomoMediaLightbox : public QWidget {
    Q_OBJECT
public:
    static constexpr double kZoomStep = 1.35;
    static constexpr double kMinScale = 1;
    static constexpr double kMaxScale = 6;

    VomoMediaLightbox(QStringList urls, int index, QList<MediaKeyNonce> keys, QList<std::optional<QString>> names,
                      std::optional<MediaLightboxCaption> caption, const AppLocalizations &texts,
                      MediaLightboxActions actions = {}, VomoColorsPtr colors = VomoColors::dark(),
                      QWidget *parent = nullptr);
    ~VomoMediaLightbox() override;

    using QWidget::show;
    // Covers the window of `context` until closed; completes at once for an empty list.
    static QCoro::Task<> show(QWidget *context, QStringList urls, int index, QList<MediaKeyNonce> keys,
                              QList<std::optional<QString>> names, std::optional<MediaLightboxCaption> caption,
                              const AppLocalizations &texts, MediaLightboxActions actions = {});

    [[nodiscard]] int index() const { return _index; }
    [[nodiscard]] int count() const { return int(_urls.size()); }
    [[nodiscard]] const QStringList &urls() const { return _urls; }
    [[nodiscard]] const std::optional<MediaLightboxCaption> &caption() const { return _caption; }
    [[nodiscard]] const QTransform &matrix() const { return _matrix; }
    [[nodiscard]] double scale() const { return _lastScale; }
    [[nodiscard]] double angle() const { return _lastAngle; }
    [[nodiscard]] bool transformed() const;
    [[nodiscard]] std::optional<QString> toast() const { return _toast; }
    [[nodiscard]] int redraws() const { return _redraws; }
    [[nodiscard]] VomoCachedImage &image() { return *_image; }
    // The controls now shown, by name ("prev", "next", "download", "forward", "reply", "close", "zoomOut",
    // "zoomIn", "rotate", "reset") with their rectangles.
    [[nodiscard]] QList<QPair<QString, QRectF>> controls() const;
    [[nodiscard]] QString counterText() const;
    [[nodiscard]] QString timeText() const;
    [[nodiscard]] QString avatarLetter() const;
    [[nodiscard]] QString labelOf(const QString &control) const;

    void zoomBy(double factor);
    void rotateBy(double radians);
    void resetTransform();
    void next();
    void prev();
    // Replaces the matrix as a gesture would.
    void setMatrix(const QTransform &m);
    // The end of a pan or pinch with its horizontal speed (px/s).
    void gestureEnded(double velocityX);
    void close();
    QCoro::Task<> download();
    void reply();
    void forward();

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onTransform();
    void showImage();
    void showToast(const QString &text);
    [[nodiscard]] QRectF imageRect() const;
    [[nodiscard]] QString controlAt(const QPointF &pos) const;
    void runControl(const QString &name);
    void paintButton(QPainter &p, const QRectF &r, const QString &icon, qreal iconSize) const;

    QStringList _urls;
    QList<MediaKeyNonce> _keys;
    QList<std::optional<QString>> _names;
    std::optional<MediaLightboxCaption> _caption;
    const AppLocalizations &_texts;
    MediaLightboxActions _actions;
    VomoColorsPtr _colors;
    int _index = 0;
    QTransform _matrix;
    double _lastScale = 1;
    double _lastAngle = 0;
    std::unique_ptr<VomoCachedImage> _image;
    std::optional<QString> _toast;
    QTimer _toastTimer;
    int _redraws = 0;
    // Pointer gesture.
    QString _pressedControl;
    bool _pressed = false;
    bool _dragged = false;
    QPointF _pressPos;
    QPointF _lastPos;
    QElapsedTimer _moveClock;
    double _velocityX = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    bool _closed = false;
    // Its Escape handler, asked before the shell's while the viewer is shown.
    int _escKey = 0;
};

} // namespace ostrel
