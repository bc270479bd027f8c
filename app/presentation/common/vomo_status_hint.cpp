/*
 * Shows status texts in two ways: a tooltip after the pointer rests, and a popup card placed
 * beside a widget. For the inline icons, xStatusInlineSpec first settles the texts and icon paths
 * without touching widgets; vomoXStatusInline then builds a row of icons and wraps it in a
 * VomoStatusHint. The hint's timer is restarted by pointer events and stopped on leave. The card
 * path is separate: it lays out the card, asks statusHintCardRect for a position and shows it.
 */
#include "presentation/common/vomo_status_hint.h"

#include "presentation/widgets/vomo_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/status_labels.h"
#include "presentation/common/vomo_assets.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

namespace ostrel {

namespace {

std::optional<QString> nonEmptyTrimmed(const std::optional<QString> &s)
{
    if (!s)
        return std::nullopt;
    QString t = s->trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

constexpr int kCardWidth = 240;

} // namespace

// The title is the trimmed caption, else the status label, else the birthday word. With neither a
// status nor a birthday the spec stays empty, even if a caption is given.
XStatusInlineSpec xStatusInlineSpec(const std::optional<XStatusAsset> &asset, bool birthday,
                                    const std::optional<QString> &caption, const std::optional<QString> &description,
                                    const AppLocalizations &texts)
{
    XStatusInlineSpec spec;
    if (!asset && !birthday)
        return spec;
    spec.empty = false;
    const std::optional<QString> label =
        asset ? std::optional<QString>(xStatusLabel(texts, asset->id)) : std::nullopt;
    const QString birthdayWord = vomoPick(texts, "Birthday", "День рождения", "День народження");
    const QString xstatusWord = vomoPick(texts, "X-status", "X-статус", "X-статус");
    spec.title = caption ? caption->trimmed() : QString();
    if (spec.title.isEmpty())
        spec.title = label ? *label : (birthday ? birthdayWord : xstatusWord);
    spec.hoverText = xStatusHoverText(label, birthday, birthdayWord, caption, description, xstatusWord);
    const auto desc = nonEmptyTrimmed(description);
    // A description equal to the title is dropped so the same text does not appear twice.
    if (desc && *desc != spec.title)
        spec.detail = desc;
    if (asset)
        spec.iconPaths << asset->assetPath();
    if (birthday)
        spec.iconPaths << kBirthdayBalloonAsset;
    return spec;
}

// The layout takes over the child, which becomes owned by this widget; a null child is allowed.
// The timer is owned through its parent.
VomoStatusHint::VomoStatusHint(QString message, QString title, std::optional<QString> detail, QWidget *child,
                               QWidget *parent)
    : QWidget(parent), _message(std::move(message)), _title(std::move(title)), _detail(std::move(detail)),
      _rest(new QTimer(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child);
    // Without tracking, Qt sends move events only while a button is held, and the rest timer would
    // not follow the pointer.
    setMouseTracking(true);
    _rest->setSingleShot(true);
    _rest->setInterval(kRestMs);
    connect(_rest, &QTimer::timeout, this, [this] {
        // The pointer is checked again when the timer fires, since it may have gone by then. An
        // empty message shows nothing.
        if (underMouse() && !_message.isEmpty())
            QToolTip::showText(mapToGlobal(_lastPos), _message, this);
    });
}

bool VomoStatusHint::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ToolTip:
        // Returning true stops Qt's own tooltip handling, which would otherwise compete with the
        // timer.
        return true; // shown by the rest timer instead
    case QEvent::Enter:
    case QEvent::MouseMove:
        // Entering uses the centre as a position until a move reports the real one. Every event
        // here restarts the timer, so the delay counts from the last movement.
        if (event->type() == QEvent::MouseMove)
            _lastPos = static_cast<QMouseEvent *>(event)->position().toPoint();
        else
            _lastPos = rect().center();
        _rest->start();
        break;
    case QEvent::Leave:
        _rest->stop();
        QToolTip::hideText();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

QRect statusHintCardRect(const QRect &childBox, const QSize &screen, int bottomInset, int cardHeight)
{
    const int maxLeft = screen.width() - (kCardWidth + 8);
    // Keeps 8 px free on each side: on a 1280 px screen a child at x 1200 puts the card at 1032.
    // The separate test for narrow screens is needed because qBound requires its minimum not to
    // exceed its maximum.
    const int left = maxLeft < 8 ? 8 : qBound(8, childBox.x(), maxLeft);
    const int belowTop = childBox.y() + childBox.height() + 6;
    // On an 800 px high screen without inset, a 20 px child at y 600 gives 626 + 88 = 714 and the
    // card goes below. At y 700 the sum is 814, so a 60 px card goes above, with its top at 694 -
    // 60 = 634.
    if (belowTop + 88 < screen.height() - bottomInset)
        return QRect(left, belowTop, kCardWidth, cardHeight);
    // Above the child: the card's bottom sits H - y + 6 from the screen's bottom.
    const int bottom = childBox.y() - 6;
    return QRect(left, bottom - cardHeight, kCardWidth, cardHeight);
}

void showVomoStatusHint(QWidget *child, const std::optional<QString> &detail, const QString &mainText)
{
    if (!child || !child->isVisible() || child->width() <= 0 || child->height() <= 0)
        return;
    const auto &c = *VomoContext::vomo(child);
    auto *card = new QFrame(child, Qt::Popup | Qt::FramelessWindowHint);
    // The card deletes itself when closed; as a child of the widget it also goes away with that
    // widget.
    card->setAttribute(Qt::WA_DeleteOnClose);
    card->setAccessibleName(VomoTexts::dismiss());
    card->setStyleSheet(QStringLiteral("QFrame{background:%1;border:1px solid %2;border-radius:10px;}")
                            .arg(c.cardBg.name(QColor::HexArgb), c.border.name(QColor::HexArgb)));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(4);
    auto *main = new QLabel(mainText, card);
    main->setWordWrap(true);
    // QLabel derives from QFrame, so the card's style rule reaches the labels too; "border:none"
    // keeps them from drawing a frame of their own.
    main->setStyleSheet(QStringLiteral("border:none;font-size:13px;font-weight:600;color:%1;").arg(c.text.name()));
    column->addWidget(main);
    const auto d = nonEmptyTrimmed(detail);
    if (d) {
        auto *sub = new QLabel(*d, card);
        sub->setWordWrap(true);
        sub->setStyleSheet(
            QStringLiteral("border:none;font-size:12px;color:%1;").arg(c.textSecondary.name()));
        column->addWidget(sub);
    }
    // The width must be fixed before adjustSize, because the height of wrapped text depends on it
    // and the placement below needs that height.
    card->setFixedWidth(kCardWidth);
    card->adjustSize();
    const QRect box(child->mapToGlobal(QPoint(0, 0)), child->size());
    const QScreen *screen = child->screen();
    const QRect geo = screen ? screen->geometry() : QRect(0, 0, 1280, 800);
    // Placement works in coordinates relative to the screen, so the screen's origin is subtracted
    // here and added back for the move. On a second screen starting at x 1920, a child at 2000 is
    // placed as 80 and the card returns to 2000.
    const QRect at = statusHintCardRect(box.translated(-geo.topLeft()), geo.size(), 0, card->height());
    card->move(at.topLeft() + geo.topLeft());
    card->show();
}

QWidget *vomoXStatusInline(const std::optional<XStatusAsset> &asset, bool birthday,
                           const std::optional<QString> &caption, QWidget *parent,
                           const std::optional<QString> &description)
{
    const XStatusInlineSpec spec =
        xStatusInlineSpec(asset, birthday, caption, description, AppLocalizations::of(parent));
    // Returns a real widget instead of null, so a caller can add the result to a layout without a
    // check.
    if (spec.empty) {
        auto *emptyBox = new QWidget(parent);
        emptyBox->setFixedSize(0, 0);
        return emptyBox;
    }
    // Created without a parent because the hint's layout adopts it below.
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(2, 4, 2, 4);
    layout->setSpacing(0);
    for (const QString &path : spec.iconPaths) {
        const QPixmap pix = vomoAssetPixmap(path);
        if (pix.isNull())
            continue; // a missing icon takes no space
        auto *icon = new QLabel(row);
        icon->setPixmap(pix.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        icon->setFixedSize(16, 16);
        layout->addWidget(icon);
    }
    auto *hint = new VomoStatusHint(spec.hoverText, spec.title, spec.detail, row, parent);
    // Maximum makes the size hint the upper limit, so a wider layout does not stretch the hint and
    // its hover area past the icons.
    hint->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return hint;
}

} // namespace ostrel
