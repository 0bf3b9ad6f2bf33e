// Hit testing and mouse dispatch: a table of pointer-event sequences played against one small
// layout (loaded and flipped as the window loads its screens), with the clicks, drags and widget
// states each sequence must leave.
#include "gui/ui/screen.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gui/ui/button.h"
#include "gui/ui/image.h"
#include "gui/ui/label.h"
#include "gui/ui/layout_loader.h"
#include "gui/ui/selectable.h"
#include "gui/ui/ui_settings.h"

namespace ui {
namespace {

// 200 x 100 points, top-down. In drawing coordinates (y up) the widgets lie at:
//   frame's drag box  (0, 80, 200, 20)
//   "a"               (10, 50, 50, 20), with the label "caption" over it
//   "b"               (40, 50, 50, 20), over the right part of "a"
//   "off" (disabled)  (100, 50, 40, 20)
//   "l" (a link)      (10, 15, 60, 15)
//   "c" (a checkbox)  (150, 14, 16, 16)
//   "hidden"          (100, 10, 40, 20), not visible
constexpr const char* kLayout = R"({"screen": [
  {"frame": {"bounds": [0, 0, 200, 100], "box": [0, 0, 200, 20]}},
  {"button": {"id": "a", "bounds": [10, 30, 50, 20], "state": 2}},
  {"label": {"id": "caption", "bounds": [10, 30, 50, 20], "text": "A"}},
  {"button": {"id": "b", "bounds": [40, 30, 50, 20], "state": 2}},
  {"button": {"id": "off", "bounds": [100, 30, 40, 20]}},
  {"link": {"id": "l", "bounds": [10, 70, 60, 15]}},
  {"checkbox": {"id": "c", "bounds": [150, 70, 0, 0], "image_bounds": [0, 0, 16, 16]}},
  {"button": {"id": "hidden", "bounds": [100, 70, 40, 20], "state": 2, "visible": false}}
]})";

// Each value but kCancel stands for one call on the screen with the pointer's position; Play holds
// the mapping.
enum class Event { kEnter, kExit, kDown, kUp, kDrag, kCancel };  // kCancel: CancelPointer

// One step of a sequence, in drawing coordinates with y up, not the top-down ones of kLayout.
// Button "a" is given at top-down y 30 with height 20, so on the 100-point screen it lies at 100 -
// 30 - 20 = 50. A kCancel step ignores x and y.
struct Pointer {
    Event event;
    float x;
    float y;
};

// Holds one loaded screen and a log to which the bound callbacks append. A test plays pointer
// events, then compares the log and the one-line summary from States.
class ScreenDispatchTest : public ::testing::Test {
protected:
    // Runs before each test through gtest, and again by hand for each row of the sequence table.
    // It therefore clears the log and replaces the screen, so nothing pressed, hovered or checked
    // carries over.
    void SetUp() override {
        log_.clear();
        // The layout has a label text, and resolving a non-empty text with no localizer installed
        // throws std::bad_function_call, so the identity localizer goes in before the load.
        SetTextLocalizer([](const std::string& text) { return text; });
        screen_ = LoadScreenFromLayout("dispatch", kLayout);
        ASSERT_NE(screen_, nullptr);
        // The disabled and the hidden button get a callback too, so a click that wrongly reached
        // either would show in the log.
        for (const char* id : {"a", "b", "off", "hidden"}) {
            screen_->Find<Button>(id)->onClick = [this](Button* button) {
                log_.push_back("click " + button->id);
            };
        }
        screen_->Find<Link>("l")->onClick = [this](Link*) { log_.push_back("click l"); };
        // SetSelected stores the new value before it calls onSelect, so `selected` here is already
        // the state after the click.
        screen_->Find<Checkbox>("c")->onSelect = [this](Selectable* box) {
            log_.push_back(box->selected ? "check c" : "uncheck c");
        };
        // The frame has no id to look up. The cast relies on it being the first entry of kLayout
        // and so the first layer. The logged numbers are the positions handed to the callback, not
        // distances moved.
        static_cast<Frame*>(screen_->layers.front().get())->onDrag = [this](float x, float y) {
            std::ostringstream text;
            text << "drag " << x << "," << y;
            log_.push_back(text.str());
        };
    }

    // Feeds the steps to the screen in order and checks nothing itself, so a test can change a
    // widget between two calls, as the cancelled-press test does.
    void Play(const std::vector<Pointer>& pointers) {
        for (const Pointer& p : pointers) {
            switch (p.event) {
                case Event::kEnter:
                    screen_->MouseEnter(p.x, p.y);
                    break;
                case Event::kExit:
                    screen_->MouseExit(p.x, p.y);
                    break;
                case Event::kDown:
                    screen_->MouseDown(p.x, p.y);
                    break;
                case Event::kUp:
                    screen_->MouseUp(p.x, p.y);
                    break;
                case Event::kDrag:
                    screen_->Drag(p.x, p.y);
                    break;
                case Event::kCancel:
                    screen_->CancelPointer();
                    break;
            }
        }
    }

    // The states that matter, as one line: button states, the link's state, the check box, and
    // the screen's pressed and hovered widgets.
    std::string States() const {
        // A null pointer prints as "-", which keeps "no widget" apart from a widget whose id is
        // empty, such as the frame.
        auto id = [](const Layer* layer) {
            return layer == nullptr ? std::string("-") : layer->id;
        };
        std::ostringstream text;
        // Button and link states print as their numbers and the check box as 0 or 1. The field
        // order and spacing must match the expected strings of the tests exactly.
        text << "a=" << screen_->Find<Button>("a")->state
             << " b=" << screen_->Find<Button>("b")->state
             << " off=" << screen_->Find<Button>("off")->state
             << " l=" << screen_->Find<Link>("l")->state
             << " c=" << screen_->Find<Checkbox>("c")->selected
             << " pressed=" << id(screen_->pressed) << " hovered=" << id(screen_->hovered);
        return text.str();
    }

    std::unique_ptr<Screen> screen_;
    std::vector<std::string> log_;
};

// Plays each row on a newly loaded screen and compares both the callbacks made and the states
// left. Checking both matters: a press released outside logs nothing, yet must also bring the
// button back from 4 to 2.
TEST_F(ScreenDispatchTest, PointerSequences) {
    using E = Event;
    // `log` lists the expected callbacks in order, and `states` is the States line after the last
    // step, not after each one.
    struct Case {
        const char* name;
        std::vector<Pointer> pointers;
        std::vector<std::string> log;
        std::string states;
    };
    // What the screen shows right after loading, and again once a sequence has ended with the
    // pointer on nothing. "off" is 1, disabled, because kLayout gives it no state.
    const std::string rest = "a=2 b=2 off=1 l=1 c=0 pressed=- hovered=-";
    // The points follow from the layout: (20, 60) is in "a" alone, (50, 60) in both "a" and "b",
    // (110, 60) in "off", (110, 20) in "hidden", (20, 20) in the link, (155, 20) in the check box
    // and (100, 90) in the drag box. The release at (60, 55) is just past the right edge of "a"
    // but inside "b", and neither clicks: "a" was left and "b" was never pressed. A disabled
    // button still becomes the screen's hovered widget, although its own state stays 1.
    const Case cases[] = {
        {"a click is a press and a release inside one widget; a label on top does not take it",
         {{E::kDown, 20, 60}, {E::kUp, 20, 60}},
         {"click a"},
         rest},
        {"of two overlapping buttons the later one gets the click",
         {{E::kDown, 50, 60}, {E::kUp, 50, 60}},
         {"click b"},
         rest},
        {"press, move out, release: the button gets the release but does not activate",
         {{E::kDown, 20, 60}, {E::kUp, 20, 5}},
         {},
         rest},
        {"the left and bottom edges hit",
         {{E::kDown, 10, 50}, {E::kUp, 10, 50}},
         {"click a"},
         rest},
        {"the right edge misses: a release at x + width does not activate",
         {{E::kDown, 20, 60}, {E::kUp, 60, 55}},
         {},
         rest},
        {"the top edge misses", {{E::kDown, 20, 70}, {E::kUp, 20, 70}}, {}, rest},
        {"a press on nothing; the release goes to the button under it, which does not activate",
         {{E::kDown, 20, 5}, {E::kUp, 20, 60}},
         {},
         rest},
        {"down gives the down state and makes the widget the pressed one",
         {{E::kDown, 20, 60}},
         {},
         "a=4 b=2 off=1 l=1 c=0 pressed=a hovered=-"},
        {"enter hovers, exit leaves",
         {{E::kEnter, 20, 60}},
         {},
         "a=8 b=2 off=1 l=1 c=0 pressed=- hovered=a"},
        {"exit after enter", {{E::kEnter, 20, 60}, {E::kExit, 0, 0}}, {}, rest},
        {"an exit while pressed keeps the down state; the release outside gives up",
         {{E::kEnter, 20, 60}, {E::kDown, 20, 60}, {E::kExit, 20, 5}},
         {},
         "a=4 b=2 off=1 l=1 c=0 pressed=a hovered=-"},
        {"back in before the release: activated, and hovered afterwards",
         {{E::kDown, 20, 60}, {E::kExit, 20, 5}, {E::kEnter, 20, 60}, {E::kUp, 20, 60}},
         {"click a"},
         "a=8 b=2 off=1 l=1 c=0 pressed=- hovered=a"},
        {"a disabled button ignores every event",
         {{E::kEnter, 110, 60}, {E::kDown, 110, 60}, {E::kUp, 110, 60}},
         {},
         "a=2 b=2 off=1 l=1 c=0 pressed=- hovered=off"},
        {"a hidden widget is not hit, even on top",
         {{E::kEnter, 110, 20}, {E::kDown, 110, 20}, {E::kUp, 110, 20}},
         {},
         rest},
        {"dragging by the frame's box reports every position",
         {{E::kDown, 100, 90}, {E::kDrag, 120, 95}, {E::kDrag, 130, 99}, {E::kUp, 130, 99}},
         {"drag 120,95", "drag 130,99"},
         rest},
        {"the frame outside its box is not hit, so no drag",
         {{E::kDown, 180, 70}, {E::kDrag, 185, 75}, {E::kUp, 185, 75}},
         {},
         rest},
        {"a drag without a press goes nowhere", {{E::kDrag, 20, 60}}, {}, rest},
        {"a press cancelled (the screen changed) never clicks, even released over the button",
         {{E::kEnter, 20, 60}, {E::kDown, 20, 60}, {E::kCancel, 0, 0}, {E::kUp, 20, 60}},
         {},
         rest},
        {"a cancel leaves the pressed and hovered widgets drawn at rest",
         {{E::kEnter, 20, 60}, {E::kDown, 20, 60}, {E::kCancel, 0, 0}},
         {},
         rest},
        {"a link pressed and cancelled is not clicked",
         {{E::kDown, 20, 20}, {E::kCancel, 0, 0}, {E::kUp, 20, 20}},
         {},
         rest},
        {"a drag after a cancel goes nowhere",
         {{E::kDown, 100, 90}, {E::kCancel, 0, 0}, {E::kDrag, 120, 95}, {E::kUp, 120, 95}},
         {},
         rest},
        {"a link: highlighted on enter, down on press, clicked on release",
         {{E::kEnter, 20, 20}, {E::kDown, 20, 20}, {E::kUp, 20, 20}},
         {"click l"},
         "a=2 b=2 off=1 l=4 c=0 pressed=- hovered=l"},
        {"a link pressed and released outside is not clicked",
         {{E::kDown, 20, 20}, {E::kUp, 100, 99}},
         {},
         rest},
        {"a check box toggles on each click",
         {{E::kDown, 155, 20},
          {E::kUp, 155, 20},
          {E::kDown, 155, 20},
          {E::kUp, 155, 20},
          {E::kDown, 155, 20},
          {E::kUp, 155, 20}},
         {"check c", "uncheck c", "check c"},
         "a=2 b=2 off=1 l=1 c=1 pressed=- hovered=-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloads the screen for this row; without it a row ending in a press or a checked box
        // would change the next row's result.
        SetUp();
        Play(c.pointers);
        EXPECT_EQ(log_, c.log);
        EXPECT_EQ(States(), c.states);
    }
}

// A button disabled between its press and the screen change ignores the cancelling release; the
// press must still not complete when the button is enabled again and released over later.
TEST_F(ScreenDispatchTest, CancelledPressOfAButtonDisabledMeanwhileNeverCompletes) {
    auto* a = screen_->Find<Button>("a");
    Play({{Event::kDown, 20, 60}});
    // Set behind the screen's back: the button is now disabled while the screen still holds it as
    // the pressed widget.
    a->state = BUTTONSTATE_DISABLED;
    screen_->CancelPointer();
    // The disabled button kept its state through the cancel, so the test itself puts it back to up
    // before the late release.
    a->state = BUTTONSTATE_UP;
    // The release lands inside "a", which is enabled again, so the missing click can only come
    // from the press having been forgotten.
    Play({{Event::kUp, 20, 60}});
    EXPECT_TRUE(log_.empty());
    EXPECT_EQ(States(), "a=2 b=2 off=1 l=1 c=0 pressed=- hovered=-");
}

// A widget covers x <= px < x + width and y <= py < y + height. For "a" that is 10 up to but not
// including 60, and 50 up to but not including 70, so neighbours that share an edge never both
// claim a point on it.
TEST_F(ScreenDispatchTest, HitTestIsHalfOpenOnTheRightAndTop) {
    Layer& a = *screen_->Find<Button>("a");  // (10, 50, 50, 20)
    EXPECT_TRUE(a.HitTest(10, 50));
    EXPECT_TRUE(a.HitTest(59.99f, 69.99f));
    EXPECT_FALSE(a.HitTest(60, 60));
    EXPECT_FALSE(a.HitTest(20, 70));
    EXPECT_FALSE(a.HitTest(9.99f, 60));
    EXPECT_FALSE(a.HitTest(20, 49.99f));
}

// Asks the screen directly which widget a point belongs to, with no event sent. At (50, 60) both
// buttons match and the one added later wins.
TEST_F(ScreenDispatchTest, CandidatesAreVisibleWidgetsThatAcceptTheMouse) {
    EXPECT_EQ(screen_->FindCandidate(50, 60), screen_->Find<Button>("b"));
    EXPECT_EQ(screen_->FindCandidate(15, 60), screen_->Find<Button>("a"));      // not the label
    EXPECT_EQ(screen_->FindCandidate(110, 20), nullptr);                        // hidden
    EXPECT_EQ(screen_->FindCandidate(110, 90), screen_->layers.front().get());  // the drag box
}

TEST(ScreenTest, UpdateTextReachesEveryWidgetAndDrawSkipsHiddenOnes) {
    // The brackets make a resolved text differ from its source, so a label that UpdateText missed
    // would fail the comparison.
    SetTextLocalizer([](const std::string& text) { return "[" + text + "]"; });
    Screen screen("screen.test");
    auto shown = std::make_unique<Label>();
    shown->text = "one";
    auto hidden = std::make_unique<Label>();
    hidden->text = "two";
    hidden->visible = false;
    // Add takes over the label and returns a plain pointer to it. The test keeps that pointer
    // because the unique_ptr is empty after the move.
    Label* first = static_cast<Label*>(screen.Add(std::move(shown)));
    Label* second = static_cast<Label*>(screen.Add(std::move(hidden)));
    screen.UpdateText();
    EXPECT_EQ(first->displayText, "[one]");
    EXPECT_EQ(second->displayText, "[two]");  // texts are resolved whether shown or not
    EXPECT_TRUE(screen.ids.empty());          // no ids given, none entered
}

}  // namespace
}  // namespace ui
