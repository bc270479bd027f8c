/*
 * The path of a device-link offer is followed from text to QR image, through a grabbed screen or a
 * synthetic camera frame, and back to text. The widgets are driven through their accessors and
 * their on... callbacks, with counters and lists recording how often a callback ran and with what.
 * vomoQrImage and readQrCodes check each other, so no stored image or real camera is needed.
 * Progress is plain data handed to setProgress, and the tests read the resulting visibility and
 * wording from the child widgets, which must be shown first because isVisible() is false inside a
 * hidden window.
 */
#include "presentation/entry/link_device_screen.h"
#include "presentation/entry/vomo_device_link_panel.h"
#include "presentation/entry/vomo_device_link_progress.h"
#include "presentation/entry/vomo_device_link_scanner.h"
#include "presentation/entry/vomo_qr_code.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// An offer of the size the link payload has: a version, the account, the device and key material in base64.
const QString kOffer = QStringLiteral(
    "ostrel-link:v1;jid=alice@ostrel.chat;device=1849320117;nonce=Zm9vYmFyYmF6cXV4cXV1eA;"
    "pub=MCowBQYDK2VuAyEAq3Vx6m1xY3ZrQm9zY2xvZ2dlZC1rZXktbWF0ZXJpYWwtMDEyMzQ1Njc4OQ;"
    "sig=U2lnbmF0dXJlLW9mLXRoZS1vZmZlci1ieS10aGUtbWFzdGVyLWtleS0wMTIzNDU2Nzg5YWJjZGVm");

// A camera frame: a noisy grey scene with the code shown somewhere in it at a slight scale.
QImage cameraFrame(const QString &code, QPoint at = {180, 90}, int size = 260)
{
    // RGB32 stores four bytes a pixel, which is what lets scanLine() be written through a QRgb
    // pointer below.
    QImage frame(640, 480, QImage::Format_RGB32);
    auto *rng = QRandomGenerator::global();
    for (int y = 0; y < frame.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(frame.scanLine(y));
        for (int x = 0; x < frame.width(); ++x) {
            // Grey runs from 110 to 149, and the blue channel reaches 154 at most, so nothing
            // overflows. The generator is not seeded here, so the noise differs from run to run.
            const int v = 110 + int(rng->bounded(40));
            line[x] = qRgb(v, v, v + 5);
        }
    }
    if (!code.isEmpty()) {
        QPainter p(&frame);
        // Leaves a white margin of 12 pixels on each side, since QR readers need a quiet zone to
        // tell the code from the noise. With the defaults the box is 284 pixels wide and ends at x
        // 464, y 374, inside the frame.
        p.fillRect(QRect(at, QSize(size + 24, size + 24)), Qt::white);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The 220-pixel code is stretched to the asked size, about 1.18 times for 260, so its
        // modules no longer fall on whole pixels.
        p.drawImage(QRect(at + QPoint(12, 12), QSize(size, size)), vomoQrImage(code));
    }
    return frame;
}

} // namespace

TEST(QrCode, DrawnCodesReadBackToTheirText)
{
    for (const QString &text : {kOffer, QString("tiny"), QString("Привязка ✓ устройства — ключ 0123456789")}) {
        const QImage code = vomoQrImage(text);
        ASSERT_EQ(code.size(), QSize(220, 220));
        EXPECT_EQ(code.pixelColor(0, 0), QColor(Qt::black)); // a finder pattern's corner
        // Comparing with a one-element list also rules out a second, false detection.
        EXPECT_EQ(readQrCodes(code), QStringList{text}) << text.toStdString();
    }
    EXPECT_TRUE(readQrCodes(QImage()).isEmpty());
}

TEST(LinkDeviceScreen, SpinnerUntilTheOfferThenACodeThatReadsBackToIt)
{
    // Reduced motion is a static setting that outlives this test, so it is switched back at the
    // end. The checks in between are EXPECTs, which do not return early, so that last line is
    // reached even when one fails.
    VomoMotion::setReduced(true);
    VomoThemeController theme;
    LinkDeviceScreen screen;
    theme.attach(&screen);
    screen.resize(900, 900);
    screen.show();
    EXPECT_TRUE(screen.qrBox()->spinning());
    EXPECT_TRUE(screen.qrBox()->code().isNull());
    screen.setQrPayload(kOffer);
    EXPECT_FALSE(screen.qrBox()->spinning());
    // As a phone would see it once the screen has laid itself out: the whole screen, the code among everything else.
    QCoreApplication::processEvents();
    EXPECT_EQ(readQrCodes(screen.grab().toImage()), QStringList{kOffer});

    int signOuts = 0;
    QList<QWidget *> scans, restores;
    screen.onSignOut = [&] { ++signOuts; };
    screen.onScanInstead = [&](QWidget *c) { scans << c; };
    screen.onRestore = [&](QWidget *c) { restores << c; };
    QTest::mouseClick(screen.scanButton(), Qt::LeftButton);
    QTest::mouseClick(screen.restoreButton(), Qt::LeftButton);
    QTest::mouseClick(screen.signOutButton(), Qt::LeftButton);
    // One click on each button must give exactly one call of its own callback, with the screen
    // itself as the argument.
    EXPECT_EQ(scans, QList<QWidget *>{&screen});
    EXPECT_EQ(restores, QList<QWidget *>{&screen});
    EXPECT_EQ(signOuts, 1);
    VomoMotion::setReduced(false);
}

TEST(DeviceLinkScanner, ReportsTheFirstNonEmptyCodeOnce)
{
    VomoDeviceLinkScanner scanner(nullptr, false);
    QStringList codes;
    scanner.onCode = [&](const QString &c) { codes << c; };
    scanner._onDetect({});
    // The first entry is empty, so the capture is ignored as a whole and leaves the scanner
    // unhandled; the later capture can still be reported.
    scanner._onDetect({QString(), QString("second-of-same-capture")}); // only the first barcode counts
    EXPECT_TRUE(codes.isEmpty());
    // Reports "first" and marks the scanner handled, which is why "third" is dropped afterwards.
    scanner._onDetect({"first", "other"});
    scanner._onDetect({"third"});
    EXPECT_EQ(codes, QStringList{"first"});
    EXPECT_TRUE(scanner.handled());
}

TEST(DeviceLinkScanner, GeneratedCameraFramesGiveOneCode)
{
    VomoDeviceLinkScanner scanner(nullptr, false);
    QStringList codes;
    scanner.onCode = [&](const QString &c) { codes << c; };
    scanner._onFrame(cameraFrame({}));
    EXPECT_TRUE(codes.isEmpty());
    // Outlasts the decode interval, so that the pace of decoding cannot be why the next frame
    // yields nothing.
    QTest::qWait(VomoDeviceLinkScanner::kDecodeIntervalMs + 10);
    scanner._onFrame(cameraFrame(kOffer, {200, 100}, 250));
    ASSERT_EQ(codes, QStringList{kOffer});
    // Without this wait the unchanged count below could be down to the decode interval; with it,
    // the count shows that a handled scanner ignores a new code.
    QTest::qWait(VomoDeviceLinkScanner::kDecodeIntervalMs + 10);
    scanner._onFrame(cameraFrame("another offer"));
    EXPECT_EQ(codes.size(), 1);
}

TEST(DeviceLinkScanner, WithoutACameraItSaysSoAndTakesPastedText)
{
    VomoDeviceLinkScanner scanner(nullptr, false);
    scanner.show();
    QStringList codes;
    int cancels = 0;
    scanner.onCode = [&](const QString &c) { codes << c; };
    scanner.onCancel = [&] { ++cancels; };
    EXPECT_FALSE(scanner.hasCamera());
    EXPECT_TRUE(scanner.noCameraLine()->isVisible());
    EXPECT_EQ(scanner.noCameraLine()->text(), QString("No camera found. Paste the code text from the other device instead."));
    // Blank text is not a code, and it must not use up the single report either, since the real
    // offer is pasted next.
    scanner.pasteField()->setText("   ");
    QTest::mouseClick(scanner.useCodeButton(), Qt::LeftButton);
    EXPECT_TRUE(codes.isEmpty());
    // The surrounding spaces and line end must be stripped: the callback is expected to get
    // exactly kOffer. This time Return submits, so both ways of handing in the text are covered.
    scanner.pasteField()->setText("  " + kOffer + "\n");
    QTest::keyClick(scanner.pasteField(), Qt::Key_Return);
    EXPECT_EQ(codes, QStringList{kOffer});
    QTest::mouseClick(scanner.closeButton(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
}

TEST(DeviceLinkProgress, MainLineBarCounterAndHintByPhase)
{
    using P = DeviceLinkProgress::Phase;
    using F = DeviceLinkProgress::Failure;
    struct Case {
        DeviceLinkProgress progress;
        QString line;
        bool running;
        QString counter; // empty: hidden
    };
    // The counter needs the preparing phase and a total above zero: 0 of 4 shows "0/4", 0 of 0
    // hides it, and restoring hides it even at 2 of 5. The failure value matters in the failed
    // phase alone, so preparing with F::decrypt keeps its normal line.
    const Case cases[] = {
        {{P::idle, 0, 0, F::none}, "Preparing to link… backing up history", true, {}},
        {{P::preparing, 0, 0, F::none}, "Preparing to link… backing up history", true, {}},
        {{P::preparing, 0, 4, F::none}, "Preparing to link… backing up history", true, "0/4"},
        {{P::preparing, 3, 10, F::decrypt}, "Preparing to link… backing up history", true, "3/10"},
        {{P::restoring, 2, 5, F::none}, "Restoring history…", true, {}},
        {{P::done, 5, 5, F::none}, "Linked. You can close Ostrel — syncing continues next time.", false, {}},
        {{P::failed, 0, 0, F::none}, "Linking failed — please try again.", false, {}},
        {{P::failed, 0, 0, F::decrypt}, "Couldn't decrypt the backup. Restore with your recovery phrase?", false, {}},
        {{P::failed, 0, 0, F::stale}, "The server returned an older copy — requesting a fresh one.", false, {}},
        {{P::failed, 0, 0, F::noBackup},
         "No backup on the server — restore is only possible with your recovery phrase.", false, {}},
    };
    VomoDeviceLinkProgressDialog dialog;
    dialog.show();
    for (const Case &c : cases) {
        // One dialog goes through the cases in turn, so setProgress must also undo what the last
        // case showed, such as the "3/10" counter before restoring.
        dialog.setProgress(c.progress);
        VomoDeviceLinkProgressBody *body = dialog.body();
        EXPECT_EQ(body->mainLine()->text(), c.line);
        EXPECT_EQ(body->bar()->isVisible(), c.running) << c.line.toStdString();
        EXPECT_EQ(body->hint()->isVisible(), c.running) << c.line.toStdString();
        EXPECT_EQ(body->counter()->isVisible(), !c.counter.isEmpty()) << c.line.toStdString();
        if (!c.counter.isEmpty()) {
            EXPECT_EQ(body->counter()->text(), c.counter);
        }
        EXPECT_EQ(dialog.okButton()->isVisible(), !c.running) << c.line.toStdString();
    }
    // While running, Escape does not close it; once ended "OK" does.
    dialog.setProgress({P::preparing, 1, 2, F::none});
    // QDialog routes Escape to reject(), so calling it directly tests that path without depending
    // on keyboard focus.
    dialog.reject();
    EXPECT_TRUE(dialog.isVisible());
    dialog.setProgress({P::failed, 0, 0, F::none});
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(DeviceLinkPanel, CodeWhileIdleProgressOtherwiseAndCancelUntilTheLinkEnds)
{
    VomoDeviceLinkPanel panel(kOffer);
    panel.show();
    int cancels = 0;
    panel.onCancel = [&] { ++cancels; };
    EXPECT_EQ(readQrCodes(panel.qrBox()->code()), QStringList{kOffer});
    EXPECT_TRUE(panel.cancelButton()->isVisible());
    QTest::mouseClick(panel.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    panel.setProgress({DeviceLinkProgress::Phase::preparing, 0, 4, DeviceLinkProgress::Failure::none});
    EXPECT_TRUE(panel.cancelButton()->isVisible()) << "a link under way can still be left";
    EXPECT_FALSE(panel.qrBox()->isVisible());
    EXPECT_TRUE(panel.progressBody()->isVisible());
    EXPECT_EQ(panel.progressBody()->counter()->text(), QString("0/4"));
    panel.setProgress({DeviceLinkProgress::Phase::done, 4, 4, DeviceLinkProgress::Failure::none});
    EXPECT_FALSE(panel.cancelButton()->isVisible()) << "an ended link has its own button";
    // A default progress after a finished link puts the panel back to where it can be cancelled,
    // so hiding the button is not final.
    panel.setProgress({});
    EXPECT_TRUE(panel.cancelButton()->isVisible());
}
