// The row's reaction actions against the real chat state manager and store: a quick reaction from the hover
// bar adds the own reaction, the details sheet takes it back.
#include "chat_bloc/chat_bloc_harness.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/message_rows/reactions/vomo_reaction_details_sheet.h"
#include "row_test_host.h"

#include <QTest>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kBob = QStringLiteral("bob@localhost");

// Searches the messages of the open chat in the state as it is at the time of the call, so each
// caller gets the current object and not one kept from before. The result is null if the id is not
// there, which the test asserts against once before it dereferences later results directly.
MessageRef shown(const BlocRig &rig, const QString &localId)
{
    for (const MessageRef &m : rig.state().activeMessages)
        if (m->localId == localId)
            return m;
    return nullptr;
}

} // namespace

TEST(RowActionsOnChatState, QuickReactionAddsAndDetailsSheetRemovesTheOwnReaction)
{
    BlocRig rig;
    rig.seed(kBob, 1, 3);
    rig.start();
    rig.settle();
    rig.open(kBob);
    // The id is rebuilt, not read back from the seed, so makeMessage has to give the same localId
    // for the same chat and number on each call.
    const QString id = makeMessage(kBob, 2).localId;
    ASSERT_TRUE(shown(rig, id));

    QWidget window;
    window.resize(520, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    VomoMessageRowActions actions(&window, texts());
    // The list hands each row the newest message object and callbacks bound to it.
    auto bind = [&] {
        MessageRef m = shown(rig, id);
        actions.setMessage(*m, false, QStringLiteral("Bob"));
        actions.setCallbacks(chatBlocRowCallbacks(*rig.bloc, m));
    };
    bind();
    // Without this rebinding the actions would keep the message from the first bind, and the hover
    // bar options checked below would not gain the heart.
    QObject::connect(rig.bloc.get(), &ChatBloc::stateChanged, &window, [&] { bind(); });

    actions.setHovered(true);
    const QRectF heart = actions.hoverBar().itemRect(VomoHoverActions::Kind::React, kReactionHeart);
    ASSERT_TRUE(actions.hoverBar().mousePress(heart.center(), Qt::LeftButton, {}));
    actions.hoverBar().mouseRelease(heart.center(), Qt::LeftButton);
    // The reaction reaches the state through the event loop, so the test polls for it before
    // reading the store.
    ASSERT_TRUE(waitUntil([&] { return shown(rig, id)->myReactions() == QStringList{kReactionHeart}; }));
    EXPECT_EQ(rig.stored(id)->myReactions(), QStringList{kReactionHeart});
    EXPECT_TRUE(actions.hoverBar().options().myReactions.contains(kReactionHeart));

    actions.showReactionDetails(kReactionHeart);
    VomoReactionDetailsSheet *sheet = actions.detailsSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->reactors().size(), 1);
    EXPECT_TRUE(sheet->reactors()[0].own);
    // Lets the event loop run before the click, and the remove rectangle is read only after that,
    // from the sheet as it then stands.
    spinFor(250ms);
    QTest::mouseClick(sheet, Qt::LeftButton, {}, sheet->removeRect(0).center().toPoint());
    ASSERT_TRUE(waitUntil([&] { return shown(rig, id)->myReactions().isEmpty(); }));
    EXPECT_TRUE(rig.stored(id)->myReactions().isEmpty());
    EXPECT_FALSE(shown(rig, id)->hasReactions());
}
