// Layout and paint of 50 mixed message rows (text with links and smileys, reply quotes, forwarded panels,
// media) at 1280 px wide on the raster engine: cold (rows built, laid out and painted from nothing) and
// cached (the next frame of rows already laid out; goal under 4 ms). The rows are painted into a 1280x800
// frame, each wholly inside it (they overlap), so the device is the size of a real window.
#include "l10n/app_localizations.h"
#include "presentation/message_rows/vomo_message_row.h"

#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace ostrel;

namespace {

constexpr int kRows = 50;
constexpr qreal kWidth = 1280;
constexpr qint64 kStart = 1'760'000'000'000;

// A picture-sized block standing in for an attachment preview.
class PictureBlock : public VomoRowBlock {
public:
    QSizeF layout(qreal maxWidth) override
    {
        // At most 320 wide and 200 high at any width: a row offering 250 gets 250 by 200. Until
        // layout has run, size_ is an invalid QSizeF, so layout has to come before size and paint.
        size_ = QSizeF(std::min(maxWidth, 320.0), 200);
        return size_;
    }
    QSizeF size() const override { return size_; }
    void paint(QPainter &p, const QPointF &origin) const override
    {
        QLinearGradient g(origin, origin + QPointF(size_.width(), size_.height()));
        g.setColorAt(0, QColor(0x6C, 0x8E, 0xBF));
        g.setColorAt(1, QColor(0xE3, 0xB5, 0x7C));
        p.fillRect(QRectF(origin, size_), g);
    }

private:
    QSizeF size_;
};

// Cycles through five kinds of row by i % 5, ten rows of each. The direction follows i % 3
// instead, so each kind occurs both incoming and outgoing.
std::vector<MessageRef> messages()
{
    std::vector<MessageRef> out;
    for (int i = 0; i < kRows; ++i) {
        auto m = std::make_shared<ChatMessage>();
        m->localId = QStringLiteral("m%1").arg(i);
        m->stanzaId = QStringLiteral("s%1").arg(i);
        m->chatJid = QStringLiteral("alice@example.org");
        m->isOutgoing = i % 3 == 0;
        m->fromJid = m->isOutgoing ? QStringLiteral("me@example.org") : m->chatJid;
        m->timestamp = kStart + qint64(i) * 60'000;
        m->deliveryStatus = 2;
        switch (i % 5) {
        case 0:
            m->body = QStringLiteral("Have a look at https://example.org/articles/%1 :1: it explains the plan, "
                                     "and https://docs.example.org/guide covers the rest :smile:")
                          .arg(i);
            break;
        case 1:
            m->body = QStringLiteral("Sure :2: see you there, I will bring the maps and the tickets for everyone");
            // Points at the link row just before it, so row 6 quotes s5. That id is in the set, so
            // findLoaded can resolve the quote.
            m->replyToStanzaId = QStringLiteral("s%1").arg(i - 1);
            break;
        case 2:
            m->body = QStringLiteral("the photo from yesterday");
            m->attachmentUrl = QStringLiteral("https://files.example.org/%1.jpg").arg(i);
            m->attachmentMime = QStringLiteral("image/jpeg");
            break;
        case 3:
            m->body = QStringLiteral("read this");
            m->forwardFromName = QStringLiteral("Bob Stone");
            m->forwardBody = QStringLiteral("Meeting moved to Thursday 10:00 — room 4, bring the printed agenda");
            break;
        default:
            m->body = QStringLiteral("A longer message that wraps over a couple of lines when the bubble is not "
                                     "wide enough, as real conversations do when someone explains a plan %1")
                          .arg(i);
            m->isEdited = true;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// Owns the built rows. The height is the sum of all row heights, not the height of the frame they
// are painted into.
struct Rows {
    std::vector<std::unique_ptr<VomoMessageRow>> rows;
    qreal height = 0;
};

Rows build(const std::vector<MessageRef> &all)
{
    Rows r;
    // Keyed by stanza id, which is dereferenced unchecked: messages() sets one on each message,
    // and the index in it keeps the keys distinct.
    QHash<QString, MessageRef> byRef;
    for (const MessageRef &m : all)
        byRef.insert(*m->stanzaId, m);
    LinkPreviewSource previews;
    // Answers at once with the same card for whatever link is asked for, so the preview data needs
    // no network and no waiting.
    previews.cached = [](const QString &url) -> std::optional<LinkPreviewData> {
        return LinkPreviewData{url, QStringLiteral("example.org"), QStringLiteral("An article about the plan"),
                               QStringLiteral("What happens next and who does what."), std::nullopt};
    };
    for (size_t i = 0; i < all.size(); ++i) {
        VomoMessageRowInputs in;
        in.message = all[i];
        in.chatDisplayName = QStringLiteral("Alice Liddell");
        in.groupStart = i % 2 == 0;
        in.continuesGroup = !in.groupStart;
        // Set by index and not by timestamp: rows 0 and 25 get a divider, although the messages
        // are only a minute apart.
        in.showDayDivider = i % 25 == 0;
        in.previews = previews;
        // The hash is captured by value because the rows outlive this function. QHash shares its
        // data, so the copies are cheap. An unknown id gives a null MessageRef.
        in.findLoaded = [byRef](const QString &ref) { return byRef.value(ref); };
        auto row = std::make_unique<VomoMessageRow>(lookupAppLocalizations(QStringLiteral("en")));
        row->setInputs(in);
        // Set before the layout call below, so that the picture counts towards the row's height.
        if (all[i]->attachmentUrl)
            row->setMediaBlock(std::make_unique<PictureBlock>());
        r.height += row->layout(kWidth);
        r.rows.push_back(std::move(row));
    }
    return r;
}

constexpr int kFrameHeight = 800;

void paintAll(const Rows &r, QImage &image)
{
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    qreal y = 0;
    for (const auto &row : r.rows) {
        // Starts again at the top when the next row would cross the lower edge. With rows 300
        // high, the first two go to 0 and 300; the third would end at 900, so it goes to 0 and
        // paints over the first. The image is not cleared in between.
        if (y + row->height() > kFrameHeight)
            y = 0;
        row->paint(p, QPointF(0, y));
        y += row->height();
    }
}

void BM_MessageRowsCold(benchmark::State &state)
{
    const std::vector<MessageRef> all = messages();
    // Built once before the loop just for the height counter. It also takes one-time costs such as
    // font loading out of the first timed pass.
    const qreal h = build(all).height;
    QImage image(int(kWidth), kFrameHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        // Made anew in each pass and destroyed at its end, so the timing also includes the lookup
        // table and freeing the rows.
        Rows r = build(all);
        paintAll(r, image);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["rows"] = kRows;
    state.counters["height_px"] = h;
}
BENCHMARK(BM_MessageRowsCold)->Unit(benchmark::kMillisecond);

void BM_MessageRowsCached(benchmark::State &state)
{
    const std::vector<MessageRef> all = messages();
    Rows r = build(all);
    QImage image(int(kWidth), kFrameHeight, QImage::Format_ARGB32_Premultiplied);
    // Paints one frame before timing starts, so whatever the rows prepare on their first paint is
    // already there in the first timed pass.
    paintAll(r, image);
    for (auto _ : state) {
        // Uses the width the rows were built with. A different width would call for a new layout
        // and turn this into a second cold measurement.
        for (auto &row : r.rows)
            row->layout(kWidth);
        paintAll(r, image);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["rows"] = kRows;
}
BENCHMARK(BM_MessageRowsCached)->Unit(benchmark::kMillisecond);

} // namespace
