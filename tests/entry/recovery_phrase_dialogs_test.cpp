/*
 * Checks the dialogs that show a recovery code, ask for one, and warn of a replaced key. The
 * backup dialog must be left through its saved button, and the code must be gone from its widgets
 * afterwards. The restore dialog hands the typed code to a check supplied by the test, which stays
 * pending until the test answers, so the busy state can be examined between submission and result.
 * Answers travel through a future and are picked up by the event loop, which is why the tests wait
 * after giving one.
 */
#include "presentation/entry/recovery_phrase_dialogs.h"
#include "l10n/app_localizations.h"
#include "presentation/theme/vomo_theme_controller.h"

#include "tests/support/coro_helpers.h"

#include <QApplication>
#include <QClipboard>
#include <QCoro/QCoroFuture>
#include <QLabel>
#include <QLineEdit>
#include <QPromise>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

const QString kPhrase = QStringLiteral("AB12-CD34-EF56-GH78-JK90-LM12");

// Every text a widget under root shows or holds.
QStringList textsUnder(QWidget *root)
{
    // Covers labels and line edits at any depth, hidden ones included, so a code left in a closed
    // dialog is still found.
    QStringList texts;
    for (auto *label : root->findChildren<QLabel *>())
        texts << label->text();
    for (auto *edit : root->findChildren<QLineEdit *>())
        texts << edit->text();
    return texts;
}

// Qt's message handler is a plain function pointer and cannot carry state, so the captured lines
// go into a global that the test clears first.
QStringList g_log;
void captureLog(QtMsgType, const QMessageLogContext &, const QString &message) { g_log << message; }

// A check the test answers by hand.
struct ManualCheck {
    // Codes in the order they were submitted; the length tells how many times the dialog really
    // ran the check.
    QStringList codes;
    std::unique_ptr<QPromise<bool>> promise;
    // The coroutine records the code and then stays suspended on the future until answer() or
    // fail(). Nothing after the co_await may use this: a lambda's captures live in the closure,
    // which can be destroyed together with the dialog while the coroutine is waiting.
    RecoveryPhraseRestoreDialog::Check fn()
    {
        return [this](QString code) -> QCoro::Task<bool> {
            codes << code;
            // Every submission gets a new promise, so answer() and fail() settle the latest one.
            // Before the first submission the pointer is null and neither may be called.
            promise = std::make_unique<QPromise<bool>>();
            promise->start();
            QFuture<bool> future = promise->future();
            co_return co_await future;
        };
    }
    void answer(bool ok)
    {
        promise->addResult(ok);
        promise->finish();
    }
    void fail()
    {
        // The exception is rethrown where the coroutine awaits, so the dialog meets a check that
        // throws instead of returning false.
        promise->setException(std::make_exception_ptr(std::runtime_error("no answer")));
        promise->finish();
    }
};

} // namespace

TEST(RecoveryBackup, EscapeDoesNotCloseAndTheCodeIsGoneAfterSaving)
{
    VomoThemeController theme;
    g_log.clear();
    // Installed before the dialog exists and removed only after the inner block has destroyed it,
    // so messages from construction to destruction are searched for the code.
    QtMessageHandler previous = qInstallMessageHandler(captureLog);
    {
        RecoveryPhraseBackupDialog dialog(kPhrase);
        theme.attach(&dialog);
        dialog.show();
        EXPECT_EQ(dialog.codeLabel()->text(), kPhrase);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        // Escape reaches a dialog through reject(); calling it directly covers the other ways of
        // dismissing it that end there.
        dialog.reject();
        EXPECT_TRUE(dialog.isVisible());

        EXPECT_EQ(dialog.copyButton()->text(), QString("Copy"));
        QTest::mouseClick(dialog.copyButton(), Qt::LeftButton);
        EXPECT_EQ(QApplication::clipboard()->text(), kPhrase);
        EXPECT_TRUE(dialog.copied());
        EXPECT_EQ(dialog.copyButton()->text(), QString("Copied"));
        // Emptied so that the check after closing can find the code only if the late copy() put it
        // there.
        QApplication::clipboard()->clear();

        QTest::mouseClick(dialog.savedButton(), Qt::LeftButton);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        for (const QString &t : textsUnder(&dialog))
            EXPECT_FALSE(t.contains(kPhrase)) << t.toStdString();
        // Copying after close copies nothing.
        dialog.copy();
        EXPECT_NE(QApplication::clipboard()->text(), kPhrase);
    }
    qInstallMessageHandler(previous);
    for (const QString &line : g_log)
        EXPECT_FALSE(line.contains(kPhrase)) << line.toStdString();
}

TEST(RecoveryRestore, BlankDoesNothingAndTheCodeIsSubmittedTrimmedAsTyped)
{
    VomoThemeController theme;
    ManualCheck check;
    RecoveryPhraseRestoreDialog dialog(check.fn());
    theme.attach(&dialog);
    dialog.show();
    // Each blank is tried with Enter and with the button, four attempts in all, and none may reach
    // the check or show a failure.
    for (const QString &blank : {QString(), QString("   \t ")}) {
        dialog.codeField()->setText(blank);
        QTest::keyClick(dialog.codeField(), Qt::Key_Return);
        QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    }
    EXPECT_TRUE(check.codes.isEmpty());
    EXPECT_FALSE(dialog.failureLine()->isVisibleTo(&dialog));

    dialog.codeField()->setText("  ab12-cd34 x  ");
    QTest::keyClick(dialog.codeField(), Qt::Key_Return);
    ASSERT_EQ(check.codes, QStringList{"ab12-cd34 x"}); // no change of case, inner spaces kept
    EXPECT_TRUE(dialog.busy());
    check.answer(false);
    // The answer is delivered through the event loop, so the dialog is still busy until events
    // have run.
    ASSERT_TRUE(waitUntil([&] { return !dialog.busy(); }, 2s));
    EXPECT_TRUE(dialog.failed());
    EXPECT_TRUE(dialog.failureLine()->isVisibleTo(&dialog));
    EXPECT_EQ(dialog.failureLine()->text(), QString("That code didn't work. Check it and try again."));
    EXPECT_EQ(dialog.codeField()->text(), QString("  ab12-cd34 x  ")); // kept for correction
    EXPECT_TRUE(dialog.isVisible());
}

TEST(RecoveryRestore, BusyBlocksEverythingThenAcceptedClosesWithTrueAndForgetsTheCode)
{
    VomoThemeController theme;
    ManualCheck check;
    RecoveryPhraseRestoreDialog dialog(check.fn());
    theme.attach(&dialog);
    dialog.show();
    // A failed attempt comes first so that the failure line is showing when the second one starts
    // and has to hide it.
    dialog.codeField()->setText("WRONG-CODE");
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    check.answer(false);
    ASSERT_TRUE(waitUntil([&] { return dialog.failed(); }, 2s));

    dialog.codeField()->setText(kPhrase);
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    ASSERT_TRUE(dialog.busy());
    EXPECT_FALSE(dialog.failureLine()->isVisibleTo(&dialog)); // hidden while the second attempt runs
    EXPECT_FALSE(dialog.codeField()->isEnabled());
    EXPECT_FALSE(dialog.cancelButton()->isEnabled());
    EXPECT_FALSE(dialog.okButton()->isVisibleTo(&dialog));
    dialog.reject();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    // Setting text from code works on a disabled field too, so Enter is tried with a valid code
    // present. The count stays at 2: the wrong code and the phrase, without a third submission.
    dialog.codeField()->setText(kPhrase);
    QTest::keyClick(dialog.codeField(), Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(check.codes.size(), 2);

    check.answer(true);
    ASSERT_TRUE(waitUntil([&] { return !dialog.isVisible(); }, 2s));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    for (const QString &t : textsUnder(&dialog))
        EXPECT_FALSE(t.contains(kPhrase)) << t.toStdString();
    // A line edit can bring removed text back through undo, so an empty field alone does not prove
    // that the code is forgotten.
    dialog.codeField()->undo();
    EXPECT_FALSE(dialog.codeField()->text().contains(kPhrase));
}

TEST(RecoveryRestore, AnErrorIsAFailureAndCancelClosesWithFalse)
{
    VomoThemeController theme;
    ManualCheck check;
    RecoveryPhraseRestoreDialog dialog(check.fn());
    theme.attach(&dialog);
    dialog.show();
    dialog.codeField()->setText("AAAA-BBBB");
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    // A check that throws must end the busy state and count as a failure, just like a refused
    // code, and leave Cancel usable.
    check.fail();
    ASSERT_TRUE(waitUntil([&] { return !dialog.busy(); }, 2s));
    EXPECT_TRUE(dialog.failed());
    QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(dialog.codeField()->text().isEmpty());
}

TEST(RecoveryRestore, AnswerAfterTheDialogIsGoneIsDropped)
{
    ManualCheck check;
    // Created on the heap so the test can destroy it while its check is still pending.
    auto *dialog = new RecoveryPhraseRestoreDialog(check.fn());
    dialog->show();
    dialog->codeField()->setText("AAAA-BBBB");
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    delete dialog;
    check.answer(true); // must not touch the deleted dialog
    // Gives a queued continuation time to run; the test passes if nothing crashes in that
    // interval.
    spinFor(50ms);
    SUCCEED();
}

// The account's list under another master key: the user reads who can have done it and what to do, in the
// language of the interface, and "OK" closes it.
TEST(OwnKeyReplaced, SaysWhoCanHaveDoneItAndWhatToDoInEveryLanguage)
{
    // The needles are matched without regard to case in the title and explanation joined together,
    // so a phrase may stand in either and at any place in a sentence.
    const struct {
        const char *language;
        QStringList needles;
    } cases[] = {
        {"en", {QStringLiteral("password"), QStringLiteral("server"), QStringLiteral("Change your password"),
                QStringLiteral("check the devices")}},
        {"ru", {QStringLiteral("пароль"), QStringLiteral("сервер"), QStringLiteral("Смените пароль"),
                QStringLiteral("проверьте устройства")}},
        {"uk", {QStringLiteral("пароль"), QStringLiteral("сервер"), QStringLiteral("змініть пароль"),
                QStringLiteral("перевірте пристрої")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        // Set before the dialog is built, so its texts are created in the language under test.
        AppLocalizationScope::instance().setLanguage(QString::fromLatin1(c.language));
        OwnKeyReplacedDialog dialog;
        dialog.show();
        const QString shown = dialog.titleLabel()->text() + QLatin1Char(' ') + dialog.explanationLabel()->text();
        EXPECT_FALSE(dialog.titleLabel()->text().isEmpty());
        for (const QString &needle : c.needles)
            EXPECT_TRUE(shown.contains(needle, Qt::CaseInsensitive)) << needle.toStdString();
        QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    // The language is shared state; English is restored for tests that compare English texts.
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
}
