/*
 * Drives the login screen on its own, with recording callbacks standing in for the app, so each
 * test compares what was typed or clicked with what the screen reports. The fixture wires the
 * callbacks and the theme before the screen is shown. Nothing answers a submission: busy state,
 * errors and the invite token are set by the tests themselves, as the screen's owner would. The
 * token decides whether the screen signs in or registers, and with it the third field, the
 * validation and the meaning of the text button.
 */
#include "l10n/app_localizations.h"
#include "presentation/entry/login_screen.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_login_text_input.h"
#include "presentation/theme/vomo_colors.h"
#include "tests/support/screenshot.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// Holds the arguments of one onLogin call, in the callback's order, because the fixture fills it
// by position.
struct LoginCall {
    QString address, password, host;
};
struct RegisterCall {
    QString username, password, token;
};

// Each test gets a fresh screen and empty records; a test that submits several times clears the
// record itself before counting.
class LoginScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reduced motion is a static setting that outlives the fixture, so TearDown puts it back
        // for the tests that follow.
        VomoMotion::setReduced(true);
        theme.attach(&screen);
        screen.setDomain("ostrel.chat");
        screen.onLogin = [this](const QString &a, const QString &p, const QString &h) { logins.push_back({a, p, h}); };
        screen.onRegister = [this](const QString &u, const QString &p, const QString &t) {
            registers.push_back({u, p, t});
        };
        screen.onPasteInvite = [this](const QString &t) { pasted << t; };
        screen.onCancelInvite = [this] { ++cancels; };
        screen.resize(900, 860);
        screen.show();
    }
    void TearDown() override { VomoMotion::setReduced(false); }

    // Fills the form for the current mode, so the invite token must be set before a confirmation
    // is typed. An omitted third value is a null string and leaves that field alone, while "" is
    // empty but not null and clears it.
    void type(const QString &user, const QString &password, const QString &third = {})
    {
        screen.userField()->setText(user);
        screen.passwordField()->setText(password);
        if (!third.isNull())
            (screen.registering() ? screen.confirmField() : screen.resourceField())->setText(third);
    }

    VomoThemeController theme;
    // Declared after theme, so it is destroyed first, while the theme it was attached to still
    // exists.
    LoginScreen screen;
    std::vector<LoginCall> logins;
    std::vector<RegisterCall> registers;
    QStringList pasted;
    int cancels = 0;
};

} // namespace

TEST_F(LoginScreenTest, SignInCompletesTheAddressAndUsesTheDefaultDomainAsHost)
{
    struct Case {
        QString user, password, resource;
        std::optional<QString> address; // none: nothing is sent
    };
    const Case cases[] = {
        {"tester", "pw", "ostrel-desktop", "tester@ostrel.chat"},
        {"  tester  ", "pw", "", "tester@ostrel.chat"},
        {"bob@example.org", "pw", "x", "bob@example.org"}, // the host stays the default domain
        {"tester", "  spaced pw ", "anything/at all", "tester@ostrel.chat"},
        {"", "pw", "", std::nullopt},
        {"   ", "pw", "", std::nullopt},
        {"tester", "", "", std::nullopt},
    };
    for (const Case &c : cases) {
        logins.clear();
        type(c.user, c.password, c.resource);
        QTest::mouseClick(screen.submitButton(), Qt::LeftButton);
        if (!c.address) {
            EXPECT_TRUE(logins.empty()) << c.user.toStdString();
            // A missing user name or password is ignored silently; unlike in registration, no
            // message explains it.
            EXPECT_FALSE(screen.messageLine()->isVisibleTo(&screen));
            continue;
        }
        ASSERT_EQ(logins.size(), 1u) << c.user.toStdString();
        EXPECT_EQ(logins[0].address, *c.address);
        EXPECT_EQ(logins[0].password, c.password); // untrimmed
        EXPECT_EQ(logins[0].host, QString("ostrel.chat"));
    }
    // Enter in a field does the same.
    logins.clear();
    // The callback does not make the screen busy, so each of the two Enter presses submits and two
    // calls are expected.
    type("alice", "secret");
    QTest::keyClick(screen.passwordField(), Qt::Key_Return);
    QTest::keyClick(screen.resourceField(), Qt::Key_Return);
    EXPECT_EQ(logins.size(), 2u);
}

TEST_F(LoginScreenTest, BusyIgnoresEveryWayOfSubmitting)
{
    type("alice", "secret");
    screen.setBusy(true);
    EXPECT_EQ(screen.submitLabel(), QString("Connecting…"));
    QTest::mouseClick(screen.submitButton(), Qt::LeftButton);
    QTest::keyClick(screen.userField(), Qt::Key_Return);
    QTest::keyClick(screen.passwordField(), Qt::Key_Return);
    // The direct call goes past the button and the fields, so the refusal has to sit in the submit
    // path itself and not only in disabled widgets.
    screen._submit();
    // In sign-in mode this button opens the paste dialog, which must not appear while busy.
    QTest::mouseClick(screen.textButton(), Qt::LeftButton);
    EXPECT_TRUE(logins.empty());
    EXPECT_EQ(screen.findChild<QWidget *>("pasteInviteDialog"), nullptr);

    // The screen is still busy here; only the mode changes. The values would pass validation
    // ("longenough" has 10 characters), so an empty record can only come from the busy state.
    screen.setInviteToken("tok123");
    type("alice", "longenough", "longenough");
    EXPECT_EQ(screen.submitLabel(), QString("Creating account…"));
    QTest::keyClick(screen.confirmField(), Qt::Key_Return);
    QTest::mouseClick(screen.textButton(), Qt::LeftButton);
    EXPECT_TRUE(registers.empty());
    EXPECT_EQ(cancels, 0);
}

TEST_F(LoginScreenTest, RegistrationValidationInOrder)
{
    screen.setInviteToken("tok123");
    ASSERT_TRUE(screen.registering());
    struct Case {
        QString user, password, confirm;
        std::optional<QString> message; // none: registered
    };
    // The longest user name accepted: 64 characters register, and the row that adds one more,
    // making 65, is refused.
    const QString user64(64, QChar('a'));
    // The rows fix the order of the checks: user name, then password length, then the match. "bad
    // name" with "short" and "other" breaks all three and reports only the name. "1234567" has 7
    // characters and matches its confirmation, so only the length fails; "12345678" and "12345679"
    // are long enough and differ only in the last digit.
    const Case cases[] = {
        {"bob@ostrel.chat", "longenough", "longenough", "Username: letters, digits, _ . -"},
        {user64 + "a", "longenough", "longenough", "Username: letters, digits, _ . -"},
        {"", "longenough", "longenough", "Username: letters, digits, _ . -"},
        {"bad name", "short", "other", "Username: letters, digits, _ . -"}, // only the first failure
        {"bob", "1234567", "1234567", "Password must be at least 8 characters."},
        {"bob", "12345678", "12345679", "Passwords do not match."},
        {user64, "12345678", "12345678", std::nullopt},
        {"  b.o_b-1  ", "12345678", "12345678", std::nullopt},
    };
    for (const Case &c : cases) {
        registers.clear();
        type(c.user, c.password, c.confirm);
        QTest::mouseClick(screen.submitButton(), Qt::LeftButton);
        if (c.message) {
            EXPECT_TRUE(registers.empty()) << c.user.toStdString();
            EXPECT_EQ(screen.messageLine()->text(), *c.message) << c.user.toStdString();
            EXPECT_TRUE(screen.messageLine()->isVisibleTo(&screen));
        } else {
            ASSERT_EQ(registers.size(), 1u) << c.user.toStdString();
            EXPECT_EQ(registers[0].username, c.user.trimmed()); // a bare local part
            EXPECT_EQ(registers[0].token, QString("tok123"));
            // The passing rows come after failing ones on the same screen, so this also shows that
            // a valid submission removes the message left by the row before.
            EXPECT_FALSE(screen.messageLine()->isVisibleTo(&screen));
        }
    }
    // The state's error line wins over the local message.
    type("bad name", "x", "x");
    // Leaves a local validation message in place. The error set next covers it without erasing it,
    // which is why clearing the error brings the user name message back.
    screen._submitRegister();
    screen.setError(QString("That username is taken."));
    EXPECT_EQ(screen.messageLine()->text(), QString("That username is taken."));
    screen.setError(std::nullopt);
    EXPECT_EQ(screen.messageLine()->text(), QString("Username: letters, digits, _ . -"));
}

TEST_F(LoginScreenTest, SwitchingModesKeepsTypedValuesAndSwapsTheThirdField)
{
    type("alice", "secret");
    // The password is revealed while signing in, so the checks after the switch can show that the
    // confirmation field takes over the same visibility.
    QTest::mouseClick(screen.eyeButton(), Qt::LeftButton);
    EXPECT_FALSE(screen.obscure());
    EXPECT_EQ(screen.passwordField()->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(screen.resourceField()->isVisibleTo(&screen));
    screen.setInviteToken("t1");
    EXPECT_EQ(screen.userField()->text(), QString("alice"));
    EXPECT_EQ(screen.passwordField()->text(), QString("secret"));
    EXPECT_FALSE(screen.obscure());
    EXPECT_EQ(screen.confirmField()->echoMode(), QLineEdit::Normal);
    EXPECT_FALSE(screen.resourceField()->isVisibleTo(&screen));
    EXPECT_TRUE(screen.confirmField()->isVisibleTo(&screen));
    EXPECT_EQ(screen.textButton()->text(), QString("Back to sign in"));
    // The click is only counted by the callback; the test then clears the token itself, as the
    // owner of the screen would, to return to sign-in.
    QTest::mouseClick(screen.textButton(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    screen.setInviteToken(std::nullopt);
    EXPECT_TRUE(screen.resourceField()->isVisibleTo(&screen));
    // This test has not typed a resource, so the value is the field's initial text, kept while it
    // was hidden.
    EXPECT_EQ(screen.resourceField()->text(), QString("ostrel-desktop"));
}

TEST_F(LoginScreenTest, PastedInviteIsSentUntrimmedAndBlankIsNot)
{
    // The blank text goes first, so the single entry expected after the loop proves that it was
    // dropped and that the second kept its outer spaces.
    for (const QString &text : {QString("   "), QString("  https://ostrel.chat/join/abc  ")}) {
        QTest::mouseClick(screen.textButton(), Qt::LeftButton);
        auto *field = screen.window()->findChild<VomoLoginTextInput *>("pasteInviteField");
        ASSERT_NE(field, nullptr);
        field->lineEdit()->setText(text);
        QTest::keyClick(field->lineEdit(), Qt::Key_Return);
        // Runs pending deferred deletes, so the next lookup by name cannot find an old dialog
        // still waiting to be destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_EQ(pasted, QStringList{"  https://ostrel.chat/join/abc  "});
    // "Back to sign in" closes with nothing.
    QTest::mouseClick(screen.textButton(), Qt::LeftButton);
    auto *back = screen.window()->findChild<QPushButton *>("pasteInviteBack");
    ASSERT_NE(back, nullptr);
    // A usable text is typed before going back, so an unchanged count comes from the button and
    // not from an empty field.
    screen.window()->findChild<VomoLoginTextInput *>("pasteInviteField")->lineEdit()->setText("abc");
    QTest::mouseClick(back, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(pasted.size(), 1);
}

TEST_F(LoginScreenTest, FooterAndEndpointFollowTheDomainAndLanguage)
{
    QStringList codes;
    screen.onLanguage = [&](const QString &c) { codes << c; };
    QTest::mouseClick(screen.findChild<QPushButton *>("loginLangRu"), Qt::LeftButton);
    QTest::mouseClick(screen.findChild<QPushButton *>("loginLangEn"), Qt::LeftButton);
    EXPECT_EQ(codes, (QStringList{"ru", "en"}));
    screen.setDomain("example.org");
    EXPECT_EQ(screen.findChild<QLabel *>("loginEndpoint")->text(), QString("wss://example.org/xmpp-websocket"));
    EXPECT_EQ(screen.findChild<QLabel *>("loginSubtitle")->text(), QString("Connect to example.org"));
    // The wordmark is markup, so the ending is looked for between the '>' and '<' of its tags.
    EXPECT_TRUE(screen.findChild<QLabel *>("entryWordmark")->text().contains(">.org<"));
    // The address belongs to the domain set above, and the field then shows only the part before
    // '@'.
    screen.setInitialJid("carol@example.org");
    EXPECT_EQ(screen.userField()->text(), QString("carol"));
}

// The paste dialog sits on a card of its own: nothing of the form behind it shows through its panel.
TEST_F(LoginScreenTest, PasteInviteDialogIsDrawnOnACard)
{
    QTest::mouseClick(screen.textButton(), Qt::LeftButton);
    QWidget *panel = screen.window()->findChild<QWidget *>("pasteInviteDialog");
    ASSERT_NE(panel, nullptr);
    // The picture is compared pixel by pixel, so the window must be on screen and its pending
    // events handled before the grab.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.window()));
    QApplication::processEvents();
    const QImage shot = screen.window()->grab().toImage();
    ostrel::test::saveScreenshot(screen.window(), QStringLiteral("login_paste_invite_card"));
    const QColor card = theme.vomo()->cardBg;
    // The panel's rectangle in window coordinates, because the picture is taken of the whole
    // window.
    const QRect box(panel->mapTo(screen.window(), QPoint(0, 0)), panel->size());
    // Points inside the panel away from its texts: the card's own colour.
    const QPoint inside[] = {box.topLeft() + QPoint(box.width() / 2, 6), box.bottomLeft() + QPoint(8, -8),
                             box.topRight() + QPoint(-8, box.height() / 2)};
    for (const QPoint &at : inside) {
        // Widget positions are logical while the picture is in device pixels: at a ratio of 2, the
        // point (100, 50) is read at (200, 100).
        const QColor seen = shot.pixelColor(at * shot.devicePixelRatio());
        // The three channel differences are added up and may reach 6, so 2 off in each channel
        // passes and 7 off in one fails. Text from the form showing through would shift the colour
        // further.
        EXPECT_LE(std::abs(seen.red() - card.red()) + std::abs(seen.green() - card.green())
                      + std::abs(seen.blue() - card.blue()),
                  6)
            << at.x() << "," << at.y() << " " << seen.name().toStdString() << " vs " << card.name().toStdString();
    }
    QTest::mouseClick(screen.window()->findChild<QPushButton *>("pasteInviteBack"), Qt::LeftButton);
}

TEST_F(LoginScreenTest, FieldsAndTheEyeAreNamedForScreenReadersInTheActiveLanguage)
{
    // Asks Qt's accessibility interface, which is what a screen reader sees, rather than any
    // property of the widget.
    const auto nameOf = [](QWidget *w) { return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name); };
    EXPECT_EQ(nameOf(screen.userField()), QStringLiteral("Username"));
    EXPECT_EQ(nameOf(screen.passwordField()), QStringLiteral("Password"));
    EXPECT_EQ(nameOf(screen.resourceField()), QStringLiteral("Resource"));
    EXPECT_EQ(nameOf(screen.confirmField()), QStringLiteral("Confirm password"));
    auto *eye = screen.findChild<QAbstractButton *>(QStringLiteral("loginEye"));
    ASSERT_TRUE(eye);
    EXPECT_EQ(nameOf(eye), QStringLiteral("Show password"));
    // The eye's name tells what the next click will do, so it changes with the state. The second
    // click hides the password again, which the Ukrainian name checked below relies on.
    eye->click();
    EXPECT_EQ(nameOf(eye), QStringLiteral("Hide password"));
    eye->click();
    // The screen is already built, so the names must follow the change of language without the
    // widgets being created again.
    AppLocalizationScope::instance().setLanguage(QStringLiteral("uk"));
    EXPECT_EQ(nameOf(screen.passwordField()), QStringLiteral("Пароль"));
    EXPECT_EQ(nameOf(eye), QStringLiteral("Показати пароль"));
    // The language is held by a shared instance, and the other tests compare English texts.
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
}
