/*
 * Holds the files staged for the next send together with their caption, and turns them into
 * SendMedia dispatches on the port. Entries come in through stage(), which may also take the
 * composer's text over as the caption through the bound callbacks. cancel() and the destructor
 * drop entries and delete the temp files behind them, while send() empties the list before its
 * first wait and puts the unsent part back when it has to stop. Views follow through changed(), so
 * a step that alters the list or caption emits it after its last change.
 */
#include "presentation/composer/vomo_attach_controller.h"

#include "presentation/composer/composer_port.h"
#include "presentation/composer/paste_image.h"
#include "crypto/e2e/e2e_background.h"

#include <QFile>
#include <QPointer>

namespace ostrel {

QString StagedAttachFile::name() const
{
    const QString n = file.name();
    return n.isEmpty() ? QStringLiteral("attachment") : n;
}

// The base class is built before _path, so the message reads path before it is moved away.
AttachReadError::AttachReadError(QString path)
    : std::runtime_error("cannot read " + path.toStdString()), _path(std::move(path))
{
}

VomoAttachController::VomoAttachController(QObject *parent) : QObject(parent) {}

VomoAttachController::~VomoAttachController()
{
    while (!_staged.isEmpty()) {
        _dropOwned(_staged.constLast());
        _staged.removeLast();
    }
}

void VomoAttachController::setCaption(const QString &caption)
{
    if (caption == _caption)
        return;
    _caption = caption;
    Q_EMIT changed();
}

void VomoAttachController::stage(const QList<AttachFileRef> &refs)
{
    QList<StagedAttachFile> add;
    for (const auto &ref : filterAttachFiles(refs)) {
        StagedAttachFile f{ref, {}};
        f.mime = ref.mime && !ref.mime->isEmpty() ? *ref.mime : mimeForFilename(f.name());
        add.append(f);
    }
    // When the filter leaves nothing, the composer's text has not been touched yet and stays in
    // the field.
    if (add.isEmpty())
        return;
    // The first files staged take the composer's text as caption. Files added to a non-empty list
    // leave the caption alone, and a field holding just spaces is not cleared.
    if (_staged.isEmpty() && _readComposerText) {
        const QString text = _readComposerText().trimmed();
        if (!text.isEmpty()) {
            _caption = text;
            if (_clearComposerText)
                _clearComposerText();
        }
    }
    _staged.append(add);
    Q_EMIT changed();
}

void VomoAttachController::replaceNamed(const AttachFileRef &ref)
{
    // The probe gives the reference the same fallback name as staged entries, so one without a
    // name matches entries called "attachment".
    const StagedAttachFile probe{ref, {}};
    const QString name = probe.name();
    _staged.removeIf([&](const StagedAttachFile &f) {
        if (f.name() != name)
            return false;
        _dropOwned(f);
        return true;
    });
    stage({ref});
}

void VomoAttachController::_dropOwned(const StagedAttachFile &f)
{
    // A pasted image that is dropped unsent is deleted, unless the same file is still staged elsewhere.
    if (!isOwnedTempFile(f.file.path))
        return;
    // The entry being dropped is still listed and counts itself. With one path staged twice,
    // cancel() finds 2 and keeps the file, then finds 1 and deletes it.
    int uses = 0;
    for (const auto &s : _staged)
        uses += s.file.path == f.file.path ? 1 : 0;
    if (uses <= 1)
        deleteOwnedTempFile(f.file.path);
}

void VomoAttachController::cancel()
{
    if (_staged.isEmpty() && _caption.isEmpty())
        return;
    while (!_staged.isEmpty()) {
        _dropOwned(_staged.constLast());
        _staged.removeLast();
    }
    _caption.clear();
    Q_EMIT changed();
}

void VomoAttachController::_takeAll()
{
    _staged.clear();
    _caption.clear();
    Q_EMIT changed();
}

QCoro::Task<> VomoAttachController::send(VomoComposerPort &port)
{
    if (_staged.isEmpty())
        co_return;
    if (!port.chat().activeChatJid)
        co_return;
    const std::optional<QString> chat = port.chat().activeChatJid;
    const QString caption = _caption.trimmed();
    const QList<StagedAttachFile> batch = _staged;
    // Emptied before the first wait: a second send() finds nothing to do, and files staged
    // meanwhile form a new list.
    _takeAll();
    // Two or more files that are all images make an album: two PNGs do, a PNG and a video do not.
    bool album = batch.size() >= 2;
    for (const auto &f : batch)
        album = album && isImageMime(f.mime);
    QPointer<VomoAttachController> self(this);
    for (qsizetype i = 0; i < batch.size(); ++i) {
        const StagedAttachFile &f = batch[i];
        QByteArray bytes;
        qint64 size = 0;
        if (f.file.bytes) {
            bytes = *f.file.bytes;
            size = bytes.size();
        } else {
            // A file on disk is only checked here, off this thread; the upload reads it as it sends it, so a
            // large video is never held in memory.
            const QString path = f.file.path;
            auto probe = runInBackground([path]() -> qint64 {
                QFile in(path);
                return in.open(QIODevice::ReadOnly) ? in.size() : -1;
            });
            // The probe yields -1 for a file that does not open and 0 for an empty one, which is
            // skipped further down.
            size = co_await std::move(probe);
            if (!self)
                co_return;
            if (port.chat().activeChatJid != chat) {
                // Another chat was opened meanwhile: the rest stays staged rather than going there.
                _staged = batch.mid(i) + _staged;
                if (_caption.isEmpty())
                    _caption = caption;
                Q_EMIT changed();
                co_return;
            }
            if (size < 0) {
                // Keep what has not gone out; the caption goes back unless a sent file carried it.
                if (self) {
                    // With three files and a failure at index 1, files 1 and 2 return ahead of
                    // whatever was staged during the wait.
                    _staged = batch.mid(i) + _staged;
                    if (_caption.isEmpty())
                        _caption = caption;
                    Q_EMIT changed();
                }
                throw AttachReadError(f.file.path);
            }
        }
        if (size == 0)
            continue;
        const bool carries = album ? i == batch.size() - 1 : batch.size() == 1;
        SendMedia media;
        media.bytes = bytes;
        media.fileName = f.file.name().isEmpty() ? QStringLiteral("attachment") : f.file.name();
        media.mimeType = f.mime;
        // For a file on disk bytes stays empty, so this path is what the upload has to read from.
        if (!f.file.path.isEmpty())
            media.localPath = f.file.path;
        if (carries && !caption.isEmpty())
            media.caption = caption;
        port.dispatch(media);
    }
}

void VomoAttachController::setPastePreviewOpen(bool open)
{
    if (open == _pastePreviewOpen)
        return;
    _pastePreviewOpen = open;
    Q_EMIT changed();
}

void VomoAttachController::bindComposer(std::function<void()> clearText, std::function<QString()> readText)
{
    _clearComposerText = std::move(clearText);
    _readComposerText = std::move(readText);
}

void VomoAttachController::unbindComposer()
{
    _clearComposerText = nullptr;
    _readComposerText = nullptr;
}

} // namespace ostrel
