// The bar of staged attachments inside the composer frame: a cancel button, up to four thumbnails and a
// "+N" tile, the caption field (Enter sends, Shift+Enter breaks the line) and a key hint.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPlainTextEdit;

namespace ostrel {

class VomoAttachController;
class VomoThemeLink;
struct StagedAttachFile;

class VomoAttachBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kThumb = 56;
    static constexpr int kMaxThumbs = 4;
    static constexpr int kCaptionMin = 22;
    static constexpr int kCaptionMax = 120;

    VomoAttachBar(VomoAttachController *controller, std::function<void()> onCancel, std::function<void()> onSend,
                  std::function<void()> onPaste, QWidget *parent = nullptr);

    [[nodiscard]] QPlainTextEdit *captionField() const { return _caption; }
    // The tiles of the row: one per shown file, then the "+N" tile when there are more.
    [[nodiscard]] QList<QWidget *> tiles() const;
    [[nodiscard]] QString overflowText() const;
    // Whether the bar has something to show (files staged and no paste preview open).
    [[nodiscard]] bool shown() const;

    [[nodiscard]] static QString captionHint();
    [[nodiscard]] static QString keyHint();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _rebuild();
    void _syncCaption();
    void _fitCaption();

    QPointer<VomoAttachController> _controller;
    std::function<void()> _onSend;
    QWidget *_row;
    QHBoxLayout *_rowLayout;
    QPlainTextEdit *_caption;
    QLabel *_hint;
    VomoThemeLink *_theme;
    QList<QWidget *> _tiles;
    QString _overflow;
    QStringList _shownKeys;
    bool _syncing = false;
    bool _wasShown = false;
};

// One 56 px tile: the image cropped to fill, a film glyph with a "Video" badge, or a file glyph with the name.
class VomoAttachThumb : public QWidget {
    Q_OBJECT
public:
    enum class Kind { image, video, file };
    explicit VomoAttachThumb(const StagedAttachFile &file, QWidget *parent = nullptr);
    [[nodiscard]] Kind kind() const { return _kind; }
    // Whether a picture is shown (the image, or a video's still frame once it came).
    [[nodiscard]] bool hasPicture() const { return !_image.isNull(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Kind _kind;
    QString _name;
    QImage _image;
    VomoThemeLink *_theme;
};

} // namespace ostrel
