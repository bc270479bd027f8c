// The staged attachments of the open chat with their caption: one controller per chat pane, shared by the
// composer, the attachment bar and the paste preview.
#pragma once

#include "presentation/composer/vomo_attach.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <stdexcept>

namespace ostrel {

class VomoComposerPort;

struct StagedAttachFile {
    AttachFileRef file;
    QString mime;
    // The part of the path after the last "/", or "attachment" when that is empty.
    [[nodiscard]] QString name() const;
};

// A staged file could not be read; the files from it on stay staged.
class AttachReadError : public std::runtime_error {
public:
    explicit AttachReadError(QString path);
    [[nodiscard]] const QString &path() const { return _path; }

private:
    QString _path;
};

class VomoAttachController : public QObject {
    Q_OBJECT
public:
    explicit VomoAttachController(QObject *parent = nullptr);
    // Pasted images still staged are deleted.
    ~VomoAttachController() override;

    [[nodiscard]] QList<StagedAttachFile> files() const { return _staged; }
    [[nodiscard]] bool hasPending() const { return !_staged.isEmpty(); }
    [[nodiscard]] QString caption() const { return _caption; }
    void setCaption(const QString &caption);

    void stage(const QList<AttachFileRef> &refs);
    // Drops every staged file of the same name, then stages the reference.
    void replaceNamed(const AttachFileRef &ref);
    // Drops the staged files and the caption; does nothing (and notifies nobody) when both are empty. Pasted
    // images dropped this way are deleted.
    void cancel();
    // Hands every staged file to the chat as one SendMedia each. Throws AttachReadError when a file cannot be
    // read: the files before it are sent, it and the rest are staged again (with the caption when it has not
    // gone out yet).
    QCoro::Task<> send(VomoComposerPort &port);

    [[nodiscard]] bool pastePreviewOpen() const { return _pastePreviewOpen; }
    void setPastePreviewOpen(bool open);

    void bindComposer(std::function<void()> clearText, std::function<QString()> readText);
    void unbindComposer();

Q_SIGNALS:
    void changed();

private:
    // Empties the list and the caption without deleting anything (the files are on their way out).
    void _takeAll();
    void _dropOwned(const StagedAttachFile &f);

    QList<StagedAttachFile> _staged;
    QString _caption;
    bool _pastePreviewOpen = false;
    std::function<void()> _clearComposerText;
    std::function<QString()> _readComposerText;
};

} // namespace ostrel
