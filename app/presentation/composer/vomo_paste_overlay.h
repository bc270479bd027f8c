// The paste preview: a sheet over the window showing the first staged file, a caption field with a smiley
// toggle and a send orb. Closing or dismissing it drops everything staged.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QPlainTextEdit;

namespace ostrel {

class VomoAttachController;
class VomoComposerPort;
class VomoLimeOrb;
class VomoSmileyPicker;
class VomoThemeLink;

class VomoPasteOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 560;
    static constexpr int kMaxHeight = 640;

    VomoPasteOverlay(QWidget *window, VomoAttachController *controller, VomoComposerPort &port);
    ~VomoPasteOverlay() override;

    [[nodiscard]] QPlainTextEdit *captionField() const { return _caption; }
    [[nodiscard]] bool pickerOpen() const { return _pickerOpen; }
    [[nodiscard]] bool sending() const { return _sending; }
    [[nodiscard]] QRect sheetRect() const;
    [[nodiscard]] QString badgeText() const;
    [[nodiscard]] bool previewBroken() const;

    // The send orb and Enter in the caption.
    void send();
    // The close button: drops the staged files, then closes.
    void close();
    // The barrier, Escape or a drag down: closes without sending.
    void dismiss();
    void togglePicker();
    void insertSmiley(const QString &id);

    [[nodiscard]] static QString title();
    [[nodiscard]] static QString pill();

Q_SIGNALS:
    // Once: true after a send, false when closed or dismissed.
    void finished(bool sent);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void _finish(bool sent);
    void _layout();
    void _syncCaption();
    void _loadPreview();

    QPointer<VomoAttachController> _controller;
    VomoComposerPort &_port;
    QPlainTextEdit *_caption;
    QWidget *_closeButton;
    QWidget *_smileyToggle;
    VomoLimeOrb *_sendOrb;
    VomoSmileyPicker *_picker;
    VomoThemeLink *_theme;
    QImage _preview;
    QString _previewPath;
    bool _pickerOpen = false;
    bool _sending = false;
    bool _finished = false;
    bool _syncing = false;
    std::optional<QPointF> _dragFrom;
    qreal _dragOffset = 0;
};

// Opens the preview over the window of `host` while files are staged: the attachment bar hides meanwhile;
// when the sheet ends without a send, everything staged is dropped. `done` runs when it has gone.
VomoPasteOverlay *showVomoPasteOverlay(QWidget *host, VomoAttachController *controller, VomoComposerPort &port,
                                       std::function<void()> done = {});

} // namespace ostrel
