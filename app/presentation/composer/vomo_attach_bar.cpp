/*
 * Shows the staged attachments as a row of square tiles beside a cancel control, with a caption
 * field and a key hint below. The controller holds the data: its changed signal, like a theme
 * change, runs _rebuild, which sets visibility, colours, tiles and caption from it. Typed text
 * goes the other way, from the field to setCaption, and _syncing keeps the two directions from
 * feeding each other. Sending and cancelling are left to the callbacks given to the constructor.
 */
#include "presentation/composer/vomo_attach_bar.h"

#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/composer/composer_glyphs.h"
#include "presentation/composer/paste_image.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/media/video_thumbnail_service.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

constexpr int kCancel = 28;
constexpr int kGap = 6;
constexpr qreal kCaptionFontPx = 15;

// Returns a centred square of side by side pixels, or a null image when the file cannot be read.
// For a 400x200 picture and side 100 the scale is max(0.25, 0.5) = 0.5, so it is decoded at
// 200x100 and the crop starts at x = 50.
QImage decodeCropped(const QString &path, int side)
{
    QImageReader reader(path);
    // Applies the orientation stored in the file on read, while size() reports the size before it.
    // The scaled size covers the square on both sides, so a quarter turn still fills the tile.
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid() && !full.isEmpty()) {
        // Decode no larger than needed to fill the tile.
        const qreal scale = std::max(qreal(side) / full.width(), qreal(side) / full.height());
        // Rounding up keeps both sides at least as long as the tile. Smaller pictures are read as
        // they are and enlarged below.
        if (scale < 1.0)
            reader.setScaledSize(QSize(std::max(1, int(std::ceil(full.width() * scale))),
                                       std::max(1, int(std::ceil(full.height() * scale)))));
    }
    QImage img = reader.read();
    if (img.isNull())
        return {};
    // Expanding makes the shorter side equal to side and the other no shorter, so the crop offsets
    // below cannot be negative. This also fits pictures whose size the reader could not tell
    // beforehand.
    img = img.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return img.copy((img.width() - side) / 2, (img.height() - side) / 2, side, side);
}

// The cancel control: a 28 px bordered square with an x, brighter while hovered.
class AttachCancelButton final : public QWidget {
public:
    AttachCancelButton(std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), _onTap(std::move(onTap)), _theme(new VomoThemeLink(this))
    {
        // As tall as a tile, so the area above and below the drawn square takes clicks too.
        setFixedSize(kCancel, VomoAttachBar::kThumb);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        setObjectName(QStringLiteral("attachCancel"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The half pixel offsets put the 1 px pen on pixel centres, which keeps the border sharp.
        const QRectF box(0.5, (height() - kCancel) / 2.0 + 0.5, kCancel - 1, kCancel - 1);
        p.setPen(QPen(c.border, 1));
        p.setBrush(_hover ? c.hoverBg : c.cardBg);
        p.drawRoundedRect(box, 6, 6);
        ComposerGlyphs::paint(p, QStringLiteral("x"), QRectF(box.center() - QPointF(8, 8), QSizeF(16, 16)),
                              _hover ? c.text : c.textSecondary);
    }
    void enterEvent(QEnterEvent *) override
    {
        _hover = true;
        update();
    }
    void leaveEvent(QEvent *) override
    {
        _hover = false;
        update();
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // Releasing outside the widget does nothing, so a press can be taken back by dragging
        // away. The _onTap test matters because calling an empty std::function throws.
        if (rect().contains(e->position().toPoint()) && _onTap)
            _onTap();
    }

private:
    std::function<void()> _onTap;
    VomoThemeLink *_theme;
    bool _hover = false;
};

// The "+N" tile after the fourth thumbnail.
class AttachOverflow final : public QWidget {
public:
    AttachOverflow(QString text, QWidget *parent) : QWidget(parent), _text(std::move(text)), _theme(new VomoThemeLink(this))
    {
        setFixedSize(VomoAttachBar::kThumb, VomoAttachBar::kThumb);
        setObjectName(QStringLiteral("attachOverflow"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(c.border, 1));
        p.setBrush(c.cardBg);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.setPen(c.text);
        p.setFont(VomoType::sansStyle(15, 600).font());
        p.drawText(rect(), Qt::AlignCenter, _text);
    }

private:
    QString _text;
    VomoThemeLink *_theme;
};

// Identifies a tile for the comparison in _rebuild. Anything else that should make a tile be drawn
// anew when it changes has to become part of this key.
QString tileKey(const StagedAttachFile &f) { return f.file.path + QLatin1Char('\n') + f.mime; }

} // namespace

// Chooses how the tile is drawn from the MIME type. Pictures are decoded here, before the
// constructor returns, while a video's still is fetched later; an image without a path, or one
// that cannot be decoded, stays a plain file tile.
VomoAttachThumb::VomoAttachThumb(const StagedAttachFile &file, QWidget *parent)
    : QWidget(parent), _kind(Kind::file), _name(file.name()), _theme(new VomoThemeLink(this))
{
    setFixedSize(VomoAttachBar::kThumb, VomoAttachBar::kThumb);
    setObjectName(QStringLiteral("attachThumb"));
    setToolTip(_name);
    if (isImageMime(file.mime) && !file.file.path.isEmpty()) {
        // Decodes in device pixels: at a ratio of 2 the picture has twice the tile's side, and
        // paintEvent scales it into the box without blur.
        _image = decodeCropped(file.file.path, VomoAttachBar::kThumb * std::max<qreal>(1, devicePixelRatioF()));
        _kind = _image.isNull() ? Kind::file : Kind::image;
    } else if (file.mime.startsWith(QLatin1String("video/"))) {
        _kind = Kind::video;
        if (!file.file.path.isEmpty()) {
            // The still frame comes after the tile's first frame; the film glyph stands in until then.
            QPointer<VomoAttachThumb> self(this);
            const QString path = file.file.path;
            // With this as the context object, the timer does not fire once the tile is destroyed.
            QTimer::singleShot(0, this, [self, path] {
                // The coroutine gets the tile and path as parameters, which are copied into its
                // frame. Captures would live in the lambda object, which is gone by the time the
                // coroutine resumes after co_await.
                [](QPointer<VomoAttachThumb> thumb, QString video) -> QCoro::Task<> {
                    const std::optional<QString> still = co_await VideoThumbnailService::get(video, std::nullopt,
                                                                                            std::nullopt, true);
                    // _rebuild may have dropped the tile during the wait, so the pointer has to be
                    // tested before anything of the tile is touched.
                    if (!thumb || !still)
                        co_return;
                    const QImage img = decodeCropped(*still, VomoAttachBar::kThumb *
                                                                 std::max<qreal>(1, thumb->devicePixelRatioF()));
                    if (img.isNull())
                        co_return;
                    // _kind stays video, so the next paint puts the frame where the film glyph was
                    // and keeps the badge.
                    thumb->_image = img;
                    thumb->update();
                }(self, path);
            });
        }
    }
}

void VomoAttachThumb::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(box, 8, 8);
    p.fillPath(clip, c.cardBg);
    const qreal s = 20;
    const QRectF glyph(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    switch (_kind) {
    case Kind::image:
        p.save();
        // The clip gives the square picture the tile's rounded corners; restore lifts it again
        // before the border is drawn.
        p.setClipPath(clip);
        p.drawImage(box, _image);
        p.restore();
        break;
    case Kind::video: {
        if (_image.isNull()) {
            ComposerGlyphs::paint(p, QStringLiteral("film"), glyph, c.accent);
        } else {
            p.save();
            p.setClipPath(clip);
            p.drawImage(box, _image);
            p.restore();
        }
        const QFont f = VomoType::sansStyle(8, 600).font();
        p.setFont(f);
        const QString label = QStringLiteral("Video");
        // The badge is as wide as its text plus 4 px on either side, so it follows the font.
        const QRectF badge(4, 4, QFontMetricsF(f).horizontalAdvance(label) + 8, 13);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 150));
        p.drawRoundedRect(badge, 4, 4);
        p.setPen(Qt::white);
        p.drawText(badge, Qt::AlignCenter, label);
        break;
    }
    case Kind::file: {
        // Raised 6 px to leave room for the name line at the bottom.
        ComposerGlyphs::paint(p, QStringLiteral("file"), glyph.translated(0, -6), c.accent);
        const QFont f = VomoType::sansStyle(8).font();
        p.setFont(f);
        p.setPen(c.textSecondary);
        const QRectF line(4, box.bottom() - 16, box.width() - 8, 12);
        p.drawText(line, Qt::AlignCenter, QFontMetricsF(f).elidedText(_name, Qt::ElideRight, line.width()));
        break;
    }
    }
    // The border comes last so that it lies over the edge of the picture.
    p.setPen(QPen(c.border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, 8, 8);
}

// Builds the child widgets, connects them and then fills them through _rebuild. The row, caption
// and hint are created without a parent; the scroll area and the bar's layout take them over.
VomoAttachBar::VomoAttachBar(VomoAttachController *controller, std::function<void()> onCancel,
                             std::function<void()> onSend, std::function<void()> onPaste, QWidget *parent)
    : QWidget(parent), _controller(controller), _onSend(std::move(onSend)), _row(new QWidget),
      _rowLayout(new QHBoxLayout(_row)), _caption(new QPlainTextEdit), _hint(new QLabel),
      _theme(new VomoThemeLink(this, [this] { _rebuild(); }))
{
    setObjectName(QStringLiteral("attachBar"));
    auto *cancel = new AttachCancelButton(std::move(onCancel), this);
    _rowLayout->setContentsMargins(0, 0, 0, 0);
    _rowLayout->setSpacing(kGap);
    // The stretch stays last and pushes the tiles to the left; _rebuild inserts them in front of
    // it.
    _rowLayout->addStretch(1);
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // With both scroll bars off and the row inside a scroll area, many tiles do not force the bar
    // to grow wider.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setFixedHeight(kThumb);
    scroll->setWidget(_row);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    scroll->viewport()->setAutoFillBackground(false);
    _row->setAutoFillBackground(false);

    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(8);
    top->addWidget(cancel);
    top->addWidget(scroll, 1);

    _caption->setObjectName(QStringLiteral("attachCaption"));
    _caption->setFrameShape(QFrame::NoFrame);
    _caption->setFont(VomoType::sansStyle(kCaptionFontPx).font());
    _caption->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _caption->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without a margin the text height is just lines times line height, as _fitCaption reckons.
    _caption->document()->setDocumentMargin(0);
    _caption->setTabChangesFocus(true);
    _caption->setFixedHeight(kCaptionMin);
    _caption->installEventFilter(this);
    // Hands over a getter instead of the controller itself, so the paste code asks for it at the
    // time of use.
    installPasteImageActions(_caption, [c = _controller] { return c.data(); }, std::move(onPaste));
    connect(_caption, &QPlainTextEdit::textChanged, this, [this] {
        if (_syncing)
            return;
        _fitCaption();
        if (_controller) {
            // If setCaption makes the controller emit changed, _rebuild runs inside this call. The
            // flag makes _syncCaption return at once, so the field is not rewritten while the user
            // types.
            _syncing = true;
            _controller->setCaption(_caption->toPlainText());
            _syncing = false;
        }
    });

    _hint->setText(keyHint());
    _hint->setFont(VomoType::sansStyle(11).font());

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(10, 8, 8, 6);
    col->setSpacing(6);
    col->addLayout(top);
    col->addWidget(_caption);
    col->addWidget(_hint);

    if (_controller)
        connect(_controller, &VomoAttachController::changed, this, &VomoAttachBar::_rebuild);
    // The controller may already hold files, for which no changed signal will come, so the first
    // fill is made by hand.
    _rebuild();
}

QString VomoAttachBar::captionHint()
{
    return vomoPick(AppLocalizations::of(), "Add a caption…", "Добавить подпись…", "Додати підпис…");
}

QString VomoAttachBar::keyHint()
{
    return QStringLiteral("Enter to send · Shift+Enter for new line · Esc to cancel");
}

bool VomoAttachBar::shown() const
{
    // The bar gives way to the paste preview while that is open, though files are still pending.
    return _controller && _controller->hasPending() && !_controller->pastePreviewOpen();
}

QList<QWidget *> VomoAttachBar::tiles() const { return _tiles; }

QString VomoAttachBar::overflowText() const { return _overflow; }

// Brings the whole bar in line with the controller and theme. It can run often, even for a caption
// edit, so the costly or disruptive steps, such as the style sheet, tiles and focus, are each done
// only on a real change.
void VomoAttachBar::_rebuild()
{
    const auto &c = _theme->colors();
    const bool show = shown();
    setVisible(show);
    _caption->setPlaceholderText(captionHint());
    const QString style = QStringLiteral("QPlainTextEdit{border:none;background:transparent;color:%1;}").arg(c.text.name());
    // Setting a style sheet makes Qt restyle the widget even if the text is the same.
    if (_caption->styleSheet() != style)
        _caption->setStyleSheet(style);
    QPalette pal = _caption->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, c.text);
    pal.setColor(QPalette::PlaceholderText, c.textMuted);
    _caption->setPalette(pal);
    _caption->viewport()->setAutoFillBackground(false);
    QPalette hp = _hint->palette();
    hp.setColor(QPalette::WindowText, c.textMuted);
    _hint->setPalette(hp);

    const QList<StagedAttachFile> files = _controller ? _controller->files() : QList<StagedAttachFile>{};
    QStringList keys;
    for (qsizetype i = 0; i < std::min<qsizetype>(files.size(), kMaxThumbs); ++i)
        keys << tileKey(files[i]);
    const QString overflow = files.size() > kMaxThumbs ? QStringLiteral("+%1").arg(files.size() - kMaxThumbs) : QString();
    // The overflow text is part of the comparison, so a file added beyond the limit still updates
    // the row. If kMaxThumbs is 4, six files give four tile keys and "+2".
    keys << overflow;
    if (keys != _shownKeys) {
        _shownKeys = keys;
        for (QWidget *t : std::as_const(_tiles)) {
            _rowLayout->removeWidget(t);
            // Deletion waits for the event loop, so a tile that is still handling an event is not
            // destroyed under it.
            t->deleteLater();
        }
        _tiles.clear();
        int at = 0;
        for (qsizetype i = 0; i < std::min<qsizetype>(files.size(), kMaxThumbs); ++i) {
            auto *thumb = new VomoAttachThumb(files[i], _row);
            _rowLayout->insertWidget(at++, thumb);
            _tiles << thumb;
        }
        _overflow = overflow;
        if (!overflow.isEmpty()) {
            auto *more = new AttachOverflow(overflow, _row);
            _rowLayout->insertWidget(at++, more);
            _tiles << more;
        }
    }
    _syncCaption();
    // Only the change from hidden to shown moves the focus; later updates leave it where the user
    // put it.
    if (show && !_wasShown) {
        // The caption takes the focus once the bar is on screen.
        QPointer<QPlainTextEdit> field = _caption;
        QTimer::singleShot(0, this, [field] {
            // The bar may have been hidden again before the timer fires.
            if (field && field->isVisible())
                field->setFocus(Qt::OtherFocusReason);
        });
    }
    _wasShown = show;
    update();
}

void VomoAttachBar::_syncCaption()
{
    if (_syncing || !_controller)
        return;
    const QString text = _controller->caption();
    // Equal text is left alone because setPlainText would reset the cursor and the undo history.
    if (_caption->toPlainText() == text)
        return;
    // Keeps the textChanged handler from writing the text back to the controller. That handler
    // also skips its fitting, hence the explicit _fitCaption call afterwards.
    _syncing = true;
    _caption->setPlainText(text);
    _caption->moveCursor(QTextCursor::End);
    _syncing = false;
    _fitCaption();
}

// Sets the field's height from its number of wrapped lines, between kCaptionMin and kCaptionMax.
void VomoAttachBar::_fitCaption()
{
    const QFontMetricsF fm(_caption->font());
    const qreal lineH = std::max<qreal>(kCaptionMin, fm.lineSpacing());
    // The lower bound of 40 avoids a division by zero before the field has a real width.
    const qreal width = std::max(40, _caption->viewport()->width());
    int lines = 0;
    for (QTextBlock b = _caption->document()->begin(); b.isValid(); b = b.next()) {
        const QTextLayout *layout = b.layout();
        // A block not laid out yet is estimated from its text width: 250 px of text in a 100 px
        // field gives int(2.5) + 1 = 3 lines.
        lines += layout && layout->lineCount() > 0 ? layout->lineCount()
                                                   : std::max(1, int(fm.horizontalAdvance(b.text()) / width) + 1);
    }
    const int h = std::clamp(int(std::ceil(std::max(1, lines) * lineH)), kCaptionMin, kCaptionMax);
    if (_caption->height() != h) {
        _caption->setFixedHeight(h);
        // Scrolling is needed only once the height has reached its limit; below that all lines
        // fit.
        _caption->setVerticalScrollBarPolicy(h >= kCaptionMax ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    }
}

bool VomoAttachBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _caption && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Returning false passes the key on to the caption. A held Enter therefore calls _onSend
        // once, and Enter sends nothing while the paste preview is open.
        if (key->isAutoRepeat() || (_controller && _controller->pastePreviewOpen()))
            return false;
        // Key_Enter is the one on the number pad. With Shift the key goes on to the field and
        // starts a new line; otherwise it is swallowed, so no line break gets into the caption.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            if (_onSend)
                _onSend();
            return true;
        }
    }
    // A new width can wrap the text differently. The fit waits until the resize has been handled,
    // and since it acts only on a changed height, the resize it causes itself does not go on
    // forever.
    if (watched == _caption && event->type() == QEvent::Resize)
        QTimer::singleShot(0, this, [this] { _fitCaption(); });
    return QWidget::eventFilter(watched, event);
}

void VomoAttachBar::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    const QRectF r(rect());
    const qreal k = 8;
    // Rounded upper corners, square lower ones.
    box.moveTo(r.left(), r.bottom());
    box.lineTo(r.left(), r.top() + k);
    box.quadTo(r.left(), r.top(), r.left() + k, r.top());
    box.lineTo(r.right() - k, r.top());
    box.quadTo(r.right(), r.top(), r.right(), r.top() + k);
    box.lineTo(r.right(), r.bottom());
    box.closeSubpath();
    p.fillPath(box, c.chipBg);
    p.save();
    p.setClipPath(box);
    // The accent stripe is clipped to the box so that it follows the rounded upper left corner.
    p.fillRect(QRectF(0, 0, 3, height()), c.accent);
    p.restore();
}

} // namespace ostrel
