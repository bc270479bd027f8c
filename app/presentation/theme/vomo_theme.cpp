/*
 * Derives the whole application theme from one colour record, so that stock widgets and painted
 * controls show the same colours. vomoTheme puts together the palette, style sheet, base font and
 * text styles, and keeps the record itself in a VomoTheme extension. vomoPalette and
 * vomoStyleSheet depend only on their arguments, so they can also be called alone with an
 * interpolated record during a theme switch.
 */
#include "presentation/theme/vomo_theme.h"

#include <QtGlobal>

namespace ostrel {

namespace {

// Spells a colour for the style sheet text, with alpha as an integer on the same 0 to 255 scale as
// the channels: opaque red becomes rgba(255, 0, 0, 255).
QString css(const QColor &color)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

// Without a height the choice of line height is left to VomoType::sansStyle.
VomoTextStyle sans(qreal size, int weight, const QColor &color, std::optional<qreal> height = std::nullopt)
{
    return VomoType::sansStyle(size, weight, color, height);
}

} // namespace

VomoTheme::VomoTheme(VomoColorsPtr colors) : _colors(std::move(colors))
{
    // A record is required, as lerp dereferences it unchecked. The check reads the member because
    // the parameter has already been moved from.
    Q_ASSERT(_colors);
}

VomoTheme VomoTheme::lerp(const VomoTheme *other, qreal t) const
{
    if (!other)
        return *this;
    // Neither input record is changed; the result owns a new one, so holders of the old pointers
    // keep their colours.
    return VomoTheme(std::make_shared<const VomoColors>(lerpColors(*_colors, *other->_colors, t)));
}

const VomoColorsPtr &VomoAppTheme::vomo() const
{
    // qFatal ends the process, so callers need not handle a missing record. The returned reference
    // points into the extension and lasts only as long as it does.
    if (!extension)
        qFatal("VomoAppTheme without a VomoTheme extension");
    return extension->colors();
}

QFont vomoBaseFont() { return VomoType::sansStyle().font(); }

QPalette vomoPalette(const VomoColors &c, bool dark)
{
    QPalette p;
    // Setting a role without a group writes it for the active, inactive and disabled groups alike.
    const auto set = [&p](QPalette::ColorRole role, const QColor &color) { p.setColor(role, color); };
    set(QPalette::Window, c.appBg);
    set(QPalette::WindowText, c.text);
    set(QPalette::Base, c.cardBg);
    set(QPalette::AlternateBase, c.chipBg);
    set(QPalette::ToolTipBase, c.raisedBg);
    set(QPalette::ToolTipText, c.text);
    set(QPalette::PlaceholderText, c.textMuted);
    set(QPalette::Text, c.text);
    set(QPalette::Button, c.cardBg);
    set(QPalette::ButtonText, c.text);
    set(QPalette::BrightText, c.surfaceLowest);
    set(QPalette::Light, c.hoverBg);
    set(QPalette::Midlight, c.border);
    set(QPalette::Mid, c.border);
    set(QPalette::Dark, c.borderStrong);
    set(QPalette::Shadow, withAlpha(Qt::black, dark ? 0.45 : 0.2));
    set(QPalette::Highlight, withAlpha(c.accent, 0.3));
    set(QPalette::HighlightedText, c.text);
    set(QPalette::Link, c.link);
    set(QPalette::LinkVisited, c.link);
    // These must follow the general roles above, which would otherwise overwrite the disabled
    // colours.
    p.setColor(QPalette::Disabled, QPalette::Text, c.inputDisabledText);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, c.inputDisabledText);
    p.setColor(QPalette::Disabled, QPalette::WindowText, c.textMuted);
    p.setColor(QPalette::Disabled, QPalette::Base, c.inputDisabledBg);
    return p;
}

QString vomoStyleSheet(const VomoColors &c, bool dark)
{
    // The flag changes nothing here: every colour in the sheet comes from the record.
    Q_UNUSED(dark)
    // Focused stock inputs get a 2 px border (style sheets take whole pixels) with one pixel less padding,
    // so the text does not move.
    QString s;
    // The argument order must match the placeholder numbers, and one number may serve twice: %2
    // colours both normal and selected text. The bare editor rule further down names :focus as
    // well, because the general focus rule would otherwise give such an editor a border and
    // padding when it is focused.
    s += QStringLiteral(
             "QLineEdit, QTextEdit, QPlainTextEdit { background: %1; color: %2; border: 1px solid %3;"
             " border-radius: 8px; selection-background-color: %4; selection-color: %2; }"
             "QLineEdit { padding: 11px; }"
             "QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border: 2px solid %5; }"
             "QLineEdit:focus { padding: 10px; }"
             "QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled { background: %6;"
             " border-color: %7; color: %8; }")
             .arg(css(c.cardBg), css(c.text), css(c.inputBorder), css(withAlpha(c.accent, 0.3)), css(c.accent),
                  css(c.inputDisabledBg), css(c.inputDisabledBorder), css(c.inputDisabledText));
    // Editors inside the painted inputs draw no box of their own.
    s += QStringLiteral(
             "QLineEdit[vomoBare=\"true\"], QLineEdit[vomoBare=\"true\"]:focus { background: transparent;"
             " border: none; padding: 0px; lineedit-password-character: 8226; selection-background-color: %1; }")
             .arg(css(withAlpha(c.accent, 0.3)));
    // A flat button matches both the plain and the flat rule. The attribute selector is more
    // specific, so the button keeps the padding, radius and font size but loses the accent fill
    // and the heavier weight.
    s += QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: 8px; padding: 6px 14px;"
             " font-size: 13px; font-weight: 600; }"
             "QPushButton:disabled { background: %3; color: %4; }"
             "QPushButton[flat=\"true\"] { background: transparent; color: %5; font-weight: 400; }"
             "QPushButton[flat=\"true\"]:hover { background: %6; }"
             "QToolButton { background: transparent; color: %5; border: none; border-radius: 6px; padding: 4px; }"
             "QToolButton:hover { background: %6; }")
             .arg(css(c.accent), css(c.onAccent), css(c.inputDisabledBg), css(c.inputDisabledText),
                  css(c.textSecondary), css(c.tintBg));
    // Shapes 4 and 5 are QFrame's horizontal and vertical lines. A vertical line matches both
    // rules, so the second one has to lift the 1 px height limit of the first before fixing the
    // width; 16777215 is Qt's largest widget size.
    s += QStringLiteral(
             "QFrame[frameShape=\"4\"], QFrame[frameShape=\"5\"] { background: %1; border: none;"
             " min-height: 1px; max-height: 1px; }"
             "QFrame[frameShape=\"5\"] { min-height: 0px; max-height: 16777215px; min-width: 1px; max-width: 1px; }"
             "QProgressBar { background: %2; border: none; border-radius: 2px; color: transparent;"
             " max-height: 4px; }"
             "QProgressBar::chunk { background: %3; border-radius: 2px; }"
             "QAbstractItemView { color: %4; }"
             "QAbstractItemView::item:selected { color: %3; background: %5; }"
             "QAbstractItemView::item:hover:!selected { background: %8; }"
             "QDialog, QMessageBox { background: %6; }"
             "QToolTip { background: %7; color: %4; border: 1px solid %1; padding: 4px; }")
             .arg(css(c.border), css(c.hoverBg), css(c.accent), css(c.text), css(c.tintBg), css(c.cardBg),
                  css(c.raisedBg), css(c.hoverBg));
    // The minimum handle length of 24 px keeps the handle large enough to grab when the content is
    // very long. The zero-sized add-line and sub-line remove the arrow buttons, and the radius of
    // 3 is half the bar's 6 px thickness, which makes the ends round.
    s += QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 6px; margin: 0px; border: none; }"
             "QScrollBar:horizontal { background: transparent; height: 6px; margin: 0px; border: none; }"
             "QScrollBar::handle { background: %1; border-radius: 3px; }"
             "QScrollBar::handle:vertical { min-height: 24px; }"
             "QScrollBar::handle:horizontal { min-width: 24px; }"
             "QScrollBar::handle:hover { background: %2; }"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
             .arg(css(c.scrollThumb), css(c.borderStrong));
    return s;
}

VomoAppTheme vomoTheme(const VomoColorsPtr &colors, bool dark)
{
    // The record must not be null, since it is dereferenced before anything else.
    const VomoColors &c = *colors;
    VomoAppTheme t;
    t.dark = dark;
    t.palette = vomoPalette(c, dark);
    t.styleSheet = vomoStyleSheet(c, dark);
    t.baseFont = vomoBaseFont();
    t.canvas = c.appBg;
    // Designated initialisers have to follow the declaration order of VomoThemeTextStyles. Only
    // labelSmall sets its own height factor: 11 px text at 1.0 gets a line box of 11 px.
    t.textStyles = {
        .headlineMedium = sans(24, 600, c.text),
        .titleLarge = sans(18, 500, c.text),
        .titleMedium = sans(15, 700, c.text),
        .titleSmall = sans(13, 400, c.text),
        .bodyLarge = sans(13, 400, c.text),
        .bodyMedium = sans(13, 400, c.text),
        .bodySmall = sans(12, 400, c.textSecondary),
        .labelLarge = sans(13, 400, c.text),
        .labelMedium = sans(13, 500, c.text),
        .labelSmall = sans(11, 400, c.textMuted, 1.0),
    };
    // Shares the caller's record instead of copying it, so vomo() on the finished theme returns
    // the same pointer.
    t.extension = VomoTheme(colors);
    return t;
}

} // namespace ostrel
