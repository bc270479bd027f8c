// File references as the open panel, drag and drop and the clipboard deliver them, and the MIME type table of
// the staging.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

class QWidget;

namespace ostrel {

struct AttachFileRef {
    QString path;
    std::optional<QString> mime{};
    // Bytes held in memory (a pasted image); else the upload reads the file at `path` as it sends it.
    std::optional<QByteArray> bytes{};
    // The part of the path after the last "/".
    [[nodiscard]] QString name() const { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }
};

// The MIME type of a file name by its extension (the text after the last ".", lower-cased; a name without
// "." is compared whole); "application/octet-stream" for anything unknown.
[[nodiscard]] QString mimeForFilename(const QString &name);
[[nodiscard]] bool isImageMime(const QString &mime);
// The references whose path is not empty, in order.
[[nodiscard]] QList<AttachFileRef> filterAttachFiles(const QList<AttachFileRef> &refs);
// Where the open panel starts: the pictures folder for images, else (or when there is none) the home folder;
// never the working directory.
[[nodiscard]] QString attachStartFolder(bool images);
// The open panel for several images ("Image": png, jpg, jpeg, gif, webp, heic); empty when cancelled.
[[nodiscard]] QList<AttachFileRef> pickAttachImages(QWidget *parent = nullptr);
// The open panel for one file of any type; empty when cancelled.
[[nodiscard]] QList<AttachFileRef> pickAttachFile(QWidget *parent = nullptr);

} // namespace ostrel
