// Calls the messaging service makes into the application core and the chat media views. Each is empty
// until the application wires it; an empty hook does nothing.
#pragma once

#include "domain/feedback_target/feedback_target.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace ostrel {

struct XmppServiceHooks {
    // Link previews: prefetch the first link of a message's text (archive messages are queued).
    std::function<void(const QString &text, bool fromArchive)> prefetchLinkPreview;
    // Upload progress of a message's attachment, keyed by its local id (0..1), and its removal.
    std::function<void(const QString &uploadId, double value)> setUploadProgress;
    std::function<void(const QString &uploadId)> clearUploadProgress;
    // A local file for attachment bytes: the given path when a file exists there, else a new copy; empty when
    // it could not be made.
    std::function<QCoro::Task<QString>(QByteArray bytes, QString fileName, std::optional<QString> localPath)>
        ensureLocalMediaPath;
    // Media views: show a just-sent file from its bytes rather than downloading it again.
    std::function<void(const QString &address, const QByteArray &bytes, const QString &mediaType)> seedImageCache;
    std::function<void(const QString &sourceKey, const QString &address)> aliasVideoThumbnail;
    // An image about to be sent counts as already shown (no reveal animation for the sender's own copy).
    std::function<void(const QString &addressOrPath)> markImageShown;
};

} // namespace ostrel
