/*
 * Builds small sprites from rows of palette letters and paints resolved smileys. paintSmileyArt
 * picks the art by the smiley's set: strips come from SmileyAtlas, still images from
 * vomoAssetPixmap, sprites from the table that pixelSmileys fills on its first call. When the
 * chosen art cannot be had, control falls out of the switch to paintDrawnSmiley.
 */
#include "presentation/media/pixel_smileys.h"

#include "presentation/common/vomo_assets.h"
#include "presentation/media/smiley_sheets.h"
#include "presentation/message_rows/vomo_message_body.h"

#include <QPainter>
#include <QPixmap>

namespace ostrel {

namespace {

// Rows 0, 1, 7 and 9 are the same for each face; the caller gives rows 2 to 6 and row 8. A dot
// leaves its cell unpainted, and other letters are looked up in the palette.
PixelSprite sm(const char *r2, const char *r3, const char *r4, const char *r5, const char *r6, const char *r8,
               std::initializer_list<std::pair<char, const char *>> over = {})
{
    PixelSprite s;
    s.rows = {QStringLiteral("..aaaa...."), QStringLiteral(".ayyyyya.."), QString::fromLatin1(r2),
              QString::fromLatin1(r3),      QString::fromLatin1(r4),      QString::fromLatin1(r5),
              QString::fromLatin1(r6),      QStringLiteral(".ayyyyyya."), QString::fromLatin1(r8),
              QStringLiteral("...aaa....")};
    s.palette = {{QLatin1Char('a'), QColor(0x2b, 0x2b, 0x2b)},
                 {QLatin1Char('y'), QColor(0xf5, 0xc5, 0x18)},
                 {QLatin1Char('w'), QColor(0xff, 0xff, 0xff)}};
    // Inserting under an existing letter replaces its colour, so overriding 'a' recolours the
    // fixed rows along with the ones passed in.
    for (const auto &[c, hex] : over)
        s.palette.insert(QLatin1Char(c), QColor(QString::fromLatin1(hex)));
    return s;
}

} // namespace

const std::vector<PixelSmiley> &pixelSmileys()
{
    static const std::vector<PixelSmiley> set = [] {
        const PixelSprite A = sm("ayywyywya.", "ayyyyyyya.", "aywyaywya.", "ayyyyyyya.", ".ayywyya..", "..ayyya...");
        const PixelSprite B = sm("ayywyywya.", "ayyyyyyya.", "ayyyyyyya.", "ayyyyyyya.", ".ayywyya..", "..ayyya...");
        const PixelSprite C = sm("ayywwyyya.", "ayyyyyyya.", "ayywwyyya.", "ayyyyyyya.", ".ayywwya..", "..aywya...");
        const PixelSprite D = sm("ayyyyyyya.", "ayyyyyyya.", "ayywwyyya.", "ayyyyyyya.", ".ayywwya..", "..aywya...");
        const PixelSprite E = sm("ayywyywya.", "ayyyyyyya.", "ayyyyyyya.", "ayyyyyyya.", ".ayywwya..", "..ayyya...");
        const PixelSprite F = sm("ayyyyyyya.", "ayyyyyyya.", "ayyyyyyya.", "ayyyyyyya.", ".ayywwya..", "..ayyya...");
        const PixelSprite G = sm("ayywwyyya.", "ayyyyyyya.", "ayywwyyya.", "ayyyyyyya.", ".ayywwya..", "..ayyya...",
                                 {{'w', "#ff5252"}});
        // 'w' takes the dark colour that 'a' has by default, while 'a' itself turns green.
        const PixelSprite H = sm("ayyyyyyya.", "ayywwyyya.", "ayyyyyyya.", "ayyyyyyya.", ".ayywwya..", "..ayyya...",
                                 {{'w', "#2b2b2b"}, {'a', "#a3e635"}});
        const PixelSprite I = sm("ayyyyyyya.", "ayyyyyyya.", "ayyyyyyya.", "ayywwyyya.", ".ayywwya..", "..ayyya...",
                                 {{'w', "#2b2b2b"}, {'a', "#a3e635"}});
        return std::vector<PixelSmiley>{
            {QStringLiteral("smile"), {A, B, A, B}}, {QStringLiteral("laugh"), {C, D}},
            {QStringLiteral("wink"), {E, F}},        {QStringLiteral("heart"), {G, A}},
            {QStringLiteral("cool"), {H, I}},        {QStringLiteral("smile-static"), {B}},
        };
    }();
    return set;
}

// The match is exact and case-sensitive, and the result is a copy, frames included.
std::optional<PixelSmiley> pixelSmileyByName(const QString &name)
{
    for (const PixelSmiley &s : pixelSmileys())
        if (s.name == name)
            return s;
    return std::nullopt;
}

bool isPixelSmileyName(const QString &name)
{
    return pixelSmileyByName(name).has_value();
}

QString zolSmileyAsset(const QString &name)
{
    return QStringLiteral("assets/smilyes/zol/") + name + QStringLiteral(".webp");
}

void paintPixelSprite(QPainter &painter, const PixelSprite &sprite, const QRectF &square)
{
    const int grid = std::max(1, sprite.gridSize);
    // The smaller side sets the cell, and drawing starts at the top left without centring: a 40 by
    // 30 square with a grid of 10 gets cells of 3 and leaves about 10 units free on the right.
    const qreal cell = std::min(square.width(), square.height()) / grid;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    for (int r = 0; r < sprite.rows.size() && r < grid; ++r) {
        const QString &row = sprite.rows[r];
        for (int c = 0; c < row.size() && c < grid; ++c) {
            const QChar ch = row[c];
            if (ch == QLatin1Char('.') || ch == QLatin1Char(' '))
                continue;
            const auto it = sprite.palette.constFind(ch);
            // A letter without a palette entry leaves its cell unpainted, as a dot does.
            if (it == sprite.palette.cend())
                continue;
            QColor col = *it;
            // Neighbouring cells overlap by half a unit; full opacity keeps the overlaps from
            // blending into visible lines.
            col.setAlpha(255);
            painter.fillRect(QRectF(square.left() + c * cell, square.top() + r * cell, cell + 0.5, cell + 0.5), col);
        }
    }
    painter.restore();
}

bool paintZolSmiley(QPainter &painter, const QString &name, const QRectF &square)
{
    const QPixmap pix = vomoAssetPixmap(zolSmileyAsset(name));
    if (pix.isNull())
        return false;
    // A 60 by 30 image in a 20 by 20 square becomes 20 by 10, and centring leaves 5 above and
    // below.
    QSizeF s = QSizeF(pix.size()).scaled(square.size(), Qt::KeepAspectRatio);
    QRectF r(QPointF(0, 0), s);
    r.moveCenter(square.center());
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawPixmap(r, pix, QRectF(pix.rect()));
    painter.restore();
    return true;
}

void paintSmileyArt(QPainter &painter, const BodySmiley &smiley, const QRectF &square)
{
    switch (smiley.set) {
    case BodySmileySet::numbered: {
        auto sheet = SmileyAtlas::instance().loadedSheet(smiley.id);
        if (!sheet) {
            // Reading a strip never waits, so asking for it has it loaded when the call returns.
            (void)SmileyAtlas::instance().sheet(smiley.id);
            sheet = SmileyAtlas::instance().loadedSheet(smiley.id);
        }
        if (sheet) {
            const qreal w = qreal(sheet->image.width()) / std::max(1, sheet->frames);
            // The shared clock is read here but not held, so the frame moves on only while another
            // holder keeps it ticking.
            const int index = smileyFrameIndex(SmileyClock::instance().elapsedMs(), sheet->fps, sheet->frames, true);
            const qreal inset = 0.04 * std::min(square.width(), square.height());
            painter.save();
            painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
            // The source is cut half a pixel inside the frame so that smooth scaling does not pick
            // up the next one: a 200 pixel strip of 4 frames has w = 50, and frame 2 is read from
            // x = 100.5 to 149.5.
            painter.drawImage(square.adjusted(inset, inset, -inset, -inset), sheet->image,
                              QRectF(index * w + 0.5, 0.5, w - 1, sheet->image.height() - 1));
            painter.restore();
            return;
        }
        break;
    }
    case BodySmileySet::zol:
        if (paintZolSmiley(painter, smiley.name, square))
            return;
        break;
    case BodySmileySet::pixel:
        if (const auto s = pixelSmileyByName(smiley.name); s && !s->frames.empty()) {
            paintPixelSprite(painter, s->frames.front(), square);
            return;
        }
        break;
    }
    paintDrawnSmiley(painter, smiley, square);
}

} // namespace ostrel
