/*
 * Lets the user choose a conversation for a message, add a comment and forward it.
 * openVomoForwardDialog takes the targets from the model's state and opens either the target
 * dialog or, if there are none, a notice. A click on a row reports the address and comment through
 * the done callback, which closes the route with both as a string list; the route's finished
 * handler unpacks them and dispatches ForwardMessage to the model. The dialogs themselves thus
 * never touch the model. showVomoForwardDialog wraps the same flow in a task that ends when the
 * route does.
 */
#include "presentation/chat_pane/vomo_forward_target_dialog.h"

#include "data/local/address_functions.h"
#include "data/local/roster_order.h"
#include "presentation/chat_pane/chat_glyphs.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/chat_pane_texts.h"
#include "presentation/common/message_classification.h"
#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/media/chat_row_items.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_dialog.h"
#include "presentation/widgets/vomo_input_decorations.h"

#include <QAbstractButton>
#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QLabel>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPromise>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace ForwardTexts {
// The three wordings here and below are in the order English, Russian, Ukrainian, which paneText
// relies on to choose.
QString heading() { return paneText("Forward to", "Переслать", "Переслати"); }
QString messageLabel() { return paneText("Message", "Сообщение", "Повідомлення"); }
QString commentHint() { return paneText("Add a comment…", "Добавить комментарий…", "Додати коментар…"); }
QString cancel() { return paneText("Cancel", "Отмена", "Скасувати"); }
QString groupChat() { return paneText("Group chat", "Групповой чат", "Груповий чат"); }
QString directMessage() { return paneText("Direct message", "Личные сообщения", "Особисті повідомлення"); }
QString noTargets()
{
    return paneText("No other conversations to forward to.", "Нет других чатов для пересылки.",
                    "Немає інших чатів для пересилання.");
}
QString ok() { return QStringLiteral("OK"); }
} // namespace ForwardTexts

namespace {

// Limit in UTF-16 code units for the text handed to the preview card, which then fits it into two
// lines by width.
constexpr int kPreviewMax = 120;
constexpr int kPad = 18;

QString previewDeleted() { return paneText("Message deleted", "Сообщение удалено", "Повідомлення видалено"); }
QString previewVoice() { return paneText("Voice message", "Голосовое сообщение", "Голосове повідомлення"); }
QString previewPhoto() { return paneText("Photo", "Фото", "Фото"); }
// Begins with a blank because the count is put directly in front: "3" and " photos" make "3
// photos".
QString previewPhotos() { return paneText(" photos", " фото", " фото"); }
QString previewNudge() { return paneText("Nudge", "Толкнуть", "Підштовхнути"); }
QString previewAttachment() { return paneText("Attachment", "Вложение", "Вкладення"); }

// A button with a label in a bordered box; hover fill.
class ModalButton : public QAbstractButton {
public:
    ModalButton(const QString &label, QWidget *parent) : QAbstractButton(parent), _theme(new VomoThemeLink(this))
    {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setFont(VomoType::sansStyle(13, 600).font());
    }
    QSize sizeHint() const override
    {
        // Leaves 16 px beside the label on each side and rounds up so the text is not squeezed.
        // The height of 34 is counted again in VomoForwardTargetDialog::sizeHint.
        return QSize(qCeil(QFontMetricsF(font()).horizontalAdvance(text())) + 32, 34);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintVomoBox(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5),
                     VomoBoxDecoration(underMouse() ? c.hoverBg : c.cardBg, c.inputBorder, 1, 10));
        p.setPen(c.text);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
        // Drawn inside the border, so a button reached by keyboard can be told from one that is
        // merely hovered.
        if (hasFocus()) {
            p.setPen(QPen(c.accent, 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 9, 9);
        }
    }

private:
    VomoThemeLink *_theme;
};

// One conversation of the target list.
class TargetRow : public QAbstractButton {
public:
    TargetRow(QString title, QString subtitle, QString initial, bool saved, QWidget *parent)
        : QAbstractButton(parent), _title(std::move(title)), _subtitle(std::move(subtitle)),
          _initial(std::move(initial)), _saved(saved), _theme(new VomoThemeLink(this))
    {
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setFixedHeight(VomoForwardTargetDialog::kRowHeight);
        // Focus by Tab as well as by click; a focused row gets the same fill as a hovered one, and
        // QAbstractButton turns the space key into a click.
        setFocusPolicy(Qt::StrongFocus);
    }
    [[nodiscard]] QStringList texts() const { return {_title, _subtitle}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        if (underMouse() || hasFocus())
            p.fillRect(rect(), c.hoverBg);
        const QRectF avatar(12, (height() - 32) / 2.0, 32, 32);
        p.setPen(Qt::NoPen);
        p.setBrush(_saved ? c.accent : c.raisedBg);
        p.drawEllipse(avatar);
        // The user's own chat gets a bookmark on the accent colour, so the initial passed in for
        // it is not drawn.
        if (_saved) {
            ChatGlyphs::paint(p, QStringLiteral("bookmark"), avatar.adjusted(8, 8, -8, -8), c.onAccent, 2);
        } else {
            p.setFont(VomoType::sansStyle(13, 600, std::nullopt, 1.0).font());
            p.setPen(c.text);
            p.drawText(avatar, Qt::AlignCenter, _initial);
        }
        const VomoTextStyle title = VomoType::sansStyle(13, 500);
        const VomoTextStyle sub = VomoType::sansStyle(11);
        const qreal x = avatar.right() + 12, w = width() - x - 12;
        // Centres title and subtitle as one block, so changes to either line height keep it in the
        // middle of the row.
        const qreal top = (height() - title.lineHeightPx() - sub.lineHeightPx()) / 2;
        p.setFont(title.font());
        p.setPen(c.text);
        p.drawText(QRectF(x, top, w, title.lineHeightPx()), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(p.font()).elidedText(_title, Qt::ElideRight, w));
        p.setFont(sub.font());
        p.setPen(c.textMuted);
        p.drawText(QRectF(x, top + title.lineHeightPx(), w, sub.lineHeightPx()), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(p.font()).elidedText(_subtitle, Qt::ElideRight, w));
    }

private:
    QString _title;
    QString _subtitle;
    QString _initial;
    bool _saved;
    VomoThemeLink *_theme;
};

// The preview card: accent bar on the left, the label "Message" and two lines of preview.
class PreviewCard : public QWidget {
public:
    PreviewCard(QString text, QWidget *parent) : QWidget(parent), _text(std::move(text)), _theme(new VomoThemeLink(this))
    {
        // Top margin, label, gap, two body lines and bottom margin, the same steps paintEvent
        // walks through with y. The second body line is reserved even for a short text, so the
        // card's height does not depend on the message. VomoForwardTargetDialog::sizeHint repeats
        // this sum.
        const qreal h = 10 + VomoType::sansStyle(10, 700).lineHeightPx() + 4 +
                        2 * VomoType::sansStyle(13, 400, std::nullopt, 1.4).lineHeightPx() + 10;
        setFixedHeight(qCeil(h));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        paintVomoBox(p, box, VomoBoxDecoration(c.chipBg, c.inputBorder, 1, 10));
        // The accent bar follows the card's rounded left edge.
        QPainterPath clip;
        clip.addRoundedRect(box, 10, 10);
        // The clip is limited to the accent bar; without the restore it would stay in force for
        // the text below.
        p.save();
        p.setClipPath(clip);
        p.fillRect(QRectF(box.left(), box.top(), 3, box.height()), c.accent);
        p.restore();

        const VomoTextStyle label = VomoType::sansStyle(10, 700, std::nullopt, std::nullopt, false, false, 0.6);
        const VomoTextStyle body = VomoType::sansStyle(13, 400, std::nullopt, 1.4);
        const qreal x = 14, w = width() - x - 12;
        qreal y = 10;
        QFont lf = label.font();
        lf.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
        p.setFont(lf);
        p.setPen(c.textMuted);
        p.drawText(QRectF(x, y, w, label.lineHeightPx()), Qt::AlignLeft | Qt::AlignVCenter, ForwardTexts::messageLabel());
        y += label.lineHeightPx() + 4;
        p.setFont(body.font());
        p.setPen(c.textSecondary);
        // At most two lines, the second cut with an ellipsis.
        const QFontMetricsF fm(p.font());
        const qreal lh = body.lineHeightPx();
        // Line breaks become blanks so that the loop below alone decides where lines end.
        QString rest = QString(_text).replace(QLatin1Char('\n'), QLatin1Char(' '));
        for (int line = 0; line < 2 && !rest.isEmpty(); ++line) {
            QString shown;
            // The last line, or a text that already fits, takes all that is left; elidedText
            // returns a fitting text unchanged.
            if (line == 1 || fm.horizontalAdvance(rest) <= w) {
                shown = fm.elidedText(rest, Qt::ElideRight, w);
                rest.clear();
            } else {
                int cut = int(rest.size());
                // Drops characters from the end until the line fits. Stopping at 1 guarantees
                // progress even when the card is narrower than a single character.
                while (cut > 1 && fm.horizontalAdvance(rest.left(cut)) > w)
                    --cut;
                // Goes back to the last blank and keeps it on the first line. If 13 characters of
                // "hello brave new" fit, the last blank is at 11, so cut becomes 12 and the second
                // line starts with "new". Without a usable blank the word is split where the width
                // ends.
                const int blank = int(rest.left(cut).lastIndexOf(QLatin1Char(' ')));
                if (blank > 0)
                    cut = blank + 1;
                shown = rest.left(cut);
                rest = rest.mid(cut);
            }
            p.drawText(QRectF(x, y + line * lh, w, lh), Qt::AlignLeft | Qt::AlignVCenter, shown);
        }
    }

private:
    QString _text;
    VomoThemeLink *_theme;
};

// The target list's frame: card fill, border, radius 10.
class ListFrame : public QWidget {
public:
    explicit ListFrame(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintVomoBox(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), VomoBoxDecoration(c.cardBg, c.inputBorder, 1, 10));
    }

private:
    VomoThemeLink *_theme;
};

// A 1 px divider.
class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this)) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), _theme->colors().inputBorder); }

private:
    VomoThemeLink *_theme;
};

QLabel *headingLabel(QWidget *parent)
{
    auto *l = new QLabel(ForwardTexts::heading(), parent);
    QFont f = VomoType::sansStyle(11, 700).font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.66);
    l->setFont(f);
    // Used twice: the call below sets the first colour, and the theme link gets the same function
    // for later changes. The link is a child of the label, so the captured pointer does not
    // outlive it.
    auto restyle = [l] {
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, VomoContext::vomo(l)->textMuted);
        l->setPalette(pal);
    };
    new VomoThemeLink(l, restyle);
    restyle();
    return l;
}

// Shared by both dialogs so that their panels look the same.
void paintPanel(QWidget *w)
{
    const VomoColors &c = *VomoContext::vomo(w);
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    paintVomoBox(p, QRectF(w->rect()).adjusted(0.5, 0.5, -0.5, -0.5), VomoBoxDecoration(c.cardBg, c.border, 1, 14));
}

} // namespace

// _edit has to exist before the theme link, whose callback restyles it. The frame, fill and hint
// are painted by this widget, while the edit on top is transparent and supplies just the text and
// cursor.
VomoForwardCommentField::VomoForwardCommentField(QWidget *parent)
    : QWidget(parent), _edit(new QPlainTextEdit(this)), _theme(new VomoThemeLink(this, [this] { _restyle(); }))
{
    _edit->setFrameShape(QFrame::NoFrame);
    _edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab moves on to the target rows instead of putting a tab character into the comment.
    _edit->setTabChangesFocus(true);
    // resizeEvent and sizeHint count the text as lines times line spacing; a document margin would
    // add height they know nothing of.
    _edit->document()->setDocumentMargin(0);
    _edit->viewport()->setAutoFillBackground(false);
    _edit->setAutoFillBackground(false);
    _edit->installEventFilter(this);
    // Focus given to this widget lands in the edit, which also lets the dialog name the whole
    // field as its own proxy.
    setFocusProxy(_edit);
    // The number of lines may have changed, so the layout has to ask for sizeHint again; the
    // repaint shows or removes the hint.
    connect(_edit, &QPlainTextEdit::textChanged, this, [this] {
        updateGeometry();
        update();
    });
    _restyle();
}

void VomoForwardCommentField::_restyle()
{
    const auto &c = _theme->colors();
    _edit->setFont(VomoType::sansStyle(14).font());
    QPalette pal = _edit->palette();
    pal.setColor(QPalette::Text, c.text);
    // Lets the box painted by paintEvent show through the edit.
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Highlight, withAlpha(c.accent, 0.35));
    pal.setColor(QPalette::HighlightedText, c.text);
    _edit->setPalette(pal);
    update();
}

// Counts lines as wrapped on screen, not paragraphs: one paragraph wrapped to three lines plus an
// empty one make four. A block not laid out yet reports no lines and counts as one. Beyond
// kMaxLines the field stops growing.
int VomoForwardCommentField::shownLines() const
{
    int lines = 0;
    for (QTextBlock b = _edit->document()->begin(); b.isValid(); b = b.next())
        lines += b.layout() ? std::max(1, b.layout()->lineCount()) : 1;
    return std::clamp(lines, 1, kMaxLines);
}

QSize VomoForwardCommentField::sizeHint() const
{
    const QMarginsF in = VomoInputDecorations::login(_theme->colors(), QString()).contentInsets;
    const int line = QFontMetrics(_edit->font()).lineSpacing();
    // The extra 2 match textH in resizeEvent; the two have to change together or the last line
    // loses room.
    const int h = qCeil(in.top() + in.bottom()) + shownLines() * line + 2;
    return QSize(200, std::max(kMinHeight, h));
}

// The event is not read, since eventFilter also calls this with a null pointer to lay out the edit
// again.
void VomoForwardCommentField::resizeEvent(QResizeEvent *)
{
    const QMarginsF in = VomoInputDecorations::login(_theme->colors(), QString()).contentInsets;
    const int line = QFontMetrics(_edit->font()).lineSpacing();
    // For example, with a line spacing of 17, a height of 44 and a top inset of 10, textH is 19
    // and the centred top is 12, which wins over the inset. Once the text fills the field, the
    // centred value drops below the inset and the inset applies.
    const int textH = shownLines() * line + 2;
    // One line sits in the middle of the minimum height; more lines start at the top inset.
    const int top = std::max(qRound(in.top()), (height() - textH) / 2);
    _edit->setGeometry(qRound(in.left()), top, std::max(0, width() - qRound(in.left() + in.right())),
                       std::max(0, std::min(textH, height() - top - qRound(in.bottom()) + 2)));
}

bool VomoForwardCommentField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _edit) {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            // Modifiers are not checked, so Shift+Enter ends the editing too. Returning true keeps
            // the key from the edit, so typing cannot add a line break; pasted text still may
            // contain some.
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                // "Done": the editing ends, nothing is sent.
                _edit->clearFocus();
                return true;
            }
        } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            // The border shows the focus but is painted by this widget, which gets no focus event
            // of its own for the edit.
            update();
        } else if (event->type() == QEvent::Resize) {
            // The filter runs before the edit has handled its new size, so its line count still
            // belongs to the old width. Queued, the call sees the fresh wrapping. It settles by
            // itself, because setting an unchanged geometry sends no further resize.
            QMetaObject::invokeMethod(this, [this] {
                updateGeometry();
                resizeEvent(nullptr);
            }, Qt::QueuedConnection);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void VomoForwardCommentField::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    const VomoInputDecoration d = VomoInputDecorations::login(c, ForwardTexts::commentHint());
    const bool focused = _edit->hasFocus();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintVomoBox(p, QRectF(rect()), VomoBoxDecoration(d.fill, focused ? d.focusedBorder : d.border,
                                                      focused ? d.focusedBorderWidth : d.borderWidth, d.radius));
    if (_edit->document()->isEmpty()) {
        p.setFont(d.hintStyle.font());
        p.setPen(d.hintStyle.colorOr(c.textMuted));
        // The hint is placed on the edit's first line, exactly where typed text will start.
        const QRect g = _edit->geometry();
        p.drawText(QRect(g.left(), g.top(), g.width(), QFontMetrics(_edit->font()).lineSpacing() + 2),
                   Qt::AlignLeft | Qt::AlignVCenter, d.hintText);
    }
}

// Leaves out the conversation that is open and null entries, and keeps the order of the rest. The
// dialog dereferences its targets without checking, so it relies on the nulls being gone.
QList<SessionRef> forwardTargets(const ChatState &state)
{
    QList<SessionRef> out;
    for (const SessionRef &s : state.sessions) {
        if (s && !(state.activeChatJid && s->remoteJid == *state.activeChatJid))
            out << s;
    }
    return out;
}

// The first matching case wins, so the order matters: a retracted message shows just the deletion
// text even if its body or attachment is still set, and a caption takes precedence over the photo
// count. Three images without a caption give "3 photos", one gives "Photo".
QString forwardMessagePreview(const ChatMessage &m)
{
    if (m.isRetracted)
        return previewDeleted();
    if (isVoiceMessage(m))
        return previewVoice();
    const QString body = m.body.trimmed();
    if (const QStringList images = imageUrlsFromMessage(m); !images.isEmpty()) {
        if (!body.isEmpty())
            return body;
        return images.size() == 1 ? previewPhoto() : QString::number(images.size()) + previewPhotos();
    }
    if (isNudgeBody(m.body))
        return previewNudge();
    // An empty body is left with the attachment label, or an ellipsis if there is no attachment
    // either, so the card is not blank.
    if (body.isEmpty())
        return m.attachmentUrl && !m.attachmentUrl->isEmpty() ? previewAttachment() : QStringLiteral("…");
    return body.size() <= kPreviewMax ? body : body.left(kPreviewMax);
}

// The message is needed for the preview text alone and is not kept. A done callback receives the
// chosen target with the comment, or nullopt on Cancel.
VomoForwardTargetDialog::VomoForwardTargetDialog(const ChatMessage &message, QList<SessionRef> targets,
                                                 std::optional<QString> ownJid,
                                                 std::function<void(std::optional<VomoForwardPick>)> done,
                                                 QWidget *parent)
    : QWidget(parent), _preview(forwardMessagePreview(message)), _done(std::move(done))
{
    setObjectName(QStringLiteral("forwardDialog"));
    new VomoThemeLink(this);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(kPad, kPad, kPad, kPad);
    col->setSpacing(0);
    col->addWidget(headingLabel(this));
    col->addSpacing(10);
    col->addWidget(new PreviewCard(_preview, this));
    col->addSpacing(10);
    _comment = new VomoForwardCommentField(this);
    col->addWidget(_comment);
    col->addSpacing(10);

    auto *frame = new ListFrame(this);
    auto *frameLayout = new QVBoxLayout(frame);
    // Clear of the rounded corners at the top and bottom.
    frameLayout->setContentsMargins(1, 4, 1, 4);
    auto *scroll = new QScrollArea(frame);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto *rows = new QWidget();
    auto *rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    const QString own = ownJid.value_or(QString());
    for (const SessionRef &s : targets) {
        // Without a known own address no row is marked as saved; the test for empty keeps a blank
        // address from matching.
        const bool saved = !own.isEmpty() && s->remoteJid == own;
        const bool room = !saved && isGroupChatJid(s->remoteJid);
        const QString label = saved ? ChatPaneTexts::savedMessages() : displayLabel(s->displayName, s->remoteJid);
        const QString title = room ? QStringLiteral("# ") + label : label;
        const QString subtitle = room ? ForwardTexts::groupChat() : ForwardTexts::directMessage();
        // A divider goes before each row but the first, so n rows have n - 1 dividers, as the
        // height sums below and in sizeHint assume.
        if (!_rows.isEmpty())
            rowsLayout->addWidget(new Divider(rows));
        // The initial is taken from the label, not the title, so a room's avatar shows its first
        // letter rather than the "#".
        auto *row = new TargetRow(title, subtitle, saved ? QStringLiteral("S") : initialOf(label), saved, rows);
        const QString jid = s->remoteJid;
        connect(row, &QAbstractButton::clicked, this, [this, jid] {
            // Calling the callback closes the route and may destroy this dialog along with _done,
            // so a local copy is called. The comment is read while the arguments are built, before
            // the call starts.
            const auto done = _done;
            if (done)
                done(VomoForwardPick{jid, comment()});
        });
        rowsLayout->addWidget(row);
        _rows << row;
    }
    rowsLayout->addStretch(1);
    scroll->setWidget(rows);
    rows->setAutoFillBackground(false); // setWidget turns it on: the frame's fill shows through
    frameLayout->addWidget(scroll);
    // Three rows need three row heights, 2 for the dividers and 8 for the frame's margins of 4
    // above and below.
    const int listHeight = int(_rows.size()) * kRowHeight + std::max(0, int(_rows.size()) - 1) + 8;
    // When the window is short, the list gives way down to about two rows and scrolls; a shorter
    // list is not forced to be taller than its content.
    frame->setMinimumHeight(std::min(listHeight, kRowHeight * 2 + 3));
    frame->setProperty("naturalHeight", listHeight);
    // The stretch factor gives the list whatever height is left over, while the other parts keep
    // theirs.
    col->addWidget(frame, 1);

    col->addSpacing(12);
    auto *actions = new QHBoxLayout();
    actions->addStretch(1);
    _cancel = new ModalButton(ForwardTexts::cancel(), this);
    connect(_cancel, &QAbstractButton::clicked, this, [this] {
        // Copied for the same reason as in the row handler: the dialog may go away during the
        // call.
        const auto done = _done;
        if (done)
            done(std::nullopt);
    });
    actions->addWidget(_cancel);
    col->addLayout(actions);
    // The comment field is where the user types first.
    setFocusProxy(_comment);
}

// Blanks and line breaks around the text are dropped, so a comment of nothing but blanks is passed
// on as an empty string.
QString VomoForwardTargetDialog::comment() const { return _comment->edit()->toPlainText().trimmed(); }

QStringList VomoForwardTargetDialog::rowTexts(int index) const
{
    // QList::value returns null for an index outside the list, the cast passes it on, and the
    // result is an empty list.
    auto *row = dynamic_cast<TargetRow *>(_rows.value(index));
    return row ? row->texts() : QStringList{};
}

QSize VomoForwardTargetDialog::sizeHint() const
{
    // Everything at its natural height, the list showing all its rows; the route bounds it by the window.
    const int fixed = kPad + QFontMetrics(VomoType::sansStyle(11, 700).font()).height() + 10 +
                      qCeil(10 + VomoType::sansStyle(10, 700).lineHeightPx() + 4 +
                            2 * VomoType::sansStyle(13, 400, std::nullopt, 1.4).lineHeightPx() + 10) +
                      10 + _comment->sizeHint().height() + 10 + 12 + 34 + kPad;
    // Repeats the sum from the constructor. Together with the fixed part it mirrors the layout
    // built there, so a changed margin, gap or row height has to be carried over here.
    const int list = int(_rows.size()) * kRowHeight + std::max(0, int(_rows.size()) - 1) + 8;
    return QSize(kMaxWidth, std::min(kMaxHeight, fixed + list));
}

void VomoForwardTargetDialog::paintEvent(QPaintEvent *) { paintPanel(this); }

// Qt hands an unaccepted press to the parent widget. Accepting it keeps a click on a blank part of
// the panel from reaching whatever lies behind.
void VomoForwardTargetDialog::mousePressEvent(QMouseEvent *event) { event->accept(); }

VomoForwardEmptyDialog::VomoForwardEmptyDialog(std::function<void()> done, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("forwardEmptyDialog"));
    new VomoThemeLink(this);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(kPad, kPad, kPad, kPad);
    col->setSpacing(0);
    col->addWidget(headingLabel(this));
    col->addSpacing(10);
    auto *text = new QLabel(ForwardTexts::noTargets(), this);
    text->setWordWrap(true);
    text->setFont(VomoType::sansStyle(13, 400, std::nullopt, 1.45).font());
    auto restyle = [text] {
        QPalette pal = text->palette();
        pal.setColor(QPalette::WindowText, VomoContext::vomo(text)->textSecondary);
        text->setPalette(pal);
    };
    new VomoThemeLink(text, restyle);
    restyle();
    col->addWidget(text);
    col->addSpacing(14);
    auto *actions = new QHBoxLayout();
    actions->addStretch(1);
    _ok = new ModalButton(ForwardTexts::ok(), this);
    // The callback is moved into the connection, so the dialog needs no member for it.
    connect(_ok, &QAbstractButton::clicked, this, [done = std::move(done)] {
        if (done)
            done();
    });
    actions->addWidget(_ok);
    col->addLayout(actions);
    // Gives the single button the keyboard focus, so the notice can be closed without the mouse.
    setFocusProxy(_ok);
}

// The text wraps, so its height follows from the width: the layout is asked for the height it
// needs at exactly 360.
QSize VomoForwardEmptyDialog::sizeHint() const { return QSize(360, layout()->heightForWidth(360)); }

void VomoForwardEmptyDialog::paintEvent(QPaintEvent *) { paintPanel(this); }

void VomoForwardEmptyDialog::mousePressEvent(QMouseEvent *event) { event->accept(); }

// Returns null if an argument is missing, otherwise the opened route, which is also the case for
// the notice without targets.
VomoDialogRoute *openVomoForwardDialog(QWidget *position, ChatPaneModel *model, MessageRef message)
{
    if (!position || !model || !message)
        return nullptr;
    const ChatStatePtr state = model->state();
    const QList<SessionRef> targets = forwardTargets(*state);
    if (targets.isEmpty()) {
        // The notice closes with an empty value, and no finished handler is connected here because
        // there is nothing to forward.
        return openVomoDialog(position, [](VomoDialogRoute &route) -> QWidget * {
            VomoDialogRoute *r = &route;
            return new VomoForwardEmptyDialog([r] { r->close(QVariant()); });
        });
    }
    // The dialog can stay open for a while, and the model may be destroyed in that time; the
    // handler below checks this before dispatching.
    QPointer<ChatPaneModel> guard = model;
    // The builder captures locals by reference, so it has to run before openVomoDialog returns.
    // The callback inside outlives that call and therefore captures the route pointer by value.
    auto *route = openVomoDialog(position, [&](VomoDialogRoute &r) -> QWidget * {
        VomoDialogRoute *routePtr = &r;
        return new VomoForwardTargetDialog(*message, targets, state->ownJid,
                                           [routePtr](std::optional<VomoForwardPick> pick) {
                                               if (pick)
                                                   routePtr->close(QStringList{pick->targetJid, pick->comment});
                                               else
                                                   routePtr->dismiss();
                                           });
    });
    QObject::connect(route, &VomoDialogRoute::finished, route, [guard, message](std::optional<QVariant> result) {
        // Dismissing the dialog or closing it with another kind of value ends here without
        // forwarding anything.
        if (!guard || !result || result->typeId() != QMetaType::QStringList)
            return;
        const QStringList pick = result->toStringList();
        // Index 0 is the target address and 1 the comment, in the order in which the builder put
        // them into the list. An empty comment is still passed on, so the length stays 2.
        if (pick.size() == 2)
            guard->dispatch(ForwardMessage{message, pick[0], pick[1]});
    });
    return route;
}

// The task completes when the dialog is gone and does not tell what was chosen. With no route to
// wait for it returns at once.
QCoro::Task<> showVomoForwardDialog(QWidget *position, ChatPaneModel *model, MessageRef message)
{
    QPointer<VomoDialogRoute> route = openVomoForwardDialog(position, model, std::move(message));
    if (!route)
        co_return;
    // Shared because both connections below hold it, and either may be the last to let go.
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    // A route can report finished and be destroyed later, so this may run twice; the second run
    // finds the future finished and does nothing.
    const auto settle = [promise] {
        if (!promise->future().isFinished())
            promise->finish();
    };
    // Qt calls slots in the order they were connected, so the forwarding handler from
    // openVomoForwardDialog runs before this one releases the waiting code.
    QObject::connect(route, &VomoDialogRoute::finished, route, settle);
    // Covers a route destroyed without having reported finished, for instance along with its
    // window; the wait would otherwise not end.
    QObject::connect(route, &QObject::destroyed, [settle] { settle(); });
    co_await future;
}

} // namespace ostrel
