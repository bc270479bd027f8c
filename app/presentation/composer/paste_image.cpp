/*
 * Carries a clipboard image from the shortcut, the context menu or a host push to the attachment
 * controller. The routes meet in stageClipboardBytes, which writes the PNG into a new folder,
 * records the file as owned and stages it. The shortcut and the menu first read the clipboard and
 * go back to text when nothing was staged; a host push brings its bytes along and has no such
 * fallback. Reading suspends, so fields and controllers are held through QPointer and checked
 * again afterwards.
 */
#include "presentation/composer/paste_image.h"

#include "crypto/e2e/e2e_background.h"
#include "data/services/clipboard_image.h"
#include "presentation/composer/vomo_attach_controller.h"

#include <QAction>
#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSet>
#include <QStandardPaths>

namespace ostrel {

namespace {

// Absolute paths, kept for the life of the process: files left by an earlier run are not
// recognised. The set has no lock, so its users must stay on one thread.
QSet<QString> &ownedFiles()
{
    static QSet<QString> files;
    return files;
}

// The clipboard is read here, on the interface thread; the encoding is left to the caller.
QImage desktopClipboardImage()
{
    const QMimeData *data = QGuiApplication::clipboard() ? QGuiApplication::clipboard()->mimeData() : nullptr;
    if (!data || !data->hasImage())
        return {};
    return qvariant_cast<QImage>(data->imageData());
}

// Works on its argument alone, which lets it run on a background thread. A failed save and an
// empty result both give nullopt.
std::optional<QByteArray> encodePng(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty())
        return std::nullopt;
    return png;
}

// Qt sends ShortcutOverride ahead of the key press, so the filter has to recognise both.
bool isPasteKey(QEvent *event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    return static_cast<QKeyEvent *>(event)->matches(QKeySequence::Paste);
}

// Ctrl+V on a field: an image wins over text.
class PasteImageFilter final : public QObject {
public:
    PasteImageFilter(QPlainTextEdit *field, VomoAttachControllerSource controller, std::function<void()> present)
        : QObject(field), _field(field), _controller(std::move(controller)), _present(std::move(present))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != _field || !isPasteKey(event))
            return false;
        // Accepting the override makes Qt deliver the keys to the field as a key press instead of
        // triggering a shortcut bound to them.
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        if (_field->isReadOnly() || !_field->isEnabled())
            return false;
        // The controller is looked up at the moment of the key press. The event is consumed at
        // once, before it is known whether there is an image, so paste must itself insert the text
        // if there is none.
        paste(_field, _controller ? _controller() : nullptr, _present);
        return true;
    }

private:
    static QCoro::Task<> paste(QPointer<QPlainTextEdit> field, QPointer<VomoAttachController> controller,
                               std::function<void()> present)
    {
        const bool staged = co_await stageClipboardImage(controller);
        if (staged) {
            if (present)
                present();
        } else if (field) {
            field->paste();
        }
    }

    QPlainTextEdit *_field;
    VomoAttachControllerSource _controller;
    std::function<void()> _present;
};

// Like the filter's paste, but the text fallback depends on fallBack: an item enabled just for an
// image must not paste text.
QCoro::Task<> pasteFromMenu(QPointer<QPlainTextEdit> field, QPointer<VomoAttachController> controller,
                            std::function<void()> present, bool fallBack)
{
    const bool staged = co_await stageClipboardImage(controller);
    if (staged) {
        if (present)
            present();
    } else if (fallBack && field) {
        field->paste();
    }
}

} // namespace

// An empty answer from the host counts as none. The desktop clipboard is read after that wait, so
// it is seen as it stands then.
QCoro::Task<std::optional<QByteArray>> readClipboardImagePng()
{
    std::optional<QByteArray> host = co_await ClipboardImage::read();
    if (host && !host->isEmpty())
        co_return host;
    const QImage image = desktopClipboardImage();
    if (image.isNull())
        co_return std::nullopt;
    // A screenshot-sized picture takes a noticeable time to compress.
    auto encode = runInBackground([image] { return encodePng(image); });
    std::optional<QByteArray> png = co_await std::move(encode);
    co_return png;
}

QCoro::Task<bool> clipboardHasImage()
{
    if (co_await ClipboardImage::hasImage())
        co_return true;
    const QMimeData *data = QGuiApplication::clipboard() ? QGuiApplication::clipboard()->mimeData() : nullptr;
    co_return data && data->hasImage();
}

QString makePasteFolder(const QString &parent)
{
    const QString base = parent.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::TempLocation) : parent;
    if (base.isEmpty() || !QDir().mkpath(base))
        return {};
    // Milliseconds times 1000 leave room for 1000 names per tick: at 1700 ms the first folder gets
    // 1700000 and a second in the same tick 1700001.
    qint64 stamp = QDateTime::currentMSecsSinceEpoch() * 1000;
    static qint64 last = 0;
    // Two pastes within one clock tick still get folders of their own.
    stamp = std::max(stamp, last + 1);
    // A name already taken moves the stamp on by one; after 32 failures, for instance in a folder
    // that cannot be written, the result is empty.
    for (int attempt = 0; attempt < 32; ++attempt, ++stamp) {
        const QString path = QDir(base).filePath(QStringLiteral("ostrel_paste_%1").arg(stamp));
        // mkdir with permissions creates the folder for the owner only and fails when the name exists, so a
        // folder planted by someone else is never used.
        if (QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            last = stamp;
            return path;
        }
    }
    return {};
}

void markOwnedTempFile(const QString &path) { ownedFiles().insert(QFileInfo(path).absoluteFilePath()); }

bool isOwnedTempFile(const QString &path)
{
    return !path.isEmpty() && ownedFiles().contains(QFileInfo(path).absoluteFilePath());
}

void deleteOwnedTempFile(const QString &path)
{
    const QString abs = QFileInfo(path).absoluteFilePath();
    // Paths not on the list are left alone, so a file the user picked is not deleted. The entry
    // goes first, which makes a second call harmless.
    if (!ownedFiles().remove(abs))
        return;
    QFile::remove(abs);
    const QDir folder = QFileInfo(abs).absoluteDir();
    // The name check spares folders not made for a paste, such as one that holds recordings.
    if (folder.dirName().startsWith(QLatin1String("ostrel_paste_")) && folder.isEmpty())
        QDir().rmdir(folder.absolutePath());
}

QCoro::Task<bool> stageClipboardBytes(QPointer<VomoAttachController> controller, QByteArray bytes)
{
    if (bytes.isEmpty() || !controller)
        co_return false;
    const QString folder = makePasteFolder();
    if (folder.isEmpty()) {
        qWarning().noquote() << "[paste] could not create a folder for the pasted image";
        co_return false;
    }
    const QString path = QDir(folder).filePath(QStringLiteral("pasted.png"));
    QFile out(path);
    // NewOnly refuses an existing file. A short write or a failed flush, as on a full disk, counts
    // as failure too, and both file and folder are removed.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || out.write(bytes) != bytes.size() || !out.flush()) {
        qWarning().noquote() << "[paste] could not write the pasted image";
        out.close();
        QFile::remove(path);
        QDir().rmdir(folder);
        co_return false;
    }
    out.close();
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    markOwnedTempFile(path);
    // The file has to be marked before this point, as deleteOwnedTempFile ignores unmarked paths.
    if (!controller) {
        deleteOwnedTempFile(path);
        co_return false;
    }
    controller->stage({AttachFileRef{path, QStringLiteral("image/png"), std::nullopt}});
    co_return true;
}

QCoro::Task<bool> stageClipboardImage(QPointer<VomoAttachController> controller)
{
    const std::optional<QByteArray> png = co_await readClipboardImagePng();
    if (!png || png->isEmpty())
        co_return false;
    co_return co_await stageClipboardBytes(controller, *png);
}

void installPasteImageActions(QPlainTextEdit *field, VomoAttachControllerSource controller,
                              std::function<void()> present)
{
    // The filter is a child of the field and goes with it.
    field->installEventFilter(new PasteImageFilter(field, controller, present));
    field->setContextMenuPolicy(Qt::CustomContextMenu);
    // The field is also the context object, so the captured pointer is not used after its death.
    // The controller is looked up anew for each menu.
    QObject::connect(field, &QWidget::customContextMenuRequested, field,
                     [field, controller, present](const QPoint &pos) {
                         QMenu *menu = pasteImageContextMenu(field, controller ? controller() : nullptr, present, pos);
                         menu->popup(field->viewport()->mapToGlobal(pos));
                     });
}

QMenu *pasteImageContextMenu(QPlainTextEdit *field, QPointer<VomoAttachController> controller,
                             std::function<void()> present, const QPoint &pos)
{
    QMenu *menu = field->createStandardContextMenu(pos);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *paste = nullptr;
    // The item is found by object name, which does not change with the language as its label does.
    // Without one the standard menu is returned as it is.
    for (QAction *a : menu->actions())
        if (a->objectName() == QLatin1String("edit-paste"))
            paste = a;
    if (!paste)
        return menu;
    QPointer<QPlainTextEdit> guard = field;
    // Read before the item may be enabled for an image below, so it still tells whether there was
    // text to paste.
    const bool textPaste = paste->isEnabled();
    // The item keeps its label and place; its action tries the image first.
    QObject::disconnect(paste, &QAction::triggered, nullptr, nullptr);
    QObject::connect(paste, &QAction::triggered, field, [guard, controller, present, textPaste] {
        pasteFromMenu(guard, controller, present, textPaste);
    });
    if (!textPaste && !field->isReadOnly()) {
        // No text to paste: the item is offered once the clipboard reports an image.
        QPointer<QAction> item = paste;
        // The item is a parameter, not a capture: parameters are copied into the coroutine's
        // frame, while captures would die with this temporary lambda at the first suspension. The
        // menu may close meanwhile, hence the QPointer.
        [](QPointer<QAction> item) -> QCoro::Task<> {
            const bool image = co_await clipboardHasImage();
            if (item && image)
                item->setEnabled(true);
        }(item);
    }
    return menu;
}

void listenForPastedImages(QObject *owner, VomoAttachControllerSource controller, std::function<void()> present)
{
    ClipboardImage::ensureListening();
    // Using owner as context ends the connection with it; a staging already under way still
    // finishes and calls present.
    QObject::connect(ClipboardImage::pasted(), &PastedImages::pasted, owner,
                     [controller, present](const QByteArray &png) {
                         // Controller, bytes and callback are passed as parameters so that they
                         // live in the coroutine's frame across the wait.
                         [](QPointer<VomoAttachController> c, QByteArray bytes,
                            std::function<void()> present) -> QCoro::Task<> {
                             if (co_await stageClipboardBytes(c, bytes) && present)
                                 present();
                         }(controller ? controller() : nullptr, png, present);
                     });
}

} // namespace ostrel
