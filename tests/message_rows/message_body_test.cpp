// The message body: the token table, which addresses may open, layout with inline smileys, and selection,
// copy, link clicks and double clicks driven by real mouse and key events on a host widget.
#include "data/services/attachment_opener.h"
#include "presentation/message_rows/message_body_tokens.h"
#include "presentation/message_rows/vomo_block_column.h"
#include "presentation/message_rows/vomo_message_body.h"
#include "presentation/theme/vomo_text_layout.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"

#include "l10n/app_localizations.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

using K = BodyRun::Kind;

// Writes the runs as one string, so that a failing case prints readably. A smiley also shows its
// set number and id: :1: becomes S[:1:#0:1], while one known by name has id -1, as in
// S[:zol-beer:#1:-1].
std::string show(const std::vector<BodyRun> &runs)
{
    std::string s;
    for (const BodyRun &r : runs) {
        s += r.kind == K::text ? "T[" : r.kind == K::link ? "L[" : "S[";
        s += r.text.toStdString();
        if (r.smiley)
            s += "#" + std::to_string(int(r.smiley->set)) + ":" + std::to_string(r.smiley->id);
        s += "]";
    }
    return s;
}

VomoMessageBody::Options withText(const QString &text)
{
    VomoMessageBody::Options o;
    o.text = text;
    return o;
}

// Recognises a single name, so the token table does not depend on which pixel sprites really
// exist.
const PixelSmileyLookup kPixel = [](const QString &name) { return name == QLatin1String("pixel-cat"); };

TEST(MessageBodyTokens, TableOfTexts)
{
    struct Case {
        const char *text;
        const char *runs; // T text, L link, S smiley with #set:id
    };
    // Closing punctuation is left out of a link, and neighbouring pieces that match nothing join
    // into one text run, as in :049: :49:. Numbers run from 0 to 48. An address takes its
    // characters before smileys are looked for, so x.io/:smile: keeps :smile in the link and only
    // the last colon, trimmed as punctuation, becomes text.
    const Case cases[] = {
        {"plain words only", "T[plain words only]"},
        {"see https://example.com/a.", "T[see ]L[https://example.com/a]T[.]"},
        {"(https://example.com/x)", "T[(]L[https://example.com/x]T[)]"},
        {"HTTPS://EXAMPLE.COM/Path ok", "L[HTTPS://EXAMPLE.COM/Path]T[ ok]"},
        {"Http://a.b, then", "L[Http://a.b]T[, then]"},
        {"\"https://q.org/p\"!", "T[\"]L[https://q.org/p]T[\"!]"},
        {"ftp://a.b and www.example.com", "T[ftp://a.b and www.example.com]"},
        {"http:// alone", "T[http:// alone]"},
        {"hi :1: there", "T[hi ]S[:1:#0:1]T[ there]"},
        {":048:", "S[:048:#0:48]"},
        {":0:", "S[:0:#0:0]"},
        {":049: :49:", "T[:049: :49:]"},
        {":99999999999999999999999:", "T[:99999999999999999999999:]"},
        {":smile::heart:", "S[:smile:#0:1]S[:heart:#0:26]"},
        {":Smile:", "T[:Smile:]"},
        {":zol-beer:", "S[:zol-beer:#1:-1]"},
        {":pixel-cat: and :nobody:", "S[:pixel-cat:#2:-1]T[ and :nobody:]"},
        {"a:b:c", "T[a:b:c]"},
        {"go https://x.io/:smile:", "T[go ]L[https://x.io/:smile]T[:]"},
        {"https://a.b https://a.b", "L[https://a.b]T[ ]L[https://a.b]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(show(tokenizeMessageBody(QString::fromUtf8(c.text), kPixel)), c.runs) << c.text;
}

TEST(MessageBodyTokens, LinkOnlyTextDrawsNoText)
{
    // Blank space around a lone address does not count, but any other character, even one full
    // stop, keeps the whole text, address included.
    EXPECT_TRUE(messageBodyTextPart(QStringLiteral("  https://example.com/x \n")).isEmpty());
    EXPECT_EQ(messageBodyTextPart(QStringLiteral("https://example.com/x wow")), QStringLiteral("https://example.com/x wow"));
    EXPECT_EQ(messageBodyTextPart(QStringLiteral("https://example.com/x.")), QStringLiteral("https://example.com/x."));

    VomoMessageBody only(withText(QStringLiteral("https://example.com/x")));
    EXPECT_TRUE(only.isEmpty());
    // A default QSizeF is the invalid size, -1 by -1, not zero by zero. Callers that add up
    // heights have to test for an empty body first.
    EXPECT_EQ(only.layout(400), QSizeF());
}

class RecordingDesktop : public AttachmentDesktop {
public:
    QList<QUrl> opened;
    // What openUrl reports back; set to false, it plays a desktop that refuses the address.
    bool accept = true;
    bool openUrl(const QUrl &url) override
    {
        // Recorded before the answer is given, so a refused address still counts as having reached
        // the desktop.
        opened << url;
        return accept;
    }
    QString downloadsFolder() override { return {}; }
    QCoro::Task<std::optional<QString>> chooseSavePath(QPointer<QWidget>, QString, QString) override
    {
        co_return std::nullopt;
    }
    void showToast(QWidget *, const QString &, std::chrono::milliseconds) override {}
};

TEST(MessageBodyLinks, OnlyWebAddressesReachTheDesktop)
{
    struct Case {
        const char *address;
        bool opens;
    };
    const Case cases[] = {
        {"https://example.com/a?b=c#d", true},
        {"HTTP://EXAMPLE.COM", true},
        {"hTtPs://example.com", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://example.com/f", false},
        {"data:text/html,hi", false},
        {"http://", false},
        {"https://exa mple.com", false},
        {"", false},
    };
    for (const Case &c : cases) {
        // A fresh recorder for each case, so the count below belongs to that address alone.
        RecordingDesktop desk;
        EXPECT_EQ(openMessageLink(QString::fromUtf8(c.address), desk), c.opens) << c.address;
        // A refused address must not reach the desktop at all; a false result by itself would not
        // show that.
        EXPECT_EQ(desk.opened.size(), c.opens ? 1 : 0) << c.address;
    }
    RecordingDesktop refusing;
    refusing.accept = false;
    // The address is fine here, so the false result is the desktop's own answer passed on.
    EXPECT_FALSE(openMessageLink(QStringLiteral("https://example.com"), refusing));
}

// A body in a host widget, shown, with its recorded link openings and double taps.
struct BodyHarness {
    // Builds the body, puts it in the column and settles the layout before a test may use any
    // coordinates. The steps depend on each other: the width must be set before the height is
    // asked for, and the position of the block is read last.
    explicit BodyHarness(QString text, bool selectable = true, int width = 420,
                         const AppLocalizations *texts = nullptr)
    {
        VomoMessageBody::Options o;
        o.texts = texts;
        o.text = std::move(text);
        o.selectable = selectable;
        // Links go through openMessageLink and not straight to the recorder, so the address check
        // is part of each click test. Both callbacks capture this, so a harness must stay where it
        // was built.
        o.openLink = [this](const QString &address) { openMessageLink(address, desktop); };
        o.onDoubleTap = [this] { ++doubleTaps; };
        body = std::make_unique<VomoMessageBody>(std::move(o));
        column.setBackground(VomoColors::light()->surface);
        column.addBlock({body.get(), VomoColors::light()->bubbleInBg, VomoColors::light()->bubbleInBorder});
        column.resize(width, 200);
        column.show();
        // A constructor cannot use the ASSERT macros, since they return from the function, so a
        // failure here is recorded and the set-up goes on.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&column));
        // The height follows from how the text wraps, so it is asked for only once the width is in
        // place.
        column.resize(width, column.sizeHint().height());
        spinFor(std::chrono::milliseconds(5));
        // Read after the final resize and a short run of the event loop; a position taken earlier
        // could be out of date.
        origin = column.blockRect(body.get()).topLeft();
    }
    // Widget point of the middle of the laid-out character at pos.
    QPoint at(qreal x, qreal y) const { return (origin + QPointF(x, y)).toPoint(); }

    RecordingDesktop desktop;
    int doubleTaps = 0;
    // Declared before the column, which is given a bare pointer to it. Members are destroyed in
    // reverse order, so the column goes first and the body outlives it.
    std::unique_ptr<VomoMessageBody> body;
    VomoBlockColumn column;
    QPointF origin;
};

TEST(MessageBodyLayout, SmileysSitInlineAndWidenTheirLine)
{
    BodyHarness h(QStringLiteral("hello :smile: world"));
    const VomoMessageBody &b = *h.body;
    ASSERT_EQ(b.lineCount(), 1);
    const std::vector<QRectF> sq = b.smileyRects();
    ASSERT_EQ(sq.size(), 1u);
    EXPECT_DOUBLE_EQ(sq[0].width(), 48);
    EXPECT_DOUBLE_EQ(sq[0].top(), 0); // the 48 px smiley sets the line's height
    EXPECT_GE(b.size().height(), 48);
    // The smiley lies between the two words, with its 2 px side gaps clear of them.
    const QFontMetricsF fm(b.options().style.font());
    // The smiley starts 2 px after the text before it; half a pixel is allowed for rounding.
    EXPECT_GE(sq[0].left(), fm.horizontalAdvance(QStringLiteral("hello ")) + 1.5);
    EXPECT_GE(b.size().width(), sq[0].right() + 2 + fm.horizontalAdvance(QStringLiteral(" world")) - 1);

    // Plain text: one 13 px line at 1.45, no smiley squares.
    VomoMessageBody plain(withText(QStringLiteral("short")));
    // The size and the smiley squares are results of a layout, so one has to run before they are
    // read.
    plain.layout(400);
    EXPECT_TRUE(plain.smileyRects().empty());
    // 13 times 1.45 is 18.85, and the height is rounded up to 19 px.
    EXPECT_NEAR(plain.size().height(), std::ceil(13 * 1.45), 0.01);
    EXPECT_LT(plain.size().width(), 60); // as wide as its longest line, not the maximum

    // A long text wraps within the width, never wider.
    VomoMessageBody wrapped(withText(QString(QStringLiteral("word ")).repeated(60) + QStringLiteral("https://example.com/") + QString(80, QLatin1Char('x'))));
    // The address at the end is 100 characters without a space, far wider than 200 px, so breaking
    // between words is not enough and it has to be split inside.
    const QSizeF s = wrapped.layout(200);
    EXPECT_GT(wrapped.lineCount(), 5);
    EXPECT_LE(s.width(), 200);
}

// A multi-line message shows its breaks: each line starts a new line box, the width is the longest line, and a
// copy keeps the line feeds.
TEST(MessageBodyLayout, LineBreaksStartNewLines)
{
    struct Case {
        const char *name;
        QString text;
        int lines;
        QString longest;
    };
    // The row with a smiley leaves its longest line empty, which skips the width check, because
    // font metrics cannot measure a smiley.
    const QList<Case> cases{
        {"two lines", QStringLiteral("line one\nline two"), 2, QStringLiteral("line one")},
        {"blank line between", QStringLiteral("top\n\nbottom"), 3, QStringLiteral("bottom")},
        {"smiley then break", QStringLiteral("hi :smile:\nthere"), 2, QString()},
        {"trailing link line", QStringLiteral("see\nhttps://example.com/a"), 2, QStringLiteral("https://example.com/a")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VomoMessageBody body(withText(c.text));
        const QSizeF size = body.layout(400);
        EXPECT_EQ(body.lineCount(), c.lines);
        if (!c.longest.isEmpty()) {
            const QFontMetricsF fm(body.options().style.font());
            EXPECT_LT(size.width(), fm.horizontalAdvance(c.longest) + 4) << "not laid out as one run-on line";
        }
        body.selectAll();
        // The selection gives back the text as typed: the smiley returns as its :smile: token and
        // the breaks as line feeds.
        EXPECT_EQ(body.selectedText(), c.text);
    }
    // The shared text measure counts the breaks as well.
    const VomoTextStyle style = VomoType::sansStyle(13, 400, std::nullopt, 1.45);
    EXPECT_NEAR(measureVomoText(QStringLiteral("a\nb\nc"), style, 400), 3 * style.lineHeightPx(), 0.5);
}

TEST(MessageBodySelection, DragThenCtrlCCopiesTheText)
{
    BodyHarness h(QStringLiteral("Copy me :smile: please, thanks"));
    // Emptied first, so that text left over from before cannot make the copy check pass.
    QApplication::clipboard()->clear();
    const qreal y = h.body->size().height() / 2;
    const QFontMetricsF fm(h.body->options().style.font());
    // From before "me" to past "please".
    const qreal x0 = fm.horizontalAdvance(QStringLiteral("Copy "));
    // Font metrics cannot measure across the smiley, so the end point starts from its right edge,
    // adds the 2 px gap and then the width of the following word.
    const qreal x1 = h.body->smileyRects()[0].right() + 2 + fm.horizontalAdvance(QStringLiteral(" please"));
    QTest::mousePress(&h.column, Qt::LeftButton, {}, h.at(x0, y));
    // A move halfway comes first, so the selection has to grow during the drag and not only jump
    // to its end.
    QTest::mouseMove(&h.column, h.at((x0 + x1) / 2, y));
    QTest::mouseMove(&h.column, h.at(x1, y));
    QTest::mouseRelease(&h.column, Qt::LeftButton, {}, h.at(x1, y));
    EXPECT_EQ(h.body->selectedText(), QStringLiteral("me :smile: please"));
    // The key goes to the column and not to the body, so this also covers the column passing the
    // copy on to the block that holds the selection.
    QTest::keyClick(&h.column, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("me :smile: please"));
    saveScreenshot(&h.column, QStringLiteral("message_body_selection_light"));

    // A press outside the body drops the selection; Ctrl+C then leaves the clipboard alone.
    QTest::mouseClick(&h.column, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(h.body->hasSelection());
    // A known text is put there, so that an unwanted copy would show even if it wrote nothing but
    // an empty string.
    QApplication::clipboard()->setText(QStringLiteral("kept"));
    QTest::keyClick(&h.column, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("kept"));
}

// Opens the context menu at a widget point and returns it (it pops up without blocking).
QMenu *openMenu(QWidget *w, QPoint at)
{
    // The event carries the point twice, in widget and in screen coordinates, and both have to
    // name the same place.
    QContextMenuEvent ev(QContextMenuEvent::Mouse, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &ev);
    QMenu *menu = nullptr;
    // The single equals sign is meant: each try stores the active popup if it is a menu. If none
    // appears within two seconds the result is null, which callers have to check before use.
    waitUntil([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr; },
              std::chrono::seconds(2));
    return menu;
}

TEST(MessageBodySelection, ContextMenuCopiesAndSelectsAll)
{
    // The Russian texts are passed in so that the labels checked below come from the given
    // localisation and not from a default.
    BodyHarness h(QStringLiteral("Menu text :smile: here"), true, 420, &lookupAppLocalizations(QStringLiteral("ru")));
    const qreal y = h.body->size().height() / 2;
    const QFontMetricsF fm(h.body->options().style.font());

    // Nothing selected: Copy is there but disabled.
    QMenu *menu = openMenu(&h.column, h.at(3, y));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Копировать"));
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("Выделить всё"));
    // Triggering the action runs it directly, without aiming a click at the menu.
    menu->actions()[1]->trigger();
    // The next openMenu takes whichever popup is active, so this one has to be closed or it could
    // be found again.
    menu->close();
    EXPECT_EQ(h.body->selectedText(), QStringLiteral("Menu text :smile: here"));

    // A right press keeps the selection; Copy puts it on the clipboard.
    QTest::mouseClick(&h.column, Qt::LeftButton, {}, h.at(fm.horizontalAdvance(QStringLiteral("Menu ")), y));
    // Both ends lie before the smiley, so font metrics alone give them: from after "Menu " to the
    // end of "text".
    QTest::mousePress(&h.column, Qt::LeftButton, {}, h.at(fm.horizontalAdvance(QStringLiteral("Menu ")), y));
    QTest::mouseMove(&h.column, h.at(fm.horizontalAdvance(QStringLiteral("Menu text")), y));
    QTest::mouseRelease(&h.column, Qt::LeftButton, {}, h.at(fm.horizontalAdvance(QStringLiteral("Menu text")), y));
    // This point is outside the selected word, so a press that moved the cursor or started a new
    // selection would lose it.
    QTest::mousePress(&h.column, Qt::RightButton, {}, h.at(3, y));
    QTest::mouseRelease(&h.column, Qt::RightButton, {}, h.at(3, y));
    EXPECT_EQ(h.body->selectedText(), QStringLiteral("text"));
    QApplication::clipboard()->clear();
    menu = openMenu(&h.column, h.at(3, y));
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->actions()[0]->isEnabled());
    menu->actions()[0]->trigger();
    menu->close();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("text"));

    // A body that is not selectable offers no menu.
    BodyHarness touch(QStringLiteral("no menu"), false);
    // Sent by hand because openMenu would spend its whole two seconds waiting for a menu that must
    // not come.
    QContextMenuEvent ev(QContextMenuEvent::Mouse, touch.at(3, 5), touch.column.mapToGlobal(touch.at(3, 5)));
    QApplication::sendEvent(&touch.column, &ev);
    // The event loop gets a moment to run, so that a menu opened with a delay would also be
    // caught.
    spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST(MessageBodySelection, NotSelectableBodyKeepsNoSelection)
{
    BodyHarness h(QStringLiteral("touch mode text here"), false);
    const qreal y = h.body->size().height() / 2;
    QTest::mousePress(&h.column, Qt::LeftButton, {}, h.at(2, y));
    // Nearly the full width of the text, a drag that would select most of it in a selectable body.
    QTest::mouseMove(&h.column, h.at(h.body->size().width() - 2, y));
    QTest::mouseRelease(&h.column, Qt::LeftButton, {}, h.at(h.body->size().width() - 2, y));
    EXPECT_FALSE(h.body->hasSelection());
    // False tells the caller that there was nothing to copy.
    EXPECT_FALSE(h.body->copySelection());
}

TEST(MessageBodyLinks, ClickOpensDragSelectsAndSameAddressesBothOpen)
{
    // 640 px is wide enough for both addresses on one line. That is asserted next because every
    // point below uses the same height.
    BodyHarness h(QStringLiteral("a https://example.com/x b https://example.com/x."), true, 640);
    ASSERT_EQ(h.body->lineCount(), 1);
    const QFontMetricsF fm(h.body->options().style.font());
    const qreal y = h.body->size().height() / 2;
    // Measured to a few letters into the address, so the point is well inside the link and not on
    // its edge.
    const qreal first = fm.horizontalAdvance(QStringLiteral("a https://ex"));
    const qreal second = fm.horizontalAdvance(QStringLiteral("a https://example.com/x b https://ex"));
    EXPECT_EQ(h.body->cursorAt(QPointF(first, y)), Qt::PointingHandCursor);
    EXPECT_EQ(h.body->cursorAt(QPointF(1, y)), Qt::IBeamCursor);
    EXPECT_EQ(h.body->linkAt(QPointF(h.body->size().width() - 1, y)), QString()); // the full stop is no link

    QTest::mouseClick(&h.column, Qt::LeftButton, {}, h.at(first, y));
    QTest::mouseClick(&h.column, Qt::LeftButton, {}, h.at(second, y));
    // Each of the two links opens by itself, although their addresses are equal: a click is
    // matched by position, not by address.
    ASSERT_EQ(h.desktop.opened.size(), 2);
    EXPECT_EQ(h.desktop.opened[0], QUrl(QStringLiteral("https://example.com/x")));
    EXPECT_EQ(h.desktop.opened[1], h.desktop.opened[0]);

    // A drag that starts on a link selects and opens nothing.
    QTest::mousePress(&h.column, Qt::LeftButton, {}, h.at(first, y));
    // 40 px along the line is too far to pass for a shaky click.
    QTest::mouseMove(&h.column, h.at(first + 40, y));
    QTest::mouseRelease(&h.column, Qt::LeftButton, {}, h.at(first + 40, y));
    // Still the two openings from the clicks above; the drag has added none.
    EXPECT_EQ(h.desktop.opened.size(), 2);
    EXPECT_TRUE(h.body->hasSelection());
}

TEST(MessageBodyLinks, DoubleClickRunsTheDoubleTapAction)
{
    BodyHarness h(QStringLiteral("double click me"));
    QTest::mouseDClick(&h.column, Qt::LeftButton, {}, h.at(5, h.body->size().height() / 2));
    // A double click also contains ordinary presses and releases, and together they must run the
    // action exactly once.
    EXPECT_EQ(h.doubleTaps, 1);
    EXPECT_TRUE(h.desktop.opened.isEmpty());
}

TEST(MessageBodyScreens, MixedBodiesInBothThemes)
{
    for (const bool dark : {false, true}) {
        const VomoColorsPtr c = dark ? VomoColors::dark() : VomoColors::light();
        // Declared before the column so that the bodies are destroyed after it, since it holds
        // bare pointers to them.
        std::vector<std::unique_ptr<VomoMessageBody>> bodies;
        VomoBlockColumn column;
        column.setBackground(c->surface);
        // The rows cover a link followed by punctuation, an outgoing bubble with two kinds of
        // smiley, a lone smiley at the larger 72 px, and tokens that stay as typed in a text long
        // enough to wrap.
        const struct {
            const char *text;
            bool out;
            qreal smiley;
        } rows[] = {
            {"Look at https://example.com/docs/page (it has the details). :smile:", false, 48},
            {"Thanks! :heart: :zol-beer: see HTTPS://EXAMPLE.ORG/A, ok?", true, 48},
            {":biggrin:", false, 72},
            {"Unknown :Smile: and :49: stay as typed; a long line wraps inside the bubble without spilling out.", true, 48},
        };
        for (const auto &r : rows) {
            VomoMessageBody::Options o;
            o.text = QString::fromUtf8(r.text);
            o.colors = c;
            o.outgoing = r.out;
            o.smileySize = r.smiley;
            // Each body has its own allocation, so the pointer handed to the column stays valid
            // when the vector grows and moves its elements.
            bodies.push_back(std::make_unique<VomoMessageBody>(std::move(o)));
            column.addBlock({bodies.back().get(), r.out ? c->bubbleOutBg : c->bubbleInBg,
                             r.out ? c->bubbleOutBorder : c->bubbleInBorder, r.out});
        }
        // The first resize only fixes the width; the height of 400 is replaced at once by the one
        // the wrapped text needs at 460 px.
        column.resize(460, 400);
        column.resize(460, column.sizeHint().height());
        column.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&column));
        // Only checks that a screenshot came back for each theme. The picture is not compared with
        // anything, so a change in looks has to be judged by eye.
        EXPECT_FALSE(saveScreenshot(&column, dark ? QStringLiteral("message_body_dark")
                                                  : QStringLiteral("message_body_light")).isEmpty());
    }
}

} // namespace
