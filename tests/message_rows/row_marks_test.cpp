// Delivery marks, the waiting clock, the retry control, decryption placeholders and lock marks, with real
// mouse events on a host widget and screenshots of every kind in both themes.
#include "l10n/app_localizations.h"
#include "presentation/message_rows/row_marks.h"
#include "presentation/message_rows/vomo_block_column.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"

#include <QDateTime>
#include <QHelpEvent>
#include <QPainter>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// These return references, not copies: the retry test keeps their addresses in a list and uses
// them through the whole loop.
const AppLocalizations &en() { return lookupAppLocalizations(QStringLiteral("en")); }
const AppLocalizations &ru() { return lookupAppLocalizations(QStringLiteral("ru")); }
const AppLocalizations &uk() { return lookupAppLocalizations(QStringLiteral("uk")); }

// QDateTime without a zone argument means local time, so a test expecting "09:05" holds in any
// time zone as long as rowTimeText formats local time too.
qint64 at(int h, int m)
{
    return QDateTime(QDate(2026, 3, 14), QTime(h, m)).toMSecsSinceEpoch();
}

// Sets only what decides the mark, the time text and the clock's label. The retry callback,
// colours and animation switch keep their defaults, and tests that need them set them on the
// returned options.
VomoHeadTimeMeta::Options metaOptions(bool out, qint64 status, bool noDevice = false)
{
    VomoHeadTimeMeta::Options o;
    o.timestamp = at(9, 41);
    o.outgoing = out;
    o.deliveryStatus = status;
    o.peerHasNoDevice = noDevice;
    o.chatDisplayName = QStringLiteral("Ann");
    return o;
}

TEST(DeliveryMarks, MarkFollowsStatusAndDeviceFlag)
{
    using D = DeliveryMark;
    struct Case {
        bool out;
        qint64 status;
        bool noDevice;
        D mark;
    };
    // The device flag matters only for an outgoing message at status 0, where it turns the check
    // into a waiting clock; at 1, 2 and 3 both flag values give the same mark. An incoming message
    // has no mark at any status, and an unknown status such as 7 falls back to the plain check.
    const Case cases[] = {
        {false, 0, true, D::none},  {false, 2, false, D::none},     {true, 0, false, D::check},
        {true, 0, true, D::waitingClock}, {true, 1, true, D::check}, {true, 1, false, D::check},
        {true, 2, false, D::doubleCheck}, {true, 2, true, D::doubleCheck}, {true, 3, false, D::retry},
        {true, 3, true, D::retry},  {true, 7, false, D::check},
    };
    for (const Case &c : cases)
        EXPECT_EQ(deliveryMarkFor(c.out, c.status, c.noDevice), c.mark)
            << c.out << " " << c.status << " " << c.noDevice;
    // An attachment still uploading is not shown as sent; a failed or finished one reads as usual.
    EXPECT_EQ(deliveryMarkFor(true, 0, false, true), D::waitingClock);
    // The fourth argument marks a running upload. It changes the result only at status 0: failure
    // at 3 still wins, 1 stays a check, and an incoming row stays without a mark.
    EXPECT_EQ(deliveryMarkFor(true, 3, false, true), D::retry);
    EXPECT_EQ(deliveryMarkFor(true, 1, false, true), D::check);
    EXPECT_EQ(deliveryMarkFor(false, 0, false, true), D::none);

    // Hours are padded to two digits and run to 23, with no AM or PM form.
    EXPECT_EQ(rowTimeText(at(9, 5)), QStringLiteral("09:05"));
    EXPECT_EQ(rowTimeText(at(23, 59)), QStringLiteral("23:59"));
}

TEST(DeliveryMarks, WaitingClockLabelsRunAndStandStill)
{
    EXPECT_EQ(waitingClockLabel(en(), QStringLiteral("Ann")), QStringLiteral("Waiting for Ann to update Ostrel"));
    EXPECT_EQ(waitingClockLabel(ru(), QStringLiteral("Ann")), QStringLiteral("Ожидание, пока Ann обновит Ostrel"));
    EXPECT_EQ(waitingClockLabel(uk(), QStringLiteral("Ann")), QStringLiteral("Очікування, поки Ann оновить Ostrel"));

    VomoHeadTimeMeta running(metaOptions(true, 0, true), en());
    EXPECT_EQ(running.mark(), DeliveryMark::waitingClock);
    EXPECT_EQ(running.accessibilityLabel(), QStringLiteral("Waiting for Ann to update Ostrel"));
    EXPECT_TRUE(running.clockRunning());
    int repaints = 0;
    running.onRepaint = [&] { ++repaints; };
    // The clock moves only while events are processed, so the test spins the loop here. The value
    // must then lie strictly between 0 and 1, which means that 120 ms must not complete a turn.
    spinFor(120ms);
    EXPECT_GT(repaints, 0);
    EXPECT_GT(running.clockValue(), 0.0);
    EXPECT_LT(running.clockValue(), 1.0);

    // Animations off: a still clock with its hand up.
    running.setAnimationsDisabled(true);
    EXPECT_FALSE(running.clockRunning());
    // Switching animations off must reset the value to exactly 0, not freeze it where it stood,
    // because 0 is the position with the hand up.
    EXPECT_EQ(running.clockValue(), 0.0);
    running.setAnimationsDisabled(false);
    EXPECT_TRUE(running.clockRunning());

    // The device flag turning off, then the status rising, change the mark; the clock goes with it.
    running.update(0, false);
    EXPECT_EQ(running.mark(), DeliveryMark::check);
    EXPECT_FALSE(running.clockRunning());
    EXPECT_TRUE(running.accessibilityLabel().isEmpty());
    running.update(2, false);
    EXPECT_EQ(running.mark(), DeliveryMark::doubleCheck);
    // The mark is worked out afresh from the two arguments, so going back from 2 to 0 is accepted,
    // and with the device flag set again the clock has to restart by itself.
    running.update(0, true);
    EXPECT_EQ(running.mark(), DeliveryMark::waitingClock);
    EXPECT_TRUE(running.clockRunning());

    // Hovering the clock tells why the message waits; the time beside it and the other marks tell nothing.
    running.layout(200);
    EXPECT_EQ(running.tooltipAt(running.markRect().center()), QStringLiteral("Waiting for Ann to update Ostrel"));
    EXPECT_TRUE(running.tooltipAt(QPointF(1, running.size().height() / 2)).isEmpty());
    running.update(1, true);
    // markRect belongs to the last layout, so the block is laid out again after the mark changes.
    // Status 1 gives a check even with the device flag on, hence no tooltip at its centre.
    running.layout(200);
    EXPECT_TRUE(running.tooltipAt(running.markRect().center()).isEmpty());
}

TEST(DeliveryMarks, ClockHandPointsByValue)
{
    // At 4× scale the hand (0.66 r) reaches well inside the rim; probe half way along it.
    struct Case {
        qreal value;
        QPointF dir;
    };
    // The value is a fraction of a clockwise turn starting from the top. Image y grows downwards,
    // so up is (0, -1), and 0.25 points right.
    const Case cases[] = {{0, {0, -1}}, {0.25, {1, 0}}, {0.5, {0, 1}}, {0.75, {-1, 0}}};
    for (const Case &c : cases) {
        // 52 pixels is the 13-unit clock at scale 4, with its centre at (26, 26).
        QImage img(52, 52, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.scale(4, 4);
        paintWaitingClock(p, QRectF(0, 0, 13, 13), Qt::black, c.value);
        p.end();
        const QPointF centre(26, 26);
        // One unit is taken off the radius of 6.5, which gives 5.5 * 4 = 22 pixels. The probe at
        // 0.4 of that lies 8.8 pixels from the centre, while the hand ends at about 14.5, so the
        // probe meets the hand and stays clear of the rim.
        const qreal r = (13.0 / 2 - 1) * 4;
        // The image starts transparent, so alpha above 128 means the hand really covers the pixel
        // and a faint antialiased edge does not count.
        auto inked = [&](QPointF d) { return qAlpha(img.pixel((centre + d * r * 0.4).toPoint())) > 128; };
        EXPECT_TRUE(inked(c.dir)) << c.value;
        EXPECT_FALSE(inked(-c.dir)) << c.value;
        // Swapping x and y gives a direction at right angles to the hand. Together with the
        // opposite direction above, this catches a second hand fixed upwards, which would show at
        // 0.5 and 0.75.
        EXPECT_FALSE(inked(QPointF(c.dir.y(), c.dir.x()))) << c.value;
    }
}

TEST(DeliveryMarks, RetryIconAndWordResendInEveryLanguage)
{
    for (const AppLocalizations *texts : {&en(), &ru(), &uk()}) {
        int retries = 0;
        VomoHeadTimeMeta::Options opts = metaOptions(true, 3);
        opts.onRetry = [&] { ++retries; };
        VomoHeadTimeMeta meta(opts, *texts);
        VomoBlockColumn column;
        // The column gets a plain pointer to the block. meta is declared before column and so is
        // destroyed after it, an order that has to stay.
        column.addBlock({&meta, std::nullopt, {}, false});
        column.resize(300, 60);
        column.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
        // retryRect is in the block's own coordinates while mouse events use the column's, so the
        // block's top left corner is added to each click position.
        const QPointF o = column.blockRect(&meta).topLeft();
        const QRectF retry = meta.retryRect();
        ASSERT_FALSE(retry.isEmpty());
        // The word itself is the fixed English "retry".
        EXPECT_GT(retry.width(), 11 + 2 + 10);
        // The two clicks land near the left and right ends of the retry area, so the icon and the
        // word must both trigger the callback, once per click.
        QTest::mouseClick(&column, Qt::LeftButton, {}, (o + QPointF(retry.left() + 4, retry.center().y())).toPoint());
        QTest::mouseClick(&column, Qt::LeftButton, {}, (o + QPointF(retry.right() - 3, retry.center().y())).toPoint());
        EXPECT_EQ(retries, 2);
        // The time is no button.
        QTest::mouseClick(&column, Qt::LeftButton, {}, (o + QPointF(3, retry.center().y())).toPoint());
        EXPECT_EQ(retries, 2);
        EXPECT_EQ(meta.cursorAt(retry.center()), Qt::PointingHandCursor);
        // Back at 0 after the resend: a plain check, clicks do nothing.
        meta.update(0, false);
        column.update();
        // Laying out directly refreshes retryRect before it is checked, without waiting for a
        // paint. The local retry is a copy and keeps the old place, so the next click goes where
        // the control used to be.
        meta.layout(300);
        EXPECT_TRUE(meta.retryRect().isEmpty());
        QTest::mouseClick(&column, Qt::LeftButton, {}, (o + QPointF(retry.left() + 4, retry.center().y())).toPoint());
        EXPECT_EQ(retries, 2);
    }
}

TEST(DecryptPlaceholder, IconAndTextByState)
{
    struct Case {
        const char *state;
        const char *icon;
        const char *en;
        const char *uk;
    };
    const Case cases[] = {
        {"pending", "hourglass", "Decrypting…", "Розшифрування…"},
        {"failed", "shield-alert", "Waiting for this message…", "Очікування повідомлення…"},
        {"notForThisDevice", "clock", "Sent before this device was linked", "Надіслано до прив'язки цього пристрою"},
    };
    for (const Case &c : cases) {
        VomoDecryptPlaceholder p(en(), QString::fromUtf8(c.state));
        EXPECT_TRUE(p.isShown()) << c.state;
        EXPECT_EQ(p.icon(), QString::fromUtf8(c.icon));
        EXPECT_EQ(p.text(), QString::fromUtf8(c.en));
        EXPECT_EQ(VomoDecryptPlaceholder(uk(), QString::fromUtf8(c.state)).text(), QString::fromUtf8(c.uk));
        // It wraps inside a narrow bubble and grows in height rather than width.
        const QSizeF wide = p.layout(600);
        const QSizeF narrow = p.layout(90);
        EXPECT_LE(narrow.width(), 90) << c.state;
        EXPECT_GT(narrow.height(), wide.height()) << c.state;
    }
    VomoDecryptPlaceholder ok(en(), QStringLiteral("ok"));
    EXPECT_FALSE(ok.isShown());
    // A default QSizeF is -1 by -1, not 0 by 0, so a hidden placeholder must return exactly this
    // invalid size.
    EXPECT_EQ(ok.layout(300), QSizeF());
}

// Despite the name, it builds an outgoing message when the third argument is true. The defaults
// describe an incoming end-to-end message, so most cases give only the decryption state and the
// sender key flag.
ChatMessage incoming(const QString &state, bool senderKey, bool outgoing = false,
                     const QString &wireFormat = QStringLiteral("e2e"))
{
    ChatMessage m;
    m.body = QStringLiteral("hi");
    m.decryptState = state;
    m.senderKeyPresent = senderKey;
    m.isOutgoing = outgoing;
    m.wireFormat = wireFormat;
    return m;
}

TEST(LockMarks, CountAndTooltipOnHover)
{
    struct Case {
        ChatMessage m;
        int count;
    };
    // Two locks need an incoming, decrypted, end-to-end message with a sender key, and without the
    // key one lock remains. Any state other than ok, an outgoing message or the plain wire format
    // brings the count to 0, even when the key is present.
    const Case cases[] = {
        {incoming(QStringLiteral("ok"), true), 2},
        {incoming(QStringLiteral("ok"), false), 1},
        {incoming(QStringLiteral("failed"), true), 0},
        {incoming(QStringLiteral("pending"), false), 0},
        {incoming(QStringLiteral("ok"), true, true), 0},
        // Arrived in the clear: no lock, whatever else the row holds.
        {incoming(QStringLiteral("ok"), false, false, QStringLiteral("plain")), 0},
        {incoming(QStringLiteral("ok"), true, false, QStringLiteral("plain")), 0},
    };
    for (const Case &c : cases) {
        VomoLockMarks locks(en(), c.m);
        EXPECT_EQ(locks.count(), c.count);
        const QSizeF s = locks.layout(300);
        // isEmpty is true when either side is zero or negative, so this accepts whatever empty
        // size the block returns. The tooltip must agree with it: text at the middle when there
        // are locks, none otherwise.
        EXPECT_EQ(s.isEmpty(), c.count == 0);
        EXPECT_EQ(locks.tooltipAt(QPointF(s.width() / 2, s.height() / 2)).isEmpty(), c.count == 0);
    }

    VomoLockMarks two(ru(), incoming(QStringLiteral("ok"), true));
    VomoBlockColumn column;
    column.addBlock({&two, std::nullopt, {}, false});
    column.resize(300, 60);
    column.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
    const QRectF r = column.blockRect(&two);
    EXPECT_EQ(two.tooltipAt(QPointF(1, 1)), QString()); // the 2 px gap above the locks
    // The tooltip event is built by hand, so the test does not depend on the hover delay.
    // sendEvent delivers it before returning, which is why the text can be read on the next line.
    QHelpEvent over(QEvent::ToolTip, r.center().toPoint(), column.mapToGlobal(r.center().toPoint()));
    QApplication::sendEvent(&column, &over);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("E2E · гарантия (оба на новом клиенте)"));
    // Away from the locks the tip goes.
    QHelpEvent away(QEvent::ToolTip, QPoint(290, 55), column.mapToGlobal(QPoint(290, 55)));
    QApplication::sendEvent(&column, &away);
    // QToolTip hides after a short delay, so this polls for up to two seconds and does not check
    // at once.
    EXPECT_TRUE(waitUntil([] { return !QToolTip::isVisible(); }, 2s));
}

TEST(RowMarksScreens, EveryMarkAndPlaceholderInBothThemes)
{
    for (const bool dark : {false, true}) {
        const VomoColorsPtr c = dark ? VomoColors::dark() : VomoColors::light();
        // The vector owns the blocks and the column holds only pointers to them. Being declared
        // first, it is destroyed last, so the column never outlives its blocks.
        std::vector<std::unique_ptr<VomoRowBlock>> blocks;
        VomoBlockColumn column;
        column.setBackground(c->surface);
        auto add = [&](std::unique_ptr<VomoRowBlock> b, bool out) {
            // The raw pointer is taken before the move below empties b; the block itself stays at
            // the same address when its owner moves into the vector.
            column.addBlock({b.get(), out ? c->bubbleOutBg : c->bubbleInBg, out ? c->bubbleOutBorder : c->bubbleInBorder,
                             out});
            blocks.push_back(std::move(b));
        };
        auto meta = [&](bool out, qint64 status, bool noDevice) {
            VomoHeadTimeMeta::Options o = metaOptions(out, status, noDevice);
            // Keeps the waiting clock still with its hand up, so the picture does not depend on
            // when it is taken.
            o.animationsDisabled = true;
            o.colors = c;
            return std::make_unique<VomoHeadTimeMeta>(o, en());
        };
        add(meta(false, 0, false), false);
        add(meta(true, 0, true), true);
        add(meta(true, 3, false), true);
        add(meta(true, 1, false), true);
        add(meta(true, 2, false), true);
        for (const char *state : {"pending", "failed", "notForThisDevice"})
            add(std::make_unique<VomoDecryptPlaceholder>(en(), QString::fromUtf8(state), c), false);
        add(std::make_unique<VomoLockMarks>(en(), incoming(QStringLiteral("ok"), false), c), false);
        add(std::make_unique<VomoLockMarks>(en(), incoming(QStringLiteral("ok"), true), c), false);
        column.resize(320, 400);
        // The first resize sets the width, since the blocks' heights depend on wrapping; the
        // second takes the height the column then asks for, so the picture holds all ten blocks
        // without spare space.
        column.resize(320, column.sizeHint().height());
        column.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
        // Checks only that a screenshot was saved, without comparing it to a stored image. Each
        // theme has its own name, so the second pass does not overwrite the first.
        EXPECT_FALSE(saveScreenshot(&column, dark ? QStringLiteral("row_marks_dark")
                                                  : QStringLiteral("row_marks_light")).isEmpty());
    }
}

} // namespace
