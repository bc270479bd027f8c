// Files dragged from the desktop onto the open conversation are staged as attachments of the composer; while
// they hover a hint card covers the zone. Drags the program itself started (a media item dragged out of the
// chat) are never taken as a drop onto the chat.
#pragma once

#include <QWidget>

#include <functional>

class QMimeData;
class QVariantAnimation;

namespace ostrel {

struct DroppedFile {
    QString path;
    QString name;
    friend bool operator==(const DroppedFile &, const DroppedFile &) = default;
};

// Set while a drag that the program started from a media item runs; the drop zone ignores drags meanwhile.
[[nodiscard]] bool mediaDragOutActive();
void setMediaDragOutActive(bool active);

// The local regular files of a drop, in the order given; folders, remote URLs and special files are left out.
[[nodiscard]] QList<DroppedFile> droppedFilesOf(const QMimeData *mime);

class VomoChatDropZone : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFadeMs = 120;
    static constexpr int kMaxHover = 999;

    // Takes the content and fills itself with it. onDrop gets the files of a drop, at least one.
    VomoChatDropZone(QWidget *content, bool enabled, std::function<void(const QList<DroppedFile> &)> onDrop,
                     QWidget *parent = nullptr);

    void setEnabledZone(bool enabled);
    [[nodiscard]] bool enabledZone() const { return _enabled; }
    [[nodiscard]] QWidget *content() const { return _content; }
    [[nodiscard]] QWidget *hint() const { return _hint; }
    [[nodiscard]] int hoverCount() const { return _hover; }
    // The hint's opacity, 0..1.
    [[nodiscard]] qreal hintOpacity() const { return _opacity; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void _enter();
    void _exit();
    void _suppress();
    void _setHover(int value);
    void _fadeTo(qreal target);

    QWidget *_content;
    QWidget *_hint;
    QVariantAnimation *_fade;
    bool _enabled;
    std::function<void(const QList<DroppedFile> &)> _onDrop;
    int _hover = 0;
    qreal _opacity = 0;
};

} // namespace ostrel
