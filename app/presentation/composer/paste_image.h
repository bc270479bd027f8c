// Pasting clipboard images into a chat: the image goes to a private temporary PNG, is staged with the
// attachments and the paste preview opens. Covers the paste shortcut, the fields' context menu and images
// pushed by the host.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QMenu;
class QPlainTextEdit;
class QPoint;

namespace ostrel {

class VomoAttachController;

// The clipboard image as PNG: the host's clipboard channel first, else the desktop clipboard. Never fails.
[[nodiscard]] QCoro::Task<std::optional<QByteArray>> readClipboardImagePng();
[[nodiscard]] QCoro::Task<bool> clipboardHasImage();

// A new folder "ostrel_paste_<microseconds>" under `parent` (default: the system temporary folder), created
// for the owner only (0700); empty when it could not be made.
[[nodiscard]] QString makePasteFolder(const QString &parent = {});
// Whether the path is a file this application wrote for a paste or a recording (deleted when dropped).
void markOwnedTempFile(const QString &path);
[[nodiscard]] bool isOwnedTempFile(const QString &path);
// Deletes an owned temporary file, and its paste folder when that is left empty.
void deleteOwnedTempFile(const QString &path);

// Writes non-empty bytes to "pasted.png" in a new paste folder and stages it as "image/png".
[[nodiscard]] QCoro::Task<bool> stageClipboardBytes(QPointer<VomoAttachController> controller, QByteArray bytes);
// Reads the clipboard image and stages it; false when there is none or it could not be written.
[[nodiscard]] QCoro::Task<bool> stageClipboardImage(QPointer<VomoAttachController> controller);

// The paste shortcut and the context menu of a text field: an image on the clipboard is staged and `present`
// runs; otherwise the field pastes text as usual.
using VomoAttachControllerSource = std::function<VomoAttachController *()>;
void installPasteImageActions(QPlainTextEdit *field, VomoAttachControllerSource controller,
                              std::function<void()> present);
// The field's standard menu with the image-aware paste item (shown by the field on a right click).
[[nodiscard]] QMenu *pasteImageContextMenu(QPlainTextEdit *field, QPointer<VomoAttachController> controller,
                                           std::function<void()> present, const QPoint &pos);

// Host-pushed images: each one is staged and `present` runs, for as long as `owner` lives.
void listenForPastedImages(QObject *owner, VomoAttachControllerSource controller, std::function<void()> present);

} // namespace ostrel
