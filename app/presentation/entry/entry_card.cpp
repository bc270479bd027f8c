/*
 * Draws the frame of the entry screens and supplies the small parts they share, from brand row to
 * icons. The page paints the backdrop and places the card by hand, on resize and when the card's
 * layout asks for it. The card paints shadow, gradient and outline into an image and reuses it
 * until size, pixel ratio or theme colours change. The helpers copy colours and fonts into
 * widgets, so callers run them again when the theme changes.
 */
#include "presentation/entry/entry_card.h"

#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/ostrel_logo.h"

#include <QHBoxLayout>
#include <QPushButton>

#include <QDialog>
#include <QEvent>
#include <QPixmap>
#include <QPolygonF>
#include <cmath>
#include <tuple>
#include <vector>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace ostrel {

namespace {

constexpr qreal kCardRadius = 16;

struct CardShadow {
    QColor color;
    QPointF offset;
    qreal blur;
};

// Both shadows must fit in the 24 px of kShadowRoom. The dark one reaches 10.5 px beyond its box
// and is moved 8 px down, so it ends 18.5 px below the card; a much larger one would be cut off at
// the widget's edge.
CardShadow shadowFor(bool dark)
{
    return dark ? CardShadow{QColor::fromRgba(0x99000000), {0, 8}, 24}
                : CardShadow{QColor::fromRgba(0x24405A46), {0, 4}, 14};
}

// A blurred shadow approximated by stacked translucent rounded rectangles.
void paintSoftShadow(QPainter &p, const QRectF &box, qreal radius, QColor color, qreal blur)
{
    const int steps = 8;
    const qreal alpha = color.alphaF() / steps;
    for (int i = 0; i < steps; ++i) {
        const qreal grow = blur * (qreal(i) / steps) * 0.5;
        QColor c = color;
        // Inner rectangles weigh more than outer ones, from 1.6 down to about 0.36 eighths of the
        // alpha. Together that is about 7.8 eighths, so where all eight overlap the shadow comes
        // close to the colour's own alpha.
        c.setAlphaF(alpha * (1.0 - qreal(i) / (steps + 1)) * 1.6);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(box.adjusted(-grow, -grow, grow, grow), radius + grow, radius + grow);
    }
}

// The shadow around a box of `side` less `outer` on each side, on a square of `side`; kept for the two
// themes' shadows at the device pixel ratios in use.
const QImage &shadowTile(const CardShadow &shadow, qreal dpr, int side, int outer)
{
    struct Tile {
        QRgb color;
        qreal blur;
        qreal dpr;
        QImage image;
    };
    // `side` and `outer` are no part of the key, as both follow from the blur and the fixed corner
    // radius. A radius that varied would have to be added. There is no lock, so the list belongs
    // to one thread.
    static std::vector<Tile> tiles;
    for (const Tile &t : tiles) {
        if (t.color == shadow.color.rgba() && t.blur == shadow.blur && t.dpr == dpr)
            return t.image;
    }
    QImage image(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    paintSoftShadow(p, QRectF(outer, outer, side - 2 * outer, side - 2 * outer), kCardRadius, shadow.color,
                    shadow.blur);
    p.end();
    // Four entries hold two themes at two pixel ratios; the oldest goes first. Erasing and adding
    // move the entries, so a returned reference is good until the next call.
    if (tiles.size() >= 4)
        tiles.erase(tiles.begin());
    tiles.push_back({shadow.color.rgba(), shadow.blur, dpr, std::move(image)});
    return tiles.back().image;
}

// The same shadow drawn once around a small box and stretched along the straight edges, where it does not
// change: the large antialiased fills of the stacked rectangles are what painting it directly costs. The
// stretched parts give the same pixels for a box on whole pixels at a whole device pixel ratio; any other
// box is painted directly.
void paintCardShadow(QPainter &p, const QRectF &box, const CardShadow &shadow, qreal dpr)
{
    const QRectF shadowBox = box.translated(shadow.offset);
    const int outer = int(std::ceil(shadow.blur * 0.5)) + 1;
    // For a blur of 24: outer 13, corner 43, side 87. The corner part reaches 30 px into the box,
    // past the 16 px where the rounding ends, so the single pixel between the corners is plain
    // edge that can be stretched.
    const int corner = int(std::ceil(kCardRadius + shadow.blur * 0.5)) + 2 + outer;
    const int side = 2 * corner + 1;
    const bool whole = shadowBox == QRectF(shadowBox.toRect()) && dpr == std::floor(dpr);
    // With less room than one tile the corner parts would overlap. Ratios such as 1.25 also take
    // this path, since part edges could then fall between device pixels.
    if (!whole || shadowBox.width() + 2 * outer < side || shadowBox.height() + 2 * outer < side) {
        paintSoftShadow(p, shadowBox, kCardRadius, shadow.color, shadow.blur);
        return;
    }
    const QImage &tile = shadowTile(shadow, dpr, side, outer);
    const QRectF all = shadowBox.adjusted(-outer, -outer, outer, outer);
    // Columns and rows of the target and of the tile: a corner, the stretched middle, a corner.
    const qreal xs[] = {all.left(), all.left() + corner, all.right() - corner, all.right()};
    const qreal ys[] = {all.top(), all.top() + corner, all.bottom() - corner, all.bottom()};
    const qreal ts[] = {0, qreal(corner), qreal(corner + 1), qreal(side)};
    // The parts lie on whole pixels.
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            const QRectF target(QPointF(xs[col], ys[row]), QPointF(xs[col + 1], ys[row + 1]));
            // The source is counted in the tile's device pixels, the target in logical ones: at a
            // ratio of 2 and a corner of 43, the middle column is read from 86 to 88.
            const QRectF source(QPointF(ts[col], ts[row]) * dpr, QPointF(ts[col + 1], ts[row + 1]) * dpr);
            p.drawImage(target, tile, source);
        }
    }
    p.restore();
}

} // namespace

EntryCard::EntryCard(QWidget *parent) : QWidget(parent), _content(new QVBoxLayout(this)), _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("entryCard"));
    // The widget is larger than the visible card by the shadow room, so the margins add it: 28 +
    // 24 = 52 px left and right.
    _content->setContentsMargins(28 + kShadowRoom, 32 + kShadowRoom, 28 + kShadowRoom, 32 + kShadowRoom);
}

void EntryCard::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    const DecorationKey key{size(), devicePixelRatioF(), _theme->dark(), c.panelBgTop.rgba(), c.panelBg.rgba(),
                            c.panelBorder.rgba()};
    if (_decoration.isNull() || !(key == _decorationKey)) {
        _decorationKey = key;
        _decoration = _paintDecoration();
    }
    QPainter p(this);
    p.drawImage(QPointF(0, 0), _decoration);
}

QImage EntryCard::_paintDecoration() const
{
    const VomoColors &c = _theme->colors();
    const qreal dpr = devicePixelRatioF();
    QImage image(size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(kShadowRoom, kShadowRoom, -kShadowRoom, -kShadowRoom);
    // The shadow goes first because it also fills the inside of the box, which the gradient then
    // covers.
    paintCardShadow(p, box, shadowFor(_theme->dark()), dpr);
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, c.panelBgTop);
    fill.setColorAt(1, c.panelBg);
    p.setBrush(fill);
    p.setPen(QPen(c.panelBorder, 1));
    // Half a pixel inwards puts the 1 px pen on whole pixels; the light theme's ring goes half a
    // pixel outwards and so lies directly around this border.
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
    if (!_theme->dark()) {
        QColor ring = QColor::fromRgba(0xFFA8D4CC);
        ring.setAlphaF(0.55);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(ring, 1));
        p.drawRoundedRect(box.adjusted(-0.5, -0.5, 0.5, 0.5), kCardRadius + 1, kCardRadius + 1);
    }
    return image;
}

EntryPage::EntryPage(QWidget *parent) : QWidget(parent), _card(new EntryCard(this)), _theme(new VomoThemeLink(this))
{
    _card->installEventFilter(this);
}

bool EntryPage::eventFilter(QObject *watched, QEvent *event)
{
    // The card's content changed (a message shown, a field swapped): its height follows.
    if (watched == _card && event->type() == QEvent::LayoutRequest)
        _placeCard();
    return QWidget::eventFilter(watched, event);
}

void EntryPage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QBrush(_theme->colors().desktopBg()));
}

void EntryPage::resizeEvent(QResizeEvent *)
{
    // The signal goes out first: a screen may change the card's margins and spacing in response,
    // and _placeCard must measure the height with those in place.
    emit layoutChanged();
    _placeCard();
}

void EntryPage::_placeCard()
{
    const int room = EntryCard::kShadowRoom;
    // A page 1000 px wide gives 384 + 48 = 432, one 360 px wide gives 320 + 48 = 368. In the
    // second case x becomes -4: some shadow room lies outside the page while the visible card
    // keeps 20 px on both sides.
    const int width = std::max(0, std::min(EntryCard::kMaxWidth, this->width() - 40)) + 2 * room;
    // Wrapped labels make the height depend on the width, so it is asked for at the width just
    // chosen, with the layout's minimum as the lower limit.
    const int wanted = _card->layout()->hasHeightForWidth() ? _card->layout()->heightForWidth(width)
                                                             : _card->layout()->sizeHint().height();
    const int height = std::max(wanted, _card->layout()->minimumSize().height());
    _card->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

QHBoxLayout *entryBrandRow(QWidget *card, QLabel *&wordmark)
{
    // The row has no parent until the caller adds it to a layout; logo and label already belong to
    // the card. The label comes back without text or font.
    auto *brand = new QHBoxLayout;
    brand->setSpacing(8);
    brand->addWidget(new OstrelLogo(34, 9, card));
    wordmark = new QLabel(card);
    wordmark->setObjectName(QStringLiteral("entryWordmark"));
    wordmark->setTextFormat(Qt::RichText);
    brand->addWidget(wordmark);
    brand->addStretch(1);
    return brand;
}

QPushButton *entryTextButton(const QString &name, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QVBoxLayout *entryDialogColumn(QDialog *dialog, const QString &name, int minWidth)
{
    dialog->setObjectName(name);
    dialog->setModal(true);
    dialog->setMinimumWidth(minWidth);
    dialog->setMaximumWidth(minWidth + 40);
    auto *col = new QVBoxLayout(dialog);
    col->setContentsMargins(24, 22, 24, 18);
    col->setSpacing(14);
    return col;
}

void paintEntryDialog(QDialog *dialog)
{
    const VomoColors &c = *VomoContext::vomo(dialog);
    QPainter p(dialog);
    p.fillRect(dialog->rect(), c.cardBg);
    p.setPen(QPen(c.border, 1));
    p.drawRect(QRectF(dialog->rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

QIcon entryIcon(EntryIcon icon, const QColor &color)
{
    // The colour is drawn into the pixmaps, so a theme change needs a new icon. Pixmaps of 18 and
    // 36 device pixels let QIcon pick a sharp one for ordinary and double-density screens.
    QIcon result;
    for (const qreal dpr : {1.0, 2.0}) {
        QPixmap pixmap(QSize(18, 18) * dpr);
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        if (icon == EntryIcon::qrScanner) {
            // Four corner brackets around a small code.
            const qreal a = 2, b = 16, l = 4.5;
            for (const auto &[x, y, dx, dy] : {std::tuple{a, a, 1, 1}, std::tuple{b, a, -1, 1},
                                               std::tuple{a, b, 1, -1}, std::tuple{b, b, -1, -1}}) {
                p.drawLine(QPointF(x, y), QPointF(x + dx * l, y));
                p.drawLine(QPointF(x, y), QPointF(x, y + dy * l));
            }
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawRect(QRectF(6, 6, 2.5, 2.5));
            p.drawRect(QRectF(9.5, 9.5, 2.5, 2.5));
            p.drawRect(QRectF(6, 9.5, 2.5, 2.5));
        } else if (icon == EntryIcon::copy) {
            // Two overlapping sheets.
            p.drawRoundedRect(QRectF(6.5, 6.5, 9, 9), 1.5, 1.5);
            p.drawPolyline(QPolygonF({QPointF(3, 11.5), QPointF(3, 3), QPointF(11.5, 3)}));
        } else if (icon == EntryIcon::check) {
            p.drawPolyline(QPolygonF({QPointF(3.5, 9.5), QPointF(7.5, 13.5), QPointF(15, 5)}));
        } else {
            // A key: a ring, a shaft and two teeth.
            p.drawEllipse(QPointF(5.5, 9), 3.5, 3.5);
            p.drawLine(QPointF(9, 9), QPointF(16.5, 9));
            p.drawLine(QPointF(13.5, 9), QPointF(13.5, 12));
            p.drawLine(QPointF(16, 9), QPointF(16, 11.5));
        }
        p.end();
        result.addPixmap(pixmap);
    }
    return result;
}

void setEntryButtonStyle(QPushButton *button, const QColor &color, qreal size, int weight)
{
    button->setFont(VomoType::sansStyle(size, weight).font());
    // Replaces the button's whole style sheet. The font above supplies the family; name() yields
    // #rrggbb, so an alpha in the colour is lost.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 2px 6px; "
                                         "color: %1; font-size: %2px; font-weight: %3; }")
                              .arg(color.name())
                              .arg(size)
                              .arg(weight));
}

void styleEntryLabel(QLabel *label, qreal size, int weight, const QColor &color)
{
    label->setFont(VomoType::sansStyle(size, weight).font());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

QString topLevelPart(const QString &domain)
{
    // "chat.example.org" gives ".org"; a name without a dot gives an empty string, and the
    // wordmark then has no second part.
    const qsizetype dot = domain.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : domain.mid(dot);
}

QColor entryAccent(const VomoColors &colors, bool dark) { return dark ? colors.accent : colors.accentDeep; }

QString brandWordmark(const QString &domain, const VomoColors &colors, bool dark)
{
    // The domain is escaped because the label reads this as rich text. The three values go in with
    // one arg call, so a % in the domain is not taken for a placeholder.
    return QStringLiteral("<span style=\"color:%1\">Ostrel</span><span style=\"color:%2\">%3</span>")
        .arg(colors.text.name(), entryAccent(colors, dark).name(), topLevelPart(domain).toHtmlEscaped());
}

} // namespace ostrel
