/*
 * Checks how guide text is split into a title and steps, and how the guide widget built from such
 * text behaves. The parser is tested as a plain function over a table; the widget tests cover when
 * its button exists, whether a tap reaches the action, and how height follows width. Heights are
 * mostly compared with each other, so they do not depend on font metrics.
 */
#include "presentation/widgets/vomo_feedback_guide.h"
#include "presentation/widgets/vomo_glossy_button.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// Lines are trimmed and blank ones skipped. The first unmarked line becomes the title, losing one
// trailing colon, but only if no step came before it; later unmarked lines are steps. One leading
// mark is removed per line, so "•- both" keeps its dash. A mark with no text adds nothing and does
// not count as a step, so a title may still follow it.
TEST(ParseSteps, Table)
{
    const struct {
        const char *name;
        QString text;
        _ParsedSteps expected;
    } cases[] = {
        {"english guide",
         "Worth trying:\n• Send a photo\n• Reply to a message\n• React with a smiley\n• Start a call",
         {"Worth trying", {"Send a photo", "Reply to a message", "React with a smiley", "Start a call"}}},
        {"all marked", "• one\n- two\n* three", {"", {"one", "two", "three"}}},
        {"plain lines then a dash", "Title\nsecond line\n- third", {"Title", {"second line", "third"}}},
        {"two colons keep one", "Tips::\n• a", {"Tips:", {"a"}}},
        {"blank only", "\n   \n\t\n", {}},
        {"empty", "", {}},
        {"bare mark adds nothing", "Title\n•\n– dash\n· middle dot", {"Title", {"dash", "middle dot"}}},
        {"bare mark first, then plain title", "•\nReal title\n• step", {"Real title", {"step"}}},
        {"step before plain line", "• step\nplain", {"", {"step", "plain"}}},
        {"trimmed and crlf", "  Head:  \r\n  •   spaced   \r\n", {"Head", {"spaced"}}},
        {"first mark wins", "•- both", {"", {"- both"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_parseSteps(c.text), c.expected) << c.name;
}

TEST(VomoFeedbackGuide, ButtonOnlyWithLabelAndAction)
{
    int taps = 0;
    const auto action = [&] { ++taps; };
    VomoFeedbackGuide both("Worth trying:\n• a", "note", "Write to us", action);
    VomoFeedbackGuide labelOnly("x", "note", "Write to us");
    VomoFeedbackGuide actionOnly("x", "note", {}, action);
    EXPECT_NE(both.button(), nullptr);
    EXPECT_EQ(labelOnly.button(), nullptr);
    EXPECT_EQ(actionOnly.button(), nullptr);

    // The height is taken from heightForWidth so that the button is laid out at its final place
    // before the click is aimed.
    both.resize(360, both.heightForWidth(360));
    both.show();
    QTest::mouseClick(both.button(), Qt::LeftButton, {}, both.button()->boxRect().center().toPoint());
    EXPECT_EQ(taps, 1);
    // The button sits below the panel, inside the guide.
    EXPECT_LE(both.button()->geometry().bottom(), both.height() + int(both.button()->shadowRoom().bottom()));
}

TEST(VomoFeedbackGuide, CardIsAtMost360WideAndGrowsWithText)
{
    VomoFeedbackGuide guide("Worth trying:\n• one", "");
    EXPECT_EQ(guide.maximumWidth(), VomoFeedbackGuide::kMaxWidth);
    const int short1 = guide.heightForWidth(360);
    VomoFeedbackGuide longer("Worth trying:\n• one\n• two\n• three", "A note below.");
    EXPECT_GT(longer.heightForWidth(360), short1);
    // Narrower means more wrapping, never less height.
    EXPECT_GE(longer.heightForWidth(160), longer.heightForWidth(360));
    // Each width gets its own height, whatever width was asked before.
    const QString steps = "Worth trying:\n• a step long enough to wrap in a narrow card";
    VomoFeedbackGuide wideFirst(steps, "A note below.");
    const int wide = wideFirst.heightForWidth(360);
    const int narrow = wideFirst.heightForWidth(160);
    EXPECT_GT(narrow, wide);
    VomoFeedbackGuide narrowFirst(steps, "A note below.");
    // Switches back and forth between the widths, so a height remembered from the previous request
    // would show up as a mismatch.
    for (const int width : {160, 360, 160, 360})
        EXPECT_EQ(narrowFirst.heightForWidth(width), width == 160 ? narrow : wide) << width;
    VomoFeedbackGuide empty("", "");
    EXPECT_EQ(empty.heightForWidth(360), 24); // just the panel's insets
}

} // namespace
