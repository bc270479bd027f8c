/*
 * Builds a dialog panel as a plain widget that paints its own rounded card and stacks a title, an
 * optional body and a row of buttons. The caller constructs it first and then adds the buttons,
 * which line up in call order. Label, text button and field colours come from style sheets that
 * are rebuilt through a theme link, while the card itself reads the theme's colours each time it
 * paints.
 */
#include "presentation/settings/settings_alert.h"

#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_glossy_button.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace ostrel {

VomoSettingsAlert::VomoSettingsAlert(const QString &title, QWidget *body, int width, QWidget *parent)
    : QWidget(parent), _title(new QLabel(title, this)), _body(body), _actions(new QHBoxLayout)
{
    setFixedWidth(width);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 18);
    column->setSpacing(0);
    _title->setObjectName(QStringLiteral("alertTitle"));
    _title->setWordWrap(true);
    _title->setFont(VomoType::sansStyle(16, 700).font());
    column->addWidget(_title);
    column->addSpacing(14);
    // A null body is allowed and leaves only the spacing between title and actions.
    if (body) {
        body->setParent(this);
        column->addWidget(body);
    }
    column->addSpacing(20);
    // The stretch goes in before any button, so it takes the free width and pushes buttons added
    // later to the right edge.
    _actions->addStretch(1);
    _actions->setSpacing(8);
    column->addLayout(_actions);
    // _restyle reads _theme, so the first call waits until the link is assigned; from then on the
    // link's callback repeats it.
    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    _restyle();
}

QPushButton *VomoSettingsAlert::addTextAction(const QString &label, const QString &name)
{
    auto *button = new QPushButton(label, this);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumSize(72, 30);
    _textButtons.append(button);
    _actions->addWidget(button);
    // Restyles the whole list, which is how the new button gets its colours.
    _restyle();
    return button;
}

VomoGlossyButton *VomoSettingsAlert::addFilledAction(const QString &label, const QString &name)
{
    VomoGradientButtonStyle style = VomoGradientButtonStyle::feedbackGuide();
    auto *button = new VomoGlossyButton(label, style, this);
    button->setObjectName(name);
    _actions->addWidget(button);
    return button;
}

void VomoSettingsAlert::_restyle()
{
    const VomoColors &c = _theme->colors();
    _title->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(c.heading.name()));
    // The keyboard's button shows the theme's focus ring instead of a dotted rectangle.
    QColor ring = c.focusRing;
    // The ring's opacity never drops below 0.6: a theme value of 0.3 or 0 becomes 0.6, while 0.8
    // stays 0.8.
    ring.setAlphaF(float(c.focusRingOpacity > 0 ? qMax(c.focusRingOpacity, 0.6) : 0.6));
    // On focus the 2px border replaces 2px of padding on each side (2 + 2 = 4 and 2 + 10 = 12), so
    // the label does not shift.
    for (QPushButton *b : _textButtons)
        b->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:transparent;border:none;border-radius:8px;"
                                        "padding:4px 12px;font-size:13px;font-weight:600;outline:none;}"
                                        "QPushButton:hover{background:%2;}"
                                        "QPushButton:focus{border:2px solid %3;padding:2px 10px;}")
                             .arg(c.link.name(), c.hoverBg.name(QColor::HexArgb), ring.name(QColor::HexArgb)));
    update();
}

void VomoSettingsAlert::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c.border, 1));
    p.setBrush(c.cardBg);
    // The half-pixel inset keeps the 1-pixel border wholly inside the widget instead of clipping
    // its outer half.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

namespace {

class AlertText : public QLabel {
public:
    AlertText(const QString &text, QWidget *parent) : QLabel(text, parent)
    {
        setWordWrap(true);
        setFont(VomoType::sansStyle(13).font());
        _theme = new VomoThemeLink(this, [this] { _restyle(); });
        _restyle();
    }

private:
    void _restyle()
    {
        setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(_theme->colors().textSecondary.name()));
    }
    VomoThemeLink *_theme;
};

} // namespace

VomoSettingsAlertField::VomoSettingsAlertField(QWidget *parent) : QLineEdit(parent)
{
    setMinimumHeight(34);
    setFont(VomoType::sansStyle(14).font());
    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    _restyle();
}

void VomoSettingsAlertField::_restyle()
{
    const VomoColors &c = _theme->colors();
    // %4 appears twice, and arg fills both places, so the selection and the focused border share
    // the accent colour.
    setStyleSheet(QStringLiteral("QLineEdit{background:%1;color:%2;border:1px solid %3;border-radius:8px;padding:0 10px;"
                                 "selection-background-color:%4;}"
                                 "QLineEdit:focus{border:1px solid %4;}")
                      .arg(c.inputBg.name(QColor::HexArgb), c.text.name(), c.inputBorder.name(QColor::HexArgb),
                           c.accent.name()));
}

QLabel *vomoSettingsAlertText(const QString &text, QWidget *parent)
{
    return new AlertText(text, parent);
}

} // namespace ostrel
