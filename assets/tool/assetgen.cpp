// Build-time generator of the program's images:
//   ostrel_assetgen svg <size> <drawing.svg> <out.png>
//   ostrel_assetgen smileys <table.tsv> <out folder>
// The smiley faces are drawn from the colour emoji font; a table row is
//   <name> TAB <emoji> [TAB <badge emoji>] [TAB <motion>]
// Names that are numbers become animated frame strips in sheets/ (with meta.json); others still images in zol/.
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTextStream>

#include <cmath>
#include <cstdio>

namespace {

constexpr int kFrame = 64;
constexpr int kFrames = 8;
constexpr int kFps = 10;
constexpr double kPi = 3.14159265358979323846;

int fail(const QString &what)
{
    std::fprintf(stderr, "assetgen: %s\n", qPrintable(what));
    return 1;
}

int renderSvg(int size, const QString &in, const QString &out)
{
    QSvgRenderer svg(in);
    if (!svg.isValid())
        return fail(QStringLiteral("not a drawing: ") + in);
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, size, size));
    p.end();
    QDir().mkpath(QFileInfo(out).path());
    if (!image.save(out, "PNG"))
        return fail(QStringLiteral("cannot write ") + out);
    return 0;
}

// The emoji as a square image of `side` pixels, the glyph centred and fitted with a small margin.
QImage glyph(const QString &text, int side)
{
    // Noto Color Emoji holds 136 px bitmaps; drawing at that size and scaling down keeps them sharp.
    QFont font(QStringLiteral("Noto Color Emoji"));
    font.setPixelSize(109);
    QImage big(160, 160, QImage::Format_ARGB32_Premultiplied);
    big.fill(Qt::transparent);
    {
        QPainter p(&big);
        p.setFont(font);
        p.drawText(big.rect(), Qt::AlignCenter, text);
    }
    // Crop to the drawn pixels so that every face fills its square the same way.
    int l = big.width(), t = big.height(), r = -1, b = -1;
    for (int y = 0; y < big.height(); ++y)
        for (int x = 0; x < big.width(); ++x)
            if (qAlpha(big.pixel(x, y)) > 8) {
                l = std::min(l, x);
                t = std::min(t, y);
                r = std::max(r, x);
                b = std::max(b, y);
            }
    QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    if (r < 0)
        return out;
    const QRect drawn(QPoint(l, t), QPoint(r, b));
    const QSizeF fit = QSizeF(drawn.size()).scaled(QSizeF(side, side), Qt::KeepAspectRatio);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF((side - fit.width()) / 2, (side - fit.height()) / 2, fit.width(), fit.height()), big, drawn);
    return out;
}

// The face with its badge in the lower right corner.
QImage face(const QString &emoji, const QString &badge, int side)
{
    QImage img = glyph(emoji, side);
    if (badge.isEmpty())
        return img;
    const int b = side * 11 / 20;
    const QImage small = glyph(badge, b);
    QPainter p(&img);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(side - b, side - b, small);
    return img;
}

// Frame i of a motion, drawn into a frame-sized square.
void drawFrame(QPainter &p, const QImage &face, const QString &motion, int i)
{
    const double phase = 2 * kPi * i / kFrames;
    const double s = std::sin(phase);
    p.save();
    p.translate(kFrame / 2.0, kFrame / 2.0);
    if (motion == QLatin1String("tilt"))
        p.rotate(10 * s);
    else if (motion == QLatin1String("pulse"))
        p.scale(1 + 0.08 * s, 1 + 0.08 * s);
    else if (motion == QLatin1String("shake"))
        p.translate(3 * s, 0);
    else if (motion == QLatin1String("spin"))
        p.rotate(360.0 * i / kFrames);
    else // bob
        p.translate(0, -3 * std::abs(s));
    const double inner = kFrame * 0.88;
    p.drawImage(QRectF(-inner / 2, -inner / 2, inner, inner), face);
    p.restore();
}

int renderSmileys(const QString &tablePath, const QString &outDir)
{
    QFile table(tablePath);
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return fail(QStringLiteral("cannot read ") + tablePath);
    if (!QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji")))
        return fail(QStringLiteral("the font Noto Color Emoji (fonts-noto-color-emoji) is not installed"));
    const QDir out(outDir);
    out.mkpath(QStringLiteral("sheets"));
    out.mkpath(QStringLiteral("zol"));
    QJsonObject meta;
    QTextStream in(&table);
    in.setEncoding(QStringConverter::Utf8);
    int line = 0;
    while (!in.atEnd()) {
        const QString row = in.readLine();
        ++line;
        if (row.trimmed().isEmpty() || row.startsWith(QLatin1Char('#')))
            continue;
        const QStringList f = row.split(QLatin1Char('\t'));
        if (f.size() < 2 || f[0].isEmpty() || f[1].isEmpty())
            return fail(QStringLiteral("%1:%2: expected name TAB emoji").arg(tablePath).arg(line));
        const QString name = f[0];
        const QString badge = f.value(2);
        bool numbered = false;
        const int id = name.toInt(&numbered);
        if (numbered) {
            const QImage still = face(f[1], badge, 128);
            QImage strip(kFrame * kFrames, kFrame, QImage::Format_ARGB32_Premultiplied);
            strip.fill(Qt::transparent);
            QPainter p(&strip);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.setRenderHint(QPainter::Antialiasing);
            for (int i = 0; i < kFrames; ++i) {
                p.save();
                p.translate(i * kFrame, 0);
                p.setClipRect(0, 0, kFrame, kFrame);
                drawFrame(p, still, f.value(3), i);
                p.restore();
            }
            p.end();
            if (!strip.save(out.filePath(QStringLiteral("sheets/%1.webp").arg(id)), "WEBP", 100))
                return fail(QStringLiteral("cannot write sheet %1").arg(id));
            meta.insert(QString::number(id), QJsonObject{{"frames", kFrames}, {"fps", kFps}, {"size", kFrame}});
        } else {
            if (!face(f[1], badge, kFrame).save(out.filePath(QStringLiteral("zol/%1.webp").arg(name)), "WEBP", 100))
                return fail(QStringLiteral("cannot write ") + name);
        }
    }
    QFile metaFile(out.filePath(QStringLiteral("sheets/meta.json")));
    if (!metaFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("cannot write meta.json"));
    metaFile.write(QJsonDocument(meta).toJson(QJsonDocument::Indented));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Build machines often run without a session; a private runtime folder keeps Qt from warning about it.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtime.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QGuiApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() == 5 && a[1] == QLatin1String("svg"))
        return renderSvg(a[2].toInt(), a[3], a[4]);
    if (a.size() == 4 && a[1] == QLatin1String("smileys"))
        return renderSmileys(a[2], a[3]);
    return fail(QStringLiteral("usage: ostrel_assetgen svg <size> <in.svg> <out.png> | smileys <table.tsv> <out>"));
}
