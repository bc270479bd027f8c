#include "composer_fakes.h"

#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "support/screenshot.h"

#include <QPlainTextEdit>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The strip while replying with a typed line and the peer typing, and while editing, in both themes.
TEST(ComposerScreens, ReplyAndEditStrips)
{
    for (const bool dark : {false, true}) {
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        theme.setSwitchDuration(0);
        for (const bool editing : {false, true}) {
            FakeComposerPort port;
            VomoAttachController attach;
            QWidget window;
            theme.attach(&window);
            auto m = std::make_shared<ChatMessage>();
            m->localId = "m1";
            m->body = editing ? "See you at noon" : "Are we still on for lunch tomorrow?";
            m->isOutgoing = editing;
            VomoComposerInputs in;
            in.attachController = &attach;
            in.chatJid = "alice@example.org";
            in.peerName = "Alice";
            (editing ? in.editingMessage : in.replyingTo) = m;
            in.typingLabel = QStringLiteral("Alice typing");
            in.showDemoChrome = true;
            port.state.activeChatJid = in.chatJid;
            auto *composer = new VomoComposer(port, in, &window);
            if (!editing)
                composer->field()->setPlainText("Yes, 12:30 at the usual place");
            window.resize(560, composer->sizeHint().height());
            composer->setGeometry(window.rect());
            window.show();
            waitUntil([] { return false; }, 400);
            const QString path = saveScreenshot(&window, QStringLiteral("composer_%1_%2")
                                                             .arg(editing ? "edit" : "reply", dark ? "dark" : "light"));
            EXPECT_FALSE(path.isEmpty());
        }
    }
}

} // namespace
