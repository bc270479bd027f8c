// Opening and downloading a message's attachment: a plain remote image, video or audio file goes to the
// desktop's browser; everything else is made a local file (decrypted, or downloaded into the media cache)
// and offered for saving, starting in the Downloads folder. Nothing is ever run as a program.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <optional>

namespace ostrel {

enum class ChatDownloadResult { savedFile, cancelled, failed };

struct ChatAttachment {
    QString url;
    QString key;
    std::optional<QString> mimeType;
    std::optional<QString> fileName;
    QString nonce;
    // Own outgoing media, whose local path is wherever the user picked the file. A peer's local path is
    // used only inside the application's own folders.
    bool ownMedia = false;
};

// The desktop services the opener uses; tests give their own.
class AttachmentDesktop {
public:
    virtual ~AttachmentDesktop() = default;
    // Hands an http(s) address to the desktop's default handler; false when none took it.
    virtual bool openUrl(const QUrl &url) = 0;
    // The user's Downloads folder, or empty.
    virtual QString downloadsFolder() = 0;
    // The save panel: the chosen path, or none when cancelled (or when the view went away).
    virtual QCoro::Task<std::optional<QString>> chooseSavePath(QPointer<QWidget> view, QString suggestedName,
                                                               QString startFolder) = 0;
    virtual void showToast(QWidget *view, const QString &text, std::chrono::milliseconds duration) = 0;

    static AttachmentDesktop &system();
};

// Only a failure of the desktop's URL opener reaches the caller; other failures become a toast.
QCoro::Task<> openChatAttachmentUrl(QPointer<QWidget> view, ChatAttachment attachment,
                                    AttachmentDesktop &desktop = AttachmentDesktop::system());
// Makes the attachment a local file and offers it for saving; failures become a toast.
QCoro::Task<> openChatFileAttachment(QPointer<QWidget> view, ChatAttachment attachment,
                                     AttachmentDesktop &desktop = AttachmentDesktop::system());
// Never fails.
[[nodiscard]] QCoro::Task<ChatDownloadResult> downloadChatAttachment(
    ChatAttachment attachment, AttachmentDesktop &desktop = AttachmentDesktop::system());

[[nodiscard]] bool chatAttachmentPreferLocalOpen(const QString &url, const std::optional<QString> &mimeType);
// ".jpg", ".mp3", ... from the first fragment of the table the lower-cased type contains; none otherwise.
[[nodiscard]] std::optional<QString> attachmentExtensionForMime(const std::optional<QString> &mimeType);
[[nodiscard]] QString suggestedAttachmentName(const std::optional<QString> &fileName, const QString &localPath,
                                              const QString &url);
// Whether a local path may be opened for an attachment: own media anywhere, others only inside the
// application's data folder or its private temporary folder.
[[nodiscard]] bool attachmentLocalPathAllowed(const QString &path, bool ownMedia);

} // namespace ostrel
