/*
 * Puts a frameless, transparent QLineEdit inside a box that its owner widget paints. The
 * VomoBareEditor functions create, colour and place the editor and paint the hint, while the
 * VomoInputDecorations functions supply ready-made looks. VomoDecoratedLineEdit joins them: it
 * keeps a builder function instead of a finished decoration and calls it again for sizing, layout
 * and painting, so the result follows the current theme colours. Theme and style changes go
 * through _restyle(), focus changes through eventFilter().
 */
#include "presentation/widgets/vomo_input_decorations.h"

#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPainter>

namespace ostrel {

namespace VomoBareEditor {

QLineEdit *create(QWidget *owner)
{
    auto *edit = new QLineEdit(owner);
    edit->setProperty("vomoBare", true);
    edit->setStyleSheet(QStringLiteral(
        "QLineEdit { background: transparent; border: none; padding: 0px; lineedit-password-character: 8226; }"));
    edit->setFrame(false);
    // The owner's eventFilter() now sees the editor's focus changes, which it needs to repaint a
    // focus border.
    edit->installEventFilter(owner);
    // The hint is painted by the owner, not by the editor, so the owner has to repaint when the
    // text becomes empty or stops being so.
    QObject::connect(edit, &QLineEdit::textChanged, owner, qOverload<>(&QWidget::update));
    owner->setFocusProxy(edit);
    owner->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return edit;
}

void style(QLineEdit *edit, const QFont &font, const QColor &text, const VomoColors &c)
{
    // Runs on every frame of a theme switch: a font change re-lays the editor out, so only when needed.
    if (edit->font() != font)
        edit->setFont(font);
    QPalette p = edit->palette();
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Highlight, withAlpha(c.accent, 0.3));
    // The selection is only a 30 % tint of the accent, so selected text keeps its normal colour.
    p.setColor(QPalette::HighlightedText, text);
    edit->setPalette(p);
}

void place(QLineEdit *edit, const QRectF &content)
{
    // A content area lower than the font must not cut the text: with a content height of 14 and a
    // font height of 17 the editor is 19 high and reaches 2.5 px beyond the content above and
    // below, before rounding.
    const qreal h = std::max(content.height(), QFontMetricsF(edit->font()).height() + 2);
    edit->setGeometry(QRectF(content.left(), content.center().y() - h / 2, content.width(), h).toRect());
}

void paintHint(QPainter &painter, const QLineEdit *edit, const QString &hint, const QFont &font, const QColor &color)
{
    if (!edit->text().isEmpty() || hint.isEmpty())
        return;
    painter.setFont(font);
    painter.setPen(color);
    // QLineEdit insets its text by a couple of pixels; the hint starts where the text would.
    const QRectF r = QRectF(edit->geometry()).adjusted(2, 0, 0, 0);
    // A hint too long for the editor ends in an ellipsis.
    painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetricsF(font).elidedText(hint, Qt::ElideRight, r.width()));
}

} // namespace VomoBareEditor

namespace VomoInputDecorations {

VomoInputDecoration login(const VomoColors &c, const QString &hint, std::optional<VomoTextStyle> hintStyle)
{
    return {
        .hintText = hint,
        .hintStyle = hintStyle.value_or(VomoType::sansStyle(14, 400, c.textMuted)),
        .contentInsets = QMarginsF(12, 12, 12, 12),
        .fill = c.cardBg,
        .radius = 8,
        .border = c.inputBorder,
        .borderWidth = 1,
        .focusedBorder = c.accent,
        .focusedBorderWidth = 1.5,
    };
}

// Focus changes only the border's colour here; its width stays 1, unlike the login field, which
// goes from 1 to 1.5.
VomoInputDecoration statusDescription(const VomoColors &c, const QString &hint)
{
    return {
        .hintText = hint,
        .hintStyle = VomoType::sansStyle(12, 400, c.textMuted),
        .contentInsets = QMarginsF(9, 9, 9, 9),
        .fill = c.inputBg,
        .radius = 8,
        .border = c.inputBorder,
        .borderWidth = 1,
        .focusedBorder = c.accent,
        .focusedBorderWidth = 1,
    };
}

} // namespace VomoInputDecorations

VomoDecoratedLineEdit::VomoDecoratedLineEdit(DecorationBuilder decoration, QWidget *parent)
    : QWidget(parent),
      _decoration(std::move(decoration)),
      _textStyle(VomoType::sansStyle(14)),
      _edit(VomoBareEditor::create(this)),
      _theme(nullptr)
{
    // The link has to exist before the first _restyle(), which reads its colours. The editor
    // already exists by then, as it is created in the initialiser list.
    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    _restyle();
}

void VomoDecoratedLineEdit::setTextStyle(const VomoTextStyle &style)
{
    _textStyle = style;
    _restyle();
}

void VomoDecoratedLineEdit::setDecoration(DecorationBuilder decoration)
{
    _decoration = std::move(decoration);
    _restyle();
}

VomoInputDecoration VomoDecoratedLineEdit::decoration() const
{
    const VomoColors &c = _theme->colors();
    // Without a builder the login look with an empty hint is used. VomoLoginTextInput relies on
    // this while its base is being constructed, before it sets its own builder.
    return _decoration ? _decoration(c) : VomoInputDecorations::login(c, {});
}

bool VomoDecoratedLineEdit::hasEditFocus() const { return _edit->hasFocus(); }

QSize VomoDecoratedLineEdit::sizeHint() const
{
    const VomoInputDecoration d = decoration();
    const qreal line = _textStyle.lineHeightPx();
    // The height is one text line plus the vertical insets, with nothing added for the border: a
    // 20 px line in the login look gives 20 + 24 = 44.
    return QSize(240, qCeil(line + d.contentInsets.top() + d.contentInsets.bottom()));
}

QSize VomoDecoratedLineEdit::minimumSizeHint() const { return QSize(60, sizeHint().height()); }

void VomoDecoratedLineEdit::_restyle()
{
    const VomoColors &c = _theme->colors();
    VomoBareEditor::style(_edit, _textStyle.font(), _textStyle.colorOr(c.text), c);
    _layoutEditor();
    update();
}

void VomoDecoratedLineEdit::_layoutEditor()
{
    VomoBareEditor::place(_edit, QRectF(rect()).marginsRemoved(decoration().contentInsets));
}

void VomoDecoratedLineEdit::resizeEvent(QResizeEvent *) { _layoutEditor(); }

bool VomoDecoratedLineEdit::eventFilter(QObject *watched, QEvent *event)
{
    // The event is only observed, and goes on to the base filter. update() schedules the repaint
    // for later, when paintEvent() asks the editor for its focus state.
    if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

void VomoDecoratedLineEdit::paintEvent(QPaintEvent *)
{
    // Built anew for each paint, so a builder that reads changing values, such as a hint, needs
    // only an update() to show them.
    const VomoInputDecoration d = decoration();
    const bool focused = _edit->hasFocus();
    QPainter p(this);
    paintVomoBox(p, rect(), {d.fill, focused ? d.focusedBorder : d.border,
                             focused ? d.focusedBorderWidth : d.borderWidth, d.radius});
    VomoBareEditor::paintHint(p, _edit, d.hintText, d.hintStyle.font(),
                              d.hintStyle.colorOr(_theme->colors().textMuted));
}

} // namespace ostrel
