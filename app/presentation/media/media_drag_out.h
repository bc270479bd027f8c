// Dragging an image out of the chat as a real file: the image's plain local file is found (own local file,
// decrypted copy, image cache file or downloaded copy), its format is recognised from its first bytes, a file
// name is proposed, and the file is offered as typed image bytes read on demand plus its file URL, or as the
// file URL alone. The chat's drop zone ignores the drag while it runs.
#pragma once

#include <QCoro/QCoroTask>
#include <QMimeData>
#include <QPointer>
#include <QString>

#include <optional>

class QWidget;

namespace ostrel {

struct SniffedImage {
    QString extension; // "png", "jpg", "gif", "webp"; "png" for anything else
    QString mime;      // empty when the format is not known
};

[[nodiscard]] SniffedImage _sniffImage(const QByteArray &header);
// The first 12 bytes, fewer for a shorter file; empty on any error.
[[nodiscard]] QByteArray _readHeader(const QString &path);
[[nodiscard]] bool _nonEmptyFile(const QString &path);
[[nodiscard]] QString _suggestedName(const QString &url, const QString &extension, const std::optional<QString> &name,
                                     qint64 nowMs);
// A plain local file of the image, or none. A local path is taken only from the user's own messages.
[[nodiscard]] QCoro::Task<std::optional<QString>> _resolveLocalPath(QString url, std::optional<QString> key,
                                                                    std::optional<QString> nonce, bool ownMedia);

// The local file under `name` in a fresh private folder (a hard link, else a copy made off this thread), so that
// the receiver of a file URL gets the suggested name rather than the cache's; the folder of the previous drag is
// removed. None when it cannot be made or the name is not one plain file name.
[[nodiscard]] QCoro::Task<std::optional<QString>> _namedDragFile(QString path, QString name);

// The drag item: the image type's bytes are read from the file only when the receiver asks for them.
class MediaDragMimeData : public QMimeData {
    Q_OBJECT
public:
    // `offeredFile`: the file whose URL the receiver gets (the same content under the suggested name); the
    // local file itself when empty.
    MediaDragMimeData(QString path, QString imageMime, QString suggestedName, QString offeredFile = {});
    [[nodiscard]] QStringList formats() const override;
    [[nodiscard]] bool hasFormat(const QString &mime) const override;
    [[nodiscard]] const QString &suggestedName() const { return _name; }
    [[nodiscard]] const QString &path() const { return _path; }
    [[nodiscard]] int reads() const { return _reads; }

protected:
    [[nodiscard]] QVariant retrieveData(const QString &mime, QMetaType type) const override;

private:
    QString _path;
    QString _imageMime;
    QString _name;
    mutable int _reads = 0;
};

// The item for a url, or none when no file can be had.
[[nodiscard]] QCoro::Task<MediaDragMimeData *> makeMediaDragItem(QString url, std::optional<QString> key,
                                                                 std::optional<QString> nonce,
                                                                 std::optional<QString> name, bool ownMedia);
// Starts a copy-only drag from `source` once the item is ready; nothing when there is none.
QCoro::Task<> startMediaDragOut(QPointer<QWidget> source, QString url, std::optional<QString> key,
                                std::optional<QString> nonce, std::optional<QString> name, bool ownMedia);

} // namespace ostrel
