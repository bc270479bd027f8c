// Screenshots of a fixture chat in the message list with every kind of row, and of rows the list never
// shows on its own (retracted, highlighted), in both themes, under <build>/screens.
#include "chat_pane/pane_fixtures.h"
#include "l10n/app_localizations.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/chat_pane/message_row_delegate.h"
#include "presentation/message_rows/vomo_message_row.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_type.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// A stand-in for the call chip that the media views provide: a centred pill.
class TestCallChip : public VomoRowBlock {
public:
    TestCallChip(QString text, VomoColorsPtr colors) : text_(std::move(text)), colors_(std::move(colors)) {}
    QSizeF layout(qreal) override
    {
        // The text is measured with the same font that paint() uses, so the two must change
        // together. The 28 px added to the width leave 14 px on each side of the words, and the
        // height of 28 is twice the corner radius in paint(), which makes both ends half circles.
        size_ = QSizeF(QFontMetricsF(VomoType::sansStyle(12).font()).horizontalAdvance(text_) + 28, 28);
        return size_;
    }
    QSizeF size() const override { return size_; }
    void paint(QPainter &p, const QPointF &origin) const override
    {
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colors_->border, 1));
        p.setBrush(colors_->chipBg);
        // A 1 px pen is centred on its outline. Moving each edge in by half a pixel keeps the
        // whole stroke inside size_ and on one row of pixels instead of blurred over two.
        p.drawRoundedRect(QRectF(origin, size_).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
        p.setFont(VomoType::sansStyle(12).font());
        p.setPen(colors_->textSecondary);
        p.drawText(QRectF(origin, size_), Qt::AlignCenter, text_);
        p.restore();
    }

private:
    QString text_;
    VomoColorsPtr colors_;
    QSizeF size_;
};

std::shared_ptr<ChatMessage> m(const QString &id, const QString &body, qint64 ts, bool out = false)
{
    // The result shares the message that msg() made, without the const, so a test can still set
    // fields on it. Such changes belong before the message goes into a chat state, because they
    // alter that same object wherever it is held.
    return std::const_pointer_cast<ChatMessage>(msg(id, body, ts, out));
}

QList<MessageRef> fixtureChat()
{
    QList<std::shared_ptr<ChatMessage>> oldestFirst;
    // Hands the message back after storing it, so a caller can set a field in the same statement.
    // The list holds the same object, which is why a change made after the append still shows in
    // the chat.
    auto add = [&](std::shared_ptr<ChatMessage> x) {
        oldestFirst << x;
        return x;
    };
    add(m("y1", "Morning! Are we still on for today?", at(9, 0, 1)));
    add(m("y2", "Yes, see you at the station :1:", at(9, 2, 1), true))->deliveryStatus = 2;
    auto orig = add(m("t1", "Bring the tickets, they are at https://tickets.example.org/order/42.", at(13, 0)));
    // t3 names this id in replyToStanzaId below; the two strings must match for the reply to find
    // its original.
    orig->stanzaId = QStringLiteral("s-t1");
    orig->senderKeyPresent = true;
    add(m("t2", "And the umbrella, it might rain", at(13, 1)));
    auto reply = add(m("t3", "Got both. Read this meanwhile https://example.org/rain", at(13, 4), true));
    reply->replyToStanzaId = QStringLiteral("s-t1");
    reply->deliveryStatus = 2;
    add(m("t4", "Edited: leaving at 14:10", at(13, 5), true))->isEdited = true;
    add(m("t5", "*nudge*", at(13, 6)));
    add(m("t6", "*nudge*", at(13, 7), true));
    add(m("t7", ":2:", at(13, 20)));
    auto fwd = add(m("t8", "this is the place", at(13, 22), true));
    fwd->forwardFromName = QStringLiteral("Bob Stone");
    fwd->forwardBody = QStringLiteral("Café Lumen, Market street 12 — open until 22:00");
    fwd->deliveryStatus = 1;
    auto call = add(m("c1", "", at(13, 30)));
    call->callOutcome = QStringLiteral("missed");
    add(m("d1", "x", at(13, 40)))->decryptState = QStringLiteral("pending");
    add(m("d2", "x", at(13, 41)))->decryptState = QStringLiteral("failed");
    add(m("d3", "x", at(13, 42)))->decryptState = QStringLiteral("notForThisDevice");
    // Three outgoing messages, one for each of the states 0 (waiting), 3 (failed) and 1
    // (delivered, not read), so their marks can be compared side by side.
    add(m("o1", "Sent, waiting for the peer's device", at(13, 50), true))->deliveryStatus = 0;
    add(m("o2", "This one failed to send", at(13, 51), true))->deliveryStatus = 3;
    add(m("o3", "Delivered, not read yet", at(13, 52), true))->deliveryStatus = 1;
    add(m("i1", "Reading it now", at(13, 55)));
    QList<MessageRef> newestFirst;
    // The list takes its messages newest first, while the script above reads in time order, so it
    // is walked backwards here.
    for (auto it = oldestFirst.crbegin(); it != oldestFirst.crend(); ++it)
        newestFirst << *it;
    return newestFirst;
}

LinkPreviewSource cachedPreviews()
{
    LinkPreviewSource s;
    s.cached = [](const QString &url) -> std::optional<LinkPreviewData> {
        if (url == QLatin1String("https://example.org/rain"))
            return LinkPreviewData{url, QStringLiteral("example.org"), QStringLiteral("Rain after noon, clear by evening"),
                                   QStringLiteral("The forecast for the city: showers between one and four."),
                                   std::nullopt};
        return std::nullopt; // the tickets link shows its skeleton
    };
    // Never calls back, so a link that is not cached stays at its skeleton and the picture does
    // not depend on timing or a network.
    s.fetch = [](const QString &, std::function<void(std::optional<LinkPreviewData>)>) {};
    return s;
}

TEST(MessageRowScreens, FixtureChatInTheList)
{
    for (const bool dark : {false, true}) {
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        // No colour transition, so the shot cannot catch the theme partway through a change.
        theme.setSwitchDuration(0);
        QWidget window;
        theme.attach(&window);
        // chatState() returns a shared state, so it is copied to set the two extra fields, and the
        // copy is wrapped as const again for the model.
        ChatState s = *chatState(kPeer, fixtureChat());
        s.peerHasNoDevice = true;
        s.unreadBannerCount = 1;
        auto *model = new ChatPaneModel(std::make_shared<const ChatState>(s), {}, &window);
        MessageListScrollController scroll;
        auto *view = new MessageListView(model, &scroll, &window);
        auto delegate = std::make_unique<VomoRowDelegate>(model);
        // The preview source and the block factories are set while the test still owns the
        // delegate; setRowDelegate() takes it over below.
        delegate->setPreviewSource(cachedPreviews());
        RowBlockFactories f;
        f.makeMedia = [](const VomoMessageRowInputs &in) -> std::unique_ptr<VomoRowBlock> {
            // Null means no media block. In this chat c1 alone has a call outcome, so it alone
            // gets the chip, whose fixed text repeats its 13:30 time stamp.
            if (!in.message->callOutcome)
                return nullptr;
            return std::make_unique<TestCallChip>(QStringLiteral("Missed call · 13:30"), in.colors);
        };
        delegate->setBlockFactories(f);
        view->setRowDelegate(std::move(delegate));
        window.resize(1000, 2100);
        view->setGeometry(window.rect());
        window.setAutoFillBackground(true);
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, theme.vomo()->surface);
        window.setPalette(pal);
        window.show();
        // Rows reach the view through the event loop, so their number is polled for up to two
        // seconds before painting.
        waitUntil([&] { return view->controller()->rows().size() == model->state()->activeMessages.size(); }, 2s);
        spinFor(60ms);
        view->viewport()->repaint();
        spinFor(20ms);
        // Hover one row so its background shows too.
        auto *rows = static_cast<VomoRowDelegate *>(view->rowDelegate());
        const QRectF hovered = view->rowRect(QStringLiteral("i1"));
        ASSERT_FALSE(hovered.isEmpty());
        // Sent straight to the viewport, so the real pointer plays no part. No button is given,
        // which makes it a hover and not a drag.
        QMouseEvent move(QEvent::MouseMove, hovered.center(), view->viewport()->mapToGlobal(hovered.center()),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
        spinFor(20ms);
        ASSERT_TRUE(rows->rowFor(QStringLiteral("i1"))->hovered());
        EXPECT_FALSE(saveScreenshot(&window, QStringLiteral("message_rows_chat_") + (dark ? "dark" : "light")).isEmpty());
    }
}

// Rows stacked on the chat surface, for kinds the list leaves out or shows only for a moment.
class RowGallery : public QWidget {
public:
    explicit RowGallery(VomoColorsPtr colors) : colors_(std::move(colors)) {}
    void add(std::unique_ptr<VomoMessageRow> row) { rows_.push_back(std::move(row)); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), colors_->surface);
        qreal y = 8;
        for (auto &r : rows_) {
            // No list lays these rows out, so each is laid out here just before it is painted.
            // layout() returns the height that places the next row, and 32 is the 16 px margin on
            // both sides: at 760 px wide a row gets 728.
            const qreal h = r->layout(width() - 32);
            r->paint(p, QPointF(16, y));
            y += h;
        }
    }

private:
    VomoColorsPtr colors_;
    std::vector<std::unique_ptr<VomoMessageRow>> rows_;
};

TEST(MessageRowScreens, RetractedAndHighlightedRows)
{
    for (const bool dark : {false, true}) {
        const VomoColorsPtr colors = dark ? VomoColors::dark() : VomoColors::light();
        RowGallery gallery(colors);
        // tweak runs after the common inputs are filled and before setInputs(), so a case can
        // override any of them.
        auto row = [&](std::shared_ptr<ChatMessage> msg, auto tweak) {
            VomoMessageRowInputs in;
            in.message = msg;
            in.chatDisplayName = QStringLiteral("Alice Liddell");
            in.colors = colors;
            in.dark = dark;
            in.previews = cachedPreviews();
            tweak(in);
            auto r = std::make_unique<VomoMessageRow>(lookupAppLocalizations(QStringLiteral("en")));
            r->setInputs(in);
            gallery.add(std::move(r));
        };
        auto retracted = m("r", "deleted words", at(15, 0));
        retracted->isRetracted = true;
        row(retracted, [](VomoMessageRowInputs &) {});
        row(m("s", "Found by search", at(15, 1)), [](VomoMessageRowInputs &in) { in.spotlight = true; });
        row(m("e", "Just edited this text", at(15, 2), true), [](VomoMessageRowInputs &in) { in.editFlash = true; });
        auto image = m("im", "", at(15, 3), true);
        image->attachmentUrl = QStringLiteral("https://files.example.org/a.jpg");
        image->attachmentMime = QStringLiteral("image/jpeg");
        row(image, [](VomoMessageRowInputs &) {}); // an outgoing bare image without its media block: no bubble
        gallery.resize(760, 420);
        gallery.show();
        spinFor(10ms);
        // repaint() draws at once, and a highlight starts its run at the first paint, so the wait
        // for the flash has to come after this call.
        gallery.repaint();
        // Let the flash reach its peak.
        spinFor(60ms);
        EXPECT_FALSE(saveScreenshot(&gallery, QStringLiteral("message_rows_gallery_") + (dark ? "dark" : "light")).isEmpty());
    }
}

} // namespace
