/*
 * Shows pasted files in a sheet over the whole window, with a preview of the first one, a caption
 * field, a smiley picker and a send button. The attach controller owns the files and the caption:
 * edits in the field are pushed to it, and its changed signal brings caption and preview back,
 * with _syncing stopping the echo. _layout places the child widgets from sheetRect, and paintEvent
 * draws around the places they were given, so geometry changes must go through _layout first.
 * Sending, closing and dismissing meet in _finish, which emits finished once; showVomoPasteOverlay
 * listens there to clean up.
 */
#include "presentation/composer/vomo_paste_overlay.h"

#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/composer/composer_glyphs.h"
#include "presentation/composer/composer_port.h"
#include "presentation/composer/vomo_attach_bar.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_recording_bar.h"
#include "presentation/composer/vomo_smiley_picker.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_glyphs.h"
#include "presentation/widgets/vomo_lime_orb.h"

#include <QDebug>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>

#include <cmath>

namespace ostrel {

namespace {

constexpr int kHeaderTop = 20;
constexpr int kHeaderH = 40;
// 20 + 40 + 8 = 68 px below the sheet's top edge, so the pill follows any change to the header.
constexpr int kPillTop = kHeaderTop + kHeaderH + 8;
constexpr int kPillH = 22;
constexpr int kSide = 16;
constexpr int kOrb = 40;
constexpr int kToggle = 32;
// Pulling the sheet down by more than this many pixels dismisses it on release.
constexpr int kDismissDrag = 96;
const QColor kPreviewBg(0x0D, 0x15, 0x12);

// A round button with a glyph: the sheet's close button and the caption's smiley toggle.
class CircleButton final : public QWidget {
public:
    CircleButton(QString glyph, int size, int glyphSize, std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), _glyph(std::move(glyph)), _glyphSize(glyphSize), _onTap(std::move(onTap)),
          _theme(new VomoThemeLink(this))
    {
        setFixedSize(size, size);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
    }
    void setOn(bool on)
    {
        _on = on;
        update();
    }
    // When false, the disc is always drawn and the glyph takes the text colour. When true, the
    // disc shows only while the button is on or hovered, and the glyph turns to the accent colour
    // while on.
    bool toggle = false;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool disc = toggle ? _on : true;
        if (disc || underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(c.hoverBg);
            p.drawEllipse(QRectF(rect()));
        }
        const QColor fg = toggle ? (_on ? c.accent : c.textSecondary) : c.text;
        ComposerGlyphs::paint(p, _glyph,
                              QRectF((width() - _glyphSize) / 2.0, (height() - _glyphSize) / 2.0, _glyphSize, _glyphSize),
                              fg);
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        if (rect().contains(e->position().toPoint()) && _onTap)
            _onTap();
    }

private:
    QString _glyph;
    int _glyphSize;
    std::function<void()> _onTap;
    VomoThemeLink *_theme;
    bool _on = false;
};

class SendGlyph final : public QWidget {
public:
    explicit SendGlyph(QWidget *parent = nullptr) : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        setFixedSize(18, 18);
        // Presses pass through the glyph to the widget it sits on, so it cannot swallow a tap
        // meant for the orb.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        VomoGlyphs::paint(p, QStringLiteral("send"), QRectF(rect()), _theme->colors().onAccent, 2);
    }

private:
    VomoThemeLink *_theme;
};

QString readErrorText(const QString &path)
{
    // Shows only the last part of the path: "/tmp/a.png" gives "a.png". Without a slash
    // lastIndexOf returns -1, so mid(0) keeps the whole string.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return vomoPick(AppLocalizations::of(), "Could not read ", "Не удалось прочитать ", "Не вдалося прочитати ") + name;
}

} // namespace

VomoPasteOverlay::VomoPasteOverlay(QWidget *window, VomoAttachController *controller, VomoComposerPort &port)
    : QWidget(window), _controller(controller), _port(port), _caption(new QPlainTextEdit(this)),
      _theme(new VomoThemeLink(this, [this] { _syncCaption(); }))
{
    setObjectName(QStringLiteral("pasteOverlay"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto *closeBtn = new CircleButton(QStringLiteral("x"), kOrb, 18, [this] { close(); }, this);
    closeBtn->setToolTip(QWidget::tr("Close"));
    closeBtn->setObjectName(QStringLiteral("pasteClose"));
    _closeButton = closeBtn;
    auto *toggle = new CircleButton(QStringLiteral("smile"), kToggle, 18, [this] { togglePicker(); }, this);
    toggle->toggle = true;
    toggle->setObjectName(QStringLiteral("pasteSmileyToggle"));
    _smileyToggle = toggle;
    _sendOrb = new VomoLimeOrb(new SendGlyph, kOrb, std::nullopt, this);
    _sendOrb->setObjectName(QStringLiteral("pasteSend"));
    _sendOrb->setTapAction([this] { send(); });
    _picker = new VomoSmileyPicker([this](const QString &id) { insertSmiley(id); }, [this] { togglePicker(); }, false,
                                   this);
    _picker->hide();

    _caption->setObjectName(QStringLiteral("pasteCaption"));
    _caption->setFrameShape(QFrame::NoFrame);
    _caption->setFont(VomoType::sansStyle(15).font());
    _caption->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _caption->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _caption->document()->setDocumentMargin(0);
    // Tab moves the focus on to the next widget instead of typing a tab into the caption.
    _caption->setTabChangesFocus(true);
    _caption->setPlaceholderText(VomoAttachBar::captionHint());
    _caption->installEventFilter(this);
    connect(_caption, &QPlainTextEdit::textChanged, this, [this] {
        if (_syncing)
            return;
        if (_controller) {
            // If setCaption makes the controller emit changed, _syncCaption runs inside this call.
            // The flag keeps it from rewriting the field, which would throw the cursor to the end
            // while the user types.
            _syncing = true;
            _controller->setCaption(_caption->toPlainText());
            _syncing = false;
        }
        _layout();
    });
    if (_controller)
        connect(_controller, &VomoAttachController::changed, this, [this] {
            _syncCaption();
            _loadPreview();
            update();
        });

    setGeometry(window->rect());
    // The overlay is a plain child with no layout to stretch it, so eventFilter copies the
    // window's new size on each resize.
    window->installEventFilter(this);
    _syncCaption();
    _loadPreview();
    _layout();
    show();
    raise();
    QPointer<QPlainTextEdit> field = _caption;
    // Focus is taken a turn later, once construction is over and the overlay has been shown.
    QTimer::singleShot(0, this, [field] {
        if (field)
            field->setFocus(Qt::OtherFocusReason);
    });
}

VomoPasteOverlay::~VomoPasteOverlay() = default;

QString VomoPasteOverlay::title() { return vomoPick(AppLocalizations::of(), "Clipboard", "Буфер обмена", "Буфер обміну"); }

QString VomoPasteOverlay::pill()
{
    return vomoPick(AppLocalizations::of(), "Message Preview", "Предпросмотр сообщения", "Попередній перегляд");
}

QRect VomoPasteOverlay::sheetRect() const
{
    // The sheet is centred and stands on the window's bottom edge, at most 90% of the window high.
    // A drag offset moves it down without resizing it: at offset 30 the top edge sits 30 px lower
    // and the last 30 px fall outside the window.
    const int w = std::min(kMaxWidth, width());
    const int h = std::min(kMaxHeight, int(height() * 0.9));
    return {(width() - w) / 2, height() - h + int(std::max<qreal>(0, _dragOffset)), w, h};
}

QString VomoPasteOverlay::badgeText() const
{
    const qsizetype n = _controller ? _controller->files().size() : 0;
    // The preview already shows one file, so three files give "+2" and a single file gives no
    // badge.
    return n > 1 ? QStringLiteral("+%1").arg(n - 1) : QString();
}

bool VomoPasteOverlay::previewBroken() const { return _preview.isNull(); }

void VomoPasteOverlay::_loadPreview()
{
    const QList<StagedAttachFile> files = _controller ? _controller->files() : QList<StagedAttachFile>{};
    const QString path = files.isEmpty() ? QString() : files.first().file.path;
    // An unchanged path is skipped only if its image loaded. A file that failed to decode is tried
    // again at every change of the controller.
    if (path == _previewPath && !(_preview.isNull() && !path.isEmpty()))
        return;
    _previewPath = path;
    _preview = QImage();
    if (path.isEmpty())
        return;
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    const QSize cap(kMaxWidth * 2, kMaxHeight * 2);
    // Large images are decoded straight to a smaller size, at most twice the sheet's limits each
    // way, so a huge picture is not held in full. Smaller ones, and those whose size the reader
    // cannot tell beforehand, are read as they are.
    if (full.isValid() && (full.width() > cap.width() || full.height() > cap.height()))
        reader.setScaledSize(full.scaled(cap, Qt::KeepAspectRatio));
    // A failed read leaves a null image, which previewBroken reports and paintEvent replaces with
    // a glyph.
    _preview = reader.read();
}

// Does two jobs: recolours the field for the current theme, then copies the controller's caption
// into it. The theme link and the controller's changed signal both call it, so either part must be
// harmless when nothing changed.
void VomoPasteOverlay::_syncCaption()
{
    const auto &c = _theme->colors();
    const QString style = QStringLiteral("QPlainTextEdit{border:none;background:transparent;color:%1;}").arg(c.text.name());
    // Setting a style sheet makes Qt restyle the widget, so it is done only when the text colour
    // differs.
    if (_caption->styleSheet() != style)
        _caption->setStyleSheet(style);
    QPalette pal = _caption->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, c.text);
    pal.setColor(QPalette::PlaceholderText, c.textMuted);
    _caption->setPalette(pal);
    _caption->viewport()->setAutoFillBackground(false);
    // Equal text is left alone because setPlainText would reset the cursor and the undo history.
    if (_syncing || !_controller || _caption->toPlainText() == _controller->caption())
        return;
    _syncing = true;
    _caption->setPlainText(_controller->caption());
    _caption->moveCursor(QTextCursor::End);
    _syncing = false;
}

// Works from the bottom up: the caption's line count gives the field height, that gives the bar
// height, and the toggle, orb and picker are placed from the bar. It runs after anything that
// alters these inputs: text, window size, drag offset or picker state.
void VomoPasteOverlay::_layout()
{
    const QRect sheet = sheetRect();
    _closeButton->move(sheet.left() + 12, sheet.top() + kHeaderTop);
    // Caption: one to five lines.
    const QFontMetricsF fm(_caption->font());
    const qreal lineH = std::ceil(fm.lineSpacing());
    // The floor of 40 keeps the division below sound while the viewport has next to no width.
    const qreal width = std::max(40, _caption->viewport()->width());
    int lines = 0;
    for (QTextBlock b = _caption->document()->begin(); b.isValid(); b = b.next()) {
        const QTextLayout *layout = b.layout();
        // A block that is not laid out yet reports no lines, so its count is estimated from the
        // text width: 450 px of text in a 200 px field gives int(2.25) + 1 = 3. An empty block
        // counts as one line.
        lines += layout && layout->lineCount() > 0 ? layout->lineCount()
                                                   : std::max(1, int(fm.horizontalAdvance(b.text()) / width) + 1);
    }
    lines = std::clamp(lines, 1, 5);
    const int fieldH = int(lines * lineH);
    // The field stops growing at five lines, and from there on a scroll bar is allowed.
    _caption->setVerticalScrollBarPolicy(lines >= 5 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // With 20 px lines, one line needs 40 and gets the minimum of 44, while three lines give 60 +
    // 20 = 80.
    const int barH = std::max(44, fieldH + 20);
    // QRect::bottom() is the last pixel inside, top + height - 1, so 1 is added to get the true
    // edge; right() is handled the same way below.
    const int barBottom = sheet.bottom() + 1 - kSide;
    const QRect bar(sheet.left() + kSide, barBottom - barH, sheet.width() - 2 * kSide - kOrb - 8, barH);
    _caption->setGeometry(bar.left() + 16, bar.top() + (barH - fieldH) / 2, bar.width() - 16 - kToggle - 8, fieldH);
    // With 6 px below it the 32 px toggle is centred in a 44 px bar. In a taller bar it stays
    // level with the last line.
    _smileyToggle->move(bar.right() + 1 - 6 - kToggle, bar.bottom() + 1 - 6 - kToggle);
    // The orb widget keeps room for its glow: place it by the circle's centre.
    const QPoint orbCentre(bar.right() + 1 + 8 + kOrb / 2, bar.bottom() + 1 - 22);
    _sendOrb->move(orbCentre - QPoint(_sendOrb->width() / 2, _sendOrb->height() / 2));
    _picker->setVisible(_pickerOpen);
    if (_pickerOpen) {
        // The panel width is set before sizeHint is read, because the picker is then placed by its
        // height, ending 8 px above the bar.
        _picker->setPanelWidth(sheet.width() - 2 * kSide);
        const QSize ps = _picker->sizeHint();
        _picker->setGeometry(sheet.left() + kSide, bar.top() - 8 - ps.height(), ps.width(), ps.height());
    }
    // _smileyToggle has to remain the CircleButton made in the constructor, as this cast is not
    // checked.
    static_cast<CircleButton *>(_smileyToggle)->setOn(_pickerOpen);
    update();
}

void VomoPasteOverlay::resizeEvent(QResizeEvent *) { _layout(); }

void VomoPasteOverlay::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillRect(rect(), QColor(0, 0, 0, 115));
    const QRectF sheet(sheetRect());
    QPainterPath box;
    const qreal k = 22;
    // Only the two top corners are rounded, with a radius of 22; the sheet runs square into the
    // window's bottom edge. Qt counts angles anticlockwise, so the -90 sweeps follow the outline
    // clockwise.
    box.moveTo(sheet.left(), sheet.bottom() + 1);
    box.lineTo(sheet.left(), sheet.top() + k);
    box.arcTo(QRectF(sheet.left(), sheet.top(), 2 * k, 2 * k), 180, -90);
    box.lineTo(sheet.right() - k, sheet.top());
    box.arcTo(QRectF(sheet.right() + 1 - 2 * k, sheet.top(), 2 * k, 2 * k), 90, -90);
    box.lineTo(sheet.right() + 1, sheet.bottom() + 1);
    box.closeSubpath();
    p.fillPath(box, c.sheetBg);
    p.strokePath(box, QPen(c.border, 1));
    // Grabber.
    p.setPen(Qt::NoPen);
    p.setBrush(c.border);
    p.drawRoundedRect(QRectF(sheet.center().x() - 20, sheet.top() + 8, 40, 4), 2, 2);
    // Title, centred between the close button and the same room on the right.
    p.setPen(c.text);
    QFont titleFont = VomoType::sansStyle(16, 700).font();
    p.setFont(titleFont);
    const QRectF titleRect(sheet.left() + 12 + kOrb + 8, sheet.top() + kHeaderTop, sheet.width() - 2 * (12 + kOrb + 8),
                           kHeaderH);
    p.drawText(titleRect, Qt::AlignCenter, QFontMetricsF(titleFont).elidedText(title(), Qt::ElideRight, titleRect.width()));
    // Pill.
    const QFont pillFont = VomoType::sansStyle(12, 600).font();
    const qreal pillW = QFontMetricsF(pillFont).horizontalAdvance(pill()) + 24;
    const QRectF pillRect(sheet.center().x() - pillW / 2, sheet.top() + kPillTop, pillW, kPillH);
    p.setPen(Qt::NoPen);
    p.setBrush(c.accent);
    p.drawRoundedRect(pillRect, kPillH / 2.0, kPillH / 2.0);
    p.setPen(c.onAccent);
    p.setFont(pillFont);
    p.drawText(pillRect, Qt::AlignCenter, pill());
    // Preview, above the picker and the caption bar.
    const qreal previewTop = pillRect.bottom() + 12;
    // 10 px stand for the bar's padding above the field and 12 for the gap. An open picker takes
    // over as the lower limit, and the height is held at 0 when the window is too low for both.
    qreal previewBottom = _caption->geometry().top() - 10 - 12;
    if (_pickerOpen)
        previewBottom = _picker->geometry().top() - 12;
    const QRectF preview(sheet.left() + kSide, previewTop, sheet.width() - 2 * kSide,
                         std::max<qreal>(0, previewBottom - previewTop));
    QPainterPath pv;
    pv.addRoundedRect(preview, 16, 16);
    p.fillPath(pv, kPreviewBg);
    if (preview.height() > 8) {
        p.save();
        p.setClipPath(pv);
        if (!_preview.isNull()) {
            // Scales up as well as down, keeping the proportions: an 800 by 400 image in a 400 by
            // 300 area is drawn 400 by 200, centred.
            const QSizeF fit = QSizeF(_preview.size()).scaled(preview.size(), Qt::KeepAspectRatio);
            p.drawImage(QRectF(preview.center() - QPointF(fit.width() / 2, fit.height() / 2), fit), _preview);
        } else {
            ComposerGlyphs::paint(p, QStringLiteral("image"), QRectF(preview.center() - QPointF(20, 20), QSizeF(40, 40)),
                                  c.textMuted);
        }
        const QString badge = badgeText();
        if (!badge.isEmpty()) {
            const QFont bf = VomoType::sansStyle(12, 600).font();
            const qreal bw = QFontMetricsF(bf).horizontalAdvance(badge) + 16;
            const QRectF b(preview.right() - 10 - bw, preview.top() + 10, bw, 22);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 153));
            p.drawRoundedRect(b, 11, 11);
            p.setPen(Qt::white);
            p.setFont(bf);
            p.drawText(b, Qt::AlignCenter, badge);
        }
        p.restore();
    }
    // Caption pill.
    const QRect field = _caption->geometry();
    // The same height rule as in _layout; the two must change together or the pill no longer fits
    // round the field.
    const int barH = std::max(44, field.height() + 20);
    const QRectF bar(sheet.left() + kSide, sheet.bottom() + 1 - kSide - barH, sheet.width() - 2 * kSide - kOrb - 8, barH);
    paintVomoBox(p, bar.adjusted(0.5, 0.5, -0.5, -0.5), VomoBoxDecoration(c.inputBg, c.inputBorder, 1, 22));
}

void VomoPasteOverlay::send()
{
    // Enter and the orb both lead here, so _sending keeps a second press from starting another
    // send while the first is under way.
    if (_sending || !_controller || !_controller->hasPending())
        return;
    _sending = true;
    // The lambda captures nothing on purpose: parameters are kept in the coroutine frame, while
    // captures would die with the temporary lambda at the first suspension. Overlay and controller
    // may be destroyed during the wait, hence the QPointers tested before use. The port is held by
    // reference and must outlive the send.
    [](QPointer<VomoPasteOverlay> self, QPointer<VomoAttachController> c, VomoComposerPort &port) -> QCoro::Task<> {
        try {
            if (c)
                co_await c->send(port);
        } catch (const AttachReadError &e) {
            // The sheet stays open with the unsent files; the close button and the barrier still work.
            if (self)
                showComposerToast(self, readErrorText(e.path()));
            co_return;
        } catch (const std::exception &e) {
            qWarning().noquote() << "[paste] send failed:" << e.what();
            co_return;
        }
        if (self)
            self->_finish(true);
    }(QPointer<VomoPasteOverlay>(this), _controller, _port);
}

void VomoPasteOverlay::close()
{
    if (_controller)
        _controller->cancel();
    _finish(false);
}

// Cancels nothing itself: the finished(false) handler in showVomoPasteOverlay drops the files.
// close() cancels first and then reaches the same handler, so the controller gets cancel twice.
void VomoPasteOverlay::dismiss() { _finish(false); }

void VomoPasteOverlay::togglePicker()
{
    _pickerOpen = !_pickerOpen;
    _layout();
}

void VomoPasteOverlay::insertSmiley(const QString &id)
{
    // The id "wave" becomes ":wave:" at the cursor, replacing any selection. The insertion fires
    // textChanged, which carries the new caption to the controller.
    const QString token = QLatin1Char(':') + id + QLatin1Char(':');
    QTextCursor cursor = _caption->textCursor();
    cursor.insertText(token);
    _caption->setTextCursor(cursor);
    _pickerOpen = false;
    _layout();
    _caption->setFocus(Qt::OtherFocusReason);
}

void VomoPasteOverlay::_finish(bool sent)
{
    // Several routes can end the sheet, for example a dismissal while a send is still running;
    // only the first one reports.
    if (_finished)
        return;
    _finished = true;
    hide();
    Q_EMIT finished(sent);
}

bool VomoPasteOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parent() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        return false;
    }
    if (watched == _caption && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            dismiss();
            return true;
        }
        // Enter sends and is consumed here, while Shift+Enter goes on to the field and breaks the
        // line.
        if (!key->isAutoRepeat() && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            !(key->modifiers() & Qt::ShiftModifier)) {
            send();
            return true;
        }
    }
    // A new width changes how the caption wraps, so the lines are counted again once the field has
    // handled its resize. This settles by itself, since setting an unchanged geometry sends no
    // further resize event.
    if (watched == _caption && event->type() == QEvent::Resize)
        QTimer::singleShot(0, this, [this] { _layout(); });
    return QWidget::eventFilter(watched, event);
}

void VomoPasteOverlay::mousePressEvent(QMouseEvent *e)
{
    const QPointF pos = e->position();
    if (!sheetRect().contains(pos.toPoint())) {
        dismiss();
        return;
    }
    // A drag that starts on the grabber or the header can pull the sheet down.
    if (pos.y() < sheetRect().top() + kHeaderTop + kHeaderH)
        _dragFrom = pos;
}

void VomoPasteOverlay::mouseMoveEvent(QMouseEvent *e)
{
    if (!_dragFrom)
        return;
    // Upward movement counts as 0, so the sheet can only go down: a drag from y 300 to 340 gives
    // 40. The positions are relative to the overlay, which stays still while the sheet moves in
    // it.
    _dragOffset = std::max<qreal>(0, e->position().y() - _dragFrom->y());
    _layout();
}

void VomoPasteOverlay::mouseReleaseEvent(QMouseEvent *)
{
    if (!_dragFrom)
        return;
    _dragFrom.reset();
    // Exactly 96 px still returns the sheet to its place; more than that dismisses it.
    if (_dragOffset > kDismissDrag) {
        dismiss();
        return;
    }
    _dragOffset = 0;
    _layout();
}

// Returns null, without running done, when there is nothing to show. Otherwise the overlay belongs
// to the host's window and deletes itself after finished, so callers must not keep the pointer
// beyond that.
VomoPasteOverlay *showVomoPasteOverlay(QWidget *host, VomoAttachController *controller, VomoComposerPort &port,
                                       std::function<void()> done)
{
    if (!host || !controller || !controller->hasPending())
        return nullptr;
    controller->setPastePreviewOpen(true);
    auto *overlay = new VomoPasteOverlay(host->window(), controller, port);
    QPointer<VomoAttachController> c = controller;
    QObject::connect(overlay, &VomoPasteOverlay::finished, overlay, [overlay, c, done](bool sent) {
        // Every ending other than a completed send discards the staged files.
        if (!sent && c)
            c->cancel();
        if (c)
            c->setPastePreviewOpen(false);
        // The signal comes from inside the overlay's own methods, so it must outlive this handler;
        // deleteLater lets them return first.
        overlay->deleteLater();
        if (done)
            done();
    });
    // Torn down without an answer (its window went): the bar must not stay hidden.
    QObject::connect(overlay, &QObject::destroyed, controller, [c] {
        if (c)
            c->setPastePreviewOpen(false);
    });
    return overlay;
}

} // namespace ostrel
