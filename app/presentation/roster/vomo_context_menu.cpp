#include "presentation/roster/vomo_context_menu.h"

#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/roster/vomo_roster_glyphs.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {

QPointer<VomoLinkedPopup> gActivePopup;

} // namespace

void paintVomoPopupFrame(QPainter &p, const QRectF &box, const QWidget *widget)
{
    const VomoColors &c = *VomoContext::vomo(widget);
    const bool dark = VomoContext::isDark(widget);
    // Nothing blurs what lies behind a widget, so the glass sits on its opaque panel colour; otherwise the list
    // behind would show through as text.
    paintVomoBox(p, box, VomoBoxDecoration(c.panelBg, QColor(), 0, 12, c.popupShadows(dark)));
    paintVomoBox(p, box, VomoBoxDecoration(c.glass(), c.border, 1, 12));
}

VomoContextMenuRow::VomoContextMenuRow(QString icon, QString label, std::function<void()> onTap,
                                       std::optional<QColor> color, bool emphasized, QWidget *parent)
    : QWidget(parent), _icon(std::move(icon)), _label(std::move(label)), _onTap(std::move(onTap)),
      _color(color), _emphasized(emphasized), _theme(new VomoThemeLink(this))
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(_label);
}

void VomoContextMenuRow::setLabel(const QString &label, bool emphasized)
{
    _label = label;
    _emphasized = emphasized;
    setAccessibleName(label);
    update();
}

QSize VomoContextMenuRow::sizeHint() const
{
    return {180, 30};
}

void VomoContextMenuRow::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (_hovered) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.tintBg);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    const QColor color = _color.value_or(c.text);
    const QRectF icon(8, (height() - 16) / 2.0, 16, 16);
    VomoRosterGlyphs::paint(p, _icon, icon, color, 2);
    p.setFont(VomoType::sansStyle(13, _emphasized ? 600 : 400).font());
    p.setPen(color);
    p.drawText(QRectF(icon.right() + 8, 0, width() - icon.right() - 16, height()), Qt::AlignLeft | Qt::AlignVCenter,
               _label);
}

void VomoContextMenuRow::enterEvent(QEnterEvent *)
{
    _hovered = true;
    update();
}

void VomoContextMenuRow::leaveEvent(QEvent *)
{
    _hovered = false;
    update();
}

void VomoContextMenuRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap)
        _onTap();
}

VomoChatActionMenu::VomoChatActionMenu(Options options, QWidget *parent)
    : QWidget(parent), _options(std::move(options)), _armTimer(new QTimer(this))
{
    const auto &t = AppLocalizations::of(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(0);
    if (_options.showCall && _options.onCall) {
        _callRow = new VomoContextMenuRow(QStringLiteral("phone"),
                                          vomoPick(t, "Call", "Позвонить", "Зателефонувати"),
                                          [this] {
                                              auto onCall = _options.onCall;
                                              close();
                                              onCall();
                                          },
                                          std::nullopt, false, this);
        column->addWidget(_callRow);
    }
    if (_options.showVerify && _options.onVerify) {
        _verifyRow = new VomoContextMenuRow(QStringLiteral("shield-check"),
                                            vomoPick(t, "Verify key", "Проверить ключ", "Перевірити ключ"),
                                            [this] {
                                                auto onVerify = _options.onVerify;
                                                close();
                                                onVerify();
                                            },
                                            std::nullopt, false, this);
        column->addWidget(_verifyRow);
    }
    const QColor danger = VomoContext::vomo(parent ? parent : this)->danger;
    _deleteRow = new VomoContextMenuRow(QStringLiteral("bin"),
                                        vomoPick(t, "Delete chat", "Удалить чат", "Видалити чат"),
                                        [this] { onDeleteTap(); }, danger, false, this);
    column->addWidget(_deleteRow);
    _armTimer->setSingleShot(true);
    _armTimer->setTimerType(Qt::PreciseTimer);
    _armTimer->setInterval(kArmMs);
    connect(_armTimer, &QTimer::timeout, this, [this] { setArmed(false); });
}

VomoChatActionMenu::~VomoChatActionMenu()
{
    _armTimer->stop();
}

void VomoChatActionMenu::setArmed(bool armed)
{
    _armed = armed;
    const auto &t = AppLocalizations::of(this);
    _deleteRow->setLabel(armed ? vomoPick(t, "Click again", "Нажмите ещё раз", "Натисніть ще раз")
                               : vomoPick(t, "Delete chat", "Удалить чат", "Видалити чат"),
                         armed);
}

void VomoChatActionMenu::onDeleteTap()
{
    if (_armed) {
        _armTimer->stop();
        // The menu may be deleted by its close action; keep what runs after it.
        auto onDelete = _options.onDelete;
        close();
        if (onDelete)
            onDelete();
        return;
    }
    setArmed(true);
    _armTimer->start();
}

void VomoChatActionMenu::close()
{
    _armTimer->stop();
    _armed = false;
    if (_options.onClose)
        _options.onClose();
}

void VomoChatActionMenu::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintVomoPopupFrame(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), this);
}

VomoLinkedPopup::VomoLinkedPopup(QWidget *anchor, QPoint offset)
    : QWidget(anchor->window()), _anchor(anchor), _offset(offset)
{
    setAttribute(Qt::WA_DeleteOnClose);
    _opened.start();
    qApp->installEventFilter(this);
}

void VomoLinkedPopup::place()
{
    if (!_anchor)
        return;
    _content->setFixedWidth(kWidth);
    _content->adjustSize();
    const int h = std::max({_content->sizeHint().height(), _content->minimumSizeHint().height(), _content->minimumHeight()});
    resize(kWidth, h);
    _content->setGeometry(0, 0, kWidth, height());
    QPoint origin;
    if (_anchorRect) {
        const std::optional<QRect> element = _anchorRect();
        if (!element || !_anchor->isVisible()) {
            hide();
            return;
        }
        origin = element->topLeft();
    }
    move(_anchor->mapTo(parentWidget(), origin + _offset));
    if (isHidden())
        show();
}

void VomoLinkedPopup::_queuePlace()
{
    if (std::exchange(_placeQueued, true))
        return;
    QTimer::singleShot(0, this, [this] {
        _placeQueued = false;
        if (!_closed)
            place();
    });
}

bool VomoLinkedPopup::eventFilter(QObject *watched, QEvent *event)
{
    if (_closed)
        return false;
    // The anchor scrolled (it repaints), moved or was resized, or the window changed: follow it.
    if ((watched == _anchor || watched == parentWidget()) &&
        (event->type() == QEvent::Paint || event->type() == QEvent::Move || event->type() == QEvent::Resize ||
         event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        _queuePlace();
        return false;
    }
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::TouchBegin)
        return false;
    if (!qobject_cast<QWidget *>(watched))
        return false;
    if (event->type() == QEvent::TouchBegin) {
        if (_opened.elapsed() < kTouchGraceMs)
            return false;
    } else {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        const QPoint global = mouse->globalPosition().toPoint();
        if (QRect(mapToGlobal(QPoint(0, 0)), size()).contains(global))
            return false; // presses on the popup reach the popup
    }
    // Close after the press has reached what lies beneath.
    QTimer::singleShot(0, this, [self = QPointer<VomoLinkedPopup>(this)] {
        if (self)
            self->close();
    });
    return false;
}

void VomoLinkedPopup::close()
{
    if (_closed)
        return;
    _closed = true;
    if (gActivePopup == this)
        gActivePopup = nullptr;
    qApp->removeEventFilter(this);
    auto onClosed = std::move(_onClosed);
    hide();
    deleteLater();
    if (onClosed)
        onClosed();
}

void VomoLinkedPopup::remove()
{
    _onClosed = nullptr;
    close();
}

VomoLinkedPopup *showVomoLinkedPopup(QWidget *anchor, const std::function<QWidget *(std::function<void()>)> &builder,
                                     QPoint offset, std::function<void()> onClosed,
                                     std::function<std::optional<QRect>()> anchorRect)
{
    dismissActiveLinkedPopup();
    auto *popup = new VomoLinkedPopup(anchor, offset);
    popup->_onClosed = std::move(onClosed);
    popup->_anchorRect = std::move(anchorRect);
    QPointer<VomoLinkedPopup> guard(popup);
    popup->_content = builder([guard] {
        if (guard)
            guard->close();
    });
    popup->_content->setParent(popup);
    gActivePopup = popup;
    popup->show();
    popup->place();
    popup->raise();
    return popup;
}

void dismissActiveLinkedPopup()
{
    if (gActivePopup)
        gActivePopup->remove();
}

VomoLinkedPopup *activeLinkedPopup()
{
    return gActivePopup;
}

} // namespace ostrel
