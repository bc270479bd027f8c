/*
 * Paints the card that offers a device link and switches what it holds by phase: title and QR code
 * while idle, the progress body afterwards. The constructor builds both sets of widgets once and
 * setProgress only shows or hides them, so a return to idle brings back the same code. Texts and
 * colours come from one closure, which runs at construction, on a language change and through the
 * theme link.
 */
#include "presentation/entry/vomo_device_link_panel.h"

#include "l10n/app_localizations.h"
#include "presentation/entry/entry_card.h"
#include "presentation/entry/vomo_qr_code.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {
// Room left free around the card, because a widget cannot paint outside its own rectangle. The
// shadow reaches 8 px below the box (4 px of growth plus 4 px of shift), so 10 holds it.
constexpr int kShadowRoom = 10;
} // namespace

void paintDeviceLinkSurface(QWidget *widget, const QRectF &box, bool outline)
{
    const VomoColors &c = *VomoContext::vomo(widget);
    QPainter p(widget);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 4; i >= 1; --i) { // elevation 8: a soft shadow below
        // Each layer has alpha int(17.85) = 17. The four overlap, so the shadow is darkest next to
        // the box and fades outwards.
        p.setBrush(QColor(0, 0, 0, int(0.35 * 255 / 5)));
        p.drawRoundedRect(box.adjusted(-i, -i + 4, i, i + 4), 12 + i, 12 + i);
    }
    p.setBrush(c.chipBg);
    p.setPen(outline ? QPen(c.border, 1) : Qt::NoPen);
    // The half-pixel inset centres the 1 px pen on whole pixels, which keeps the outline sharp and
    // inside the box.
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

VomoDeviceLinkPanel::VomoDeviceLinkPanel(const QString &qrPayload, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("deviceLinkPanel"));
    setMaximumWidth(360);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(16 + kShadowRoom, 16 + kShadowRoom, 16 + kShadowRoom, 16 + kShadowRoom);
    col->setSpacing(12);
    _title = new QLabel(this);
    _qr = new VomoQrBox(this);
    _qr->setPayload(qrPayload);
    _cancel = entryTextButton(QStringLiteral("linkPanelCancel"), this);
    _body = new VomoDeviceLinkProgressBody(this);
    _body->hide();
    col->addWidget(_title);
    col->addWidget(_qr, 0, Qt::AlignHCenter);
    col->addWidget(_body);
    col->addWidget(_cancel, 0, Qt::AlignHCenter);
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (onCancel)
            onCancel();
    });
    // Reads _theme, so the direct call below has to come after _theme is assigned.
    const auto restyle = [this] {
        _title->setText(AppLocalizationScope::instance().texts().text(_titleKey));
        styleEntryLabel(_title, 13, 600, _theme->colors().text);
        _cancel->setText(AppLocalizationScope::instance().texts().text("linkDevice.cancel"));
        setEntryButtonStyle(_cancel, entryAccent(_theme->colors(), _theme->dark()));
    };
    _theme = new VomoThemeLink(this, restyle);
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, this, restyle);
    restyle();
}

void VomoDeviceLinkPanel::setTitleKey(const char *key)
{
    // Only the pointer is kept and it is read again on every restyle, so the key must outlive the
    // panel, as a string literal does.
    _titleKey = key;
    _title->setText(AppLocalizationScope::instance().texts().text(_titleKey));
}

void VomoDeviceLinkPanel::setProgress(const DeviceLinkProgress &progress)
{
    const bool idle = progress.phase == DeviceLinkProgress::Phase::idle;
    _title->setVisible(idle);
    _qr->setVisible(idle);
    // A link under way can still be left; an ended one has its own button.
    _cancel->setVisible(!progress.ended());
    _body->setVisible(!idle);
    _body->setProgress(progress);
}

void VomoDeviceLinkPanel::paintEvent(QPaintEvent *)
{
    paintDeviceLinkSurface(this, QRectF(rect()).adjusted(kShadowRoom, kShadowRoom, -kShadowRoom, -kShadowRoom), true);
}

} // namespace ostrel
