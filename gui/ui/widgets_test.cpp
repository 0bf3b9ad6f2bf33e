// The widget classes: button states, selection in groups, text resolution, and each class's
// drawing geometry as the recording backend sees it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/draw/recording_backend.h"
#include "gui/ui/button.h"
#include "gui/ui/image.h"
#include "gui/ui/label.h"
#include "gui/ui/progress.h"
#include "gui/ui/selectable.h"
#include "gui/ui/selector.h"
#include "gui/ui/ui_settings.h"

namespace ui {
namespace {

// Compares field by field with gtest's float tolerance, because expected values such as 6.8f come
// out of rounded arithmetic.
void ExpectRect(const Rect& actual, const Rect& expected) {
    EXPECT_FLOAT_EQ(actual.x, expected.x);
    EXPECT_FLOAT_EQ(actual.y, expected.y);
    EXPECT_FLOAT_EQ(actual.width, expected.width);
    EXPECT_FLOAT_EQ(actual.height, expected.height);
}

// Puts a button straight into a given state, sends it one event and checks the state and clicks
// that follow. The numbers are 1 disabled, 2 up, 4 down and 8 hover. A click needs a press and a
// release inside; `hovered` decides only whether the button then goes to 8 or to 2.
TEST(ButtonTest, StateTable) {
    enum Event { kDown, kUp, kEnter, kExit };
    // `state`, `pressed` and `hovered` describe the button before the event, `after` and `clicked`
    // what the event must leave.
    struct Case {
        const char* name;
        int32_t state;
        bool pressed;
        bool hovered;
        Event event;
        int32_t after;
        bool clicked;
    };
    // Releases are inside the button (5, 5).
    const Case cases[] = {
        {"disabled: down", 1, false, false, kDown, 1, false},
        {"disabled: up after a press", 1, true, true, kUp, 1, false},
        {"disabled: enter", 1, false, false, kEnter, 1, false},
        {"disabled: exit", 1, false, true, kExit, 1, false},
        {"up: down", 2, false, false, kDown, 4, false},
        {"up: up without a press", 2, false, false, kUp, 2, false},
        {"up: enter", 2, false, false, kEnter, 8, false},
        {"up: exit", 2, false, true, kExit, 2, false},
        {"down: up while hovered", 4, true, true, kUp, 8, true},
        {"down: up not hovered", 4, true, false, kUp, 2, true},
        {"down: enter while pressed", 4, true, false, kEnter, 8, false},
        {"down: exit while pressed", 4, true, true, kExit, 4, false},
        {"down: exit not pressed", 4, false, true, kExit, 2, false},
        {"hover: down", 8, false, true, kDown, 4, false},
        {"hover: exit while pressed", 8, true, true, kExit, 8, false},
        {"hover: exit not pressed", 8, false, true, kExit, 2, false},
        {"hover: up without a press", 8, false, true, kUp, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new button for each row, with its fields written directly, so a row does not depend on
        // other events working.
        Button button;
        button.width = 10;
        button.height = 10;
        button.state = c.state;
        button.pressed = c.pressed;
        button.hovered = c.hovered;
        int clicks = 0;
        // Counts instead of setting a flag, so a release that activated twice would fail as well.
        button.onClick = [&clicks](Button*) { ++clicks; };
        switch (c.event) {
            case kDown:
                button.MouseDown(5, 5);
                break;
            case kUp:
                button.MouseUp(5, 5);
                break;
            case kEnter:
                button.MouseEnter(5, 5);
                break;
            case kExit:
                button.MouseExit(5, 5);
                break;
        }
        EXPECT_EQ(button.state, c.after);
        EXPECT_EQ(clicks, c.clicked ? 1 : 0);
    }
}

TEST(ButtonTest, ReleaseOutsideReturnsToUpWithoutActivation) {
    Button button;
    button.width = 10;
    button.height = 10;
    button.state = BUTTONSTATE_UP;
    bool clicked = false;
    button.onClick = [&clicked](Button*) { clicked = true; };
    button.MouseDown(5, 5);
    // (50, 50) is outside the 10 x 10 button. The press is still closed: the state goes from down
    // to up and `pressed` is cleared, so a later release cannot complete it.
    button.MouseUp(50, 50);
    EXPECT_FALSE(clicked);
    EXPECT_EQ(button.state, BUTTONSTATE_UP);
    EXPECT_FALSE(button.pressed);
}

// Records every selection callback of a group and its members.
class SelectionTest : public ::testing::Test {
protected:
    // Makes an unselected radio button that logs its own changes and joins group_. Joining adds it
    // to the group's members but leaves the group's selection as it was.
    RadioButton* AddRadio(const std::string& name) {
        auto button = std::make_unique<RadioButton>();
        button->value = name;
        button->onSelect = [this](Selectable* s) {
            log_.push_back("select " + s->value + (s->selected ? " on" : " off"));
        };
        // The vector owns the button. When it grows it moves the unique_ptrs and not the widgets,
        // so the pointers held by group_ and by the tests stay valid.
        buttons_.push_back(std::move(button));
        buttons_.back()->SetSelector(&group_);
        return static_cast<RadioButton*>(buttons_.back().get());
    }

    // Called once the starting situation is set up. Clearing the log drops what the setup itself
    // reported, so a test sees just the changes it is about.
    void Watch() {
        group_.onChange = [this](Selectable* s) { log_.push_back("change " + s->value); };
        log_.clear();
    }

    Selector group_;
    std::vector<std::unique_ptr<Selectable>> buttons_;
    std::vector<std::string> log_;
};

// Pins the order of the nested callbacks. "b" stores its flag and reports on, then tells the
// group. The group takes "a" out and deselects it, which logs "select a off" and "change a" from
// inside that call. Only then is "b" added to the selection and reported.
TEST_F(SelectionTest, SelectingAnotherMemberDeselectsTheFirstInOrder) {
    RadioButton* a = AddRadio("a");
    RadioButton* b = AddRadio("b");
    a->Activate();
    Watch();
    b->Activate();
    EXPECT_EQ(log_,
              (std::vector<std::string>{"select b on", "select a off", "change a", "change b"}));
    EXPECT_EQ(group_.selection, (std::vector<Selectable*>{b}));
    EXPECT_FALSE(a->selected);
}

TEST_F(SelectionTest, SelectingTheSelectedRadioButtonDoesNothing) {
    RadioButton* a = AddRadio("a");
    a->Activate();
    Watch();
    a->Activate();
    // Activate already stops at its own check, so this direct call covers the separate check in
    // SetSelected for an unchanged value.
    a->SetSelected(true);
    EXPECT_TRUE(log_.empty());
}

// With multiselect the group deselects nobody: its selection grows in the order of selection, and
// unchecking takes out just that member. The boxes have no onSelect, so the log holds the group's
// reports alone.
TEST_F(SelectionTest, CheckBoxesInAMultiselectGroup) {
    group_.multiselect = true;
    auto one = std::make_unique<Checkbox>();
    one->value = "one";
    auto two = std::make_unique<Checkbox>();
    two->value = "two";
    one->SetSelector(&group_);
    two->SetSelector(&group_);
    Watch();
    one->Activate();
    two->Activate();
    EXPECT_EQ(group_.selection, (std::vector<Selectable*>{one.get(), two.get()}));
    one->Activate();
    EXPECT_EQ(group_.selection, (std::vector<Selectable*>{two.get()}));
    EXPECT_EQ(log_, (std::vector<std::string>{"change one", "change two", "change one"}));
}

TEST_F(SelectionTest, JoiningAGroup) {
    RadioButton* a = AddRadio("a");
    Watch();
    a->SetSelector(&group_);  // already its group: nothing
    // AddMember looks the widget up among the members, whereas SetSelector compares the group
    // pointer; each has its own guard against joining twice.
    group_.AddMember(a);      // already a member: nothing
    EXPECT_TRUE(log_.empty());
    EXPECT_EQ(group_.members.size(), 1u);

    // A widget that joins while selected becomes the group's selection.
    RadioButton selected;
    selected.value = "s";
    // Written to the field, not through SetSelected, so the widget is selected before it has a
    // group and nothing is reported until it joins.
    selected.selected = true;
    selected.SetSelector(&group_);
    EXPECT_EQ(group_.selection, (std::vector<Selectable*>{&selected}));
    EXPECT_EQ(log_, (std::vector<std::string>{"change s"}));
}

TEST(ListItemTest, TheLabelTakesTheSelectedColour) {
    ListItem item;
    item.label = std::make_unique<Label>();
    item.colour = Colour{0, 0, 0, 1};
    item.selectedColour = Colour{1, 0, 0, 1};
    // Activate reaches ListItem's own SetSelected through the virtual call, and that is where the
    // label is recoloured.
    item.Activate();
    EXPECT_TRUE(item.selected);
    EXPECT_EQ(item.label->colour, item.selectedColour);
    item.Activate();  // already selected: stays
    EXPECT_TRUE(item.selected);
    // The item keeps its normal colour apart from the label's, so deselecting can restore it after
    // the label was overwritten.
    item.SetSelected(false);
    EXPECT_EQ(item.label->colour, item.colour);
}

// Goes through the widgets that carry text and checks that UpdateText fills the displayed fields
// while the layout text stays the source. The angle brackets show that a text went through the
// localizer, and that the braces reached it untouched.
TEST(TextResolutionTest, WidgetsResolveTheirTextsAndFamilies) {
    SetTextLocalizer([](const std::string& text) { return "<" + text + ">"; });
    RefreshFont();  // no catalog font: the default family

    Label label;
    label.text = "{Title}";
    label.UpdateText();
    EXPECT_EQ(label.displayText, "<{Title}>");
    EXPECT_EQ(label.fontFamily, "Corvalen");
    // A face named by the layout wins over the current font family, which is used just while
    // `face` is empty.
    label.face = "Face";
    label.UpdateText();
    EXPECT_EQ(label.fontFamily, "Face");

    Label direct;  // an empty layout text keeps what the controller set
    direct.displayText = "set directly";
    direct.UpdateText();
    EXPECT_EQ(direct.displayText, "set directly");

    Link link;
    link.text = "t";
    // The address is localized like the text, but into resolvedUrl, the field that Activate later
    // opens.
    link.url = "{Url}";
    link.UpdateText();
    EXPECT_EQ(link.displayText, "<t>");
    EXPECT_EQ(link.resolvedUrl, "<{Url}>");

    Button button;
    button.text = "b";
    button.UpdateText();
    EXPECT_EQ(button.displayText, "<b>");
    EXPECT_EQ(button.fontFamily, "Corvalen");

    Checkbox box;
    box.label = std::make_unique<Label>();
    box.label->text = "l";
    // A selectable has no text of its own and passes the call on to its nested label.
    box.UpdateText();
    EXPECT_EQ(box.label->displayText, "<l>");
}

TEST(LinkTest, WithoutAClickBehaviourTheAddressIsOpened) {
    std::vector<std::string> opened;
    SetUrlOpener([&opened](const std::string& url) { opened.push_back(url); });
    Link link;
    // Set directly because UpdateText, which would fill it from `url`, is not run here.
    link.resolvedUrl = "https://example.invalid/help";
    link.Activate();
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/help"}));
    EXPECT_FALSE(link.visited);
    bool clicked = false;
    // A bound onClick replaces the opening of the address: the second activation calls it and the
    // list of opened addresses stays at one.
    link.onClick = [&clicked](Link*) { clicked = true; };
    link.Activate();
    EXPECT_TRUE(clicked);
    EXPECT_EQ(opened.size(), 1u);
    // The opener refers to the local vector, so it must be removed before that vector goes out of
    // scope.
    SetUrlOpener(nullptr);
}

// Sends drawing to a recording backend while a test runs, so a test can draw a widget and read
// back the calls, in order, with their rectangles and attributes.
class WidgetDrawingTest : public ::testing::Test {
protected:
    WidgetDrawingTest() : current_(backend_) {}

    const std::vector<DrawCall>& Calls() const { return backend_.calls(); }

    // Declared before current_, so it is constructed first and destroyed last, and current_ never
    // refers to a backend that is gone.
    RecordingBackend backend_;
    ScopedDrawBackend current_;
    // Blank pictures are enough, since the calls are recognised by image name. The two bar images
    // are as large as the bar under test, so source and target rectangles have the same size.
    std::unique_ptr<PlatformImage> empty_ = PlatformImage::CreateBlank("empty.png", 200, 10);
    std::unique_ptr<PlatformImage> full_ = PlatformImage::CreateBlank("full.png", 200, 10);
    std::unique_ptr<PlatformImage> lead_ = PlatformImage::CreateBlank("lead.png", 12, 6);
    std::unique_ptr<PlatformImage> icon_ = PlatformImage::CreateBlank("icon.png", 16, 16);
};

TEST_F(WidgetDrawingTest, ProgressBar) {
    // One expected draw call; no `source` means the whole image is drawn instead of a cut part.
    struct Part {
        std::string image;
        Rect rect;
        std::optional<Rect> source;
    };
    struct Case {
        const char* name;
        double fraction;
        std::vector<Part> parts;
    };
    // The bar at (10, 20, 200, 10); it starts 5 in and is 180 long, 2 up; the lead 12 x 6
    // ends 4 past the filled part, 1 above the bar.
    const Case cases[] = {
        {"at 0 only the empty bar", 0, {{"empty.png", {10, 20, 200, 10}, std::nullopt}}},
        {"half full: the full bar cut to the fill, the lead at its end",
         0.5,
         {{"empty.png", {10, 20, 200, 10}, std::nullopt},
          {"full.png", {10, 20, 95, 10}, Rect{0, 0, 95, 10}},
          {"lead.png", {10 + 87, 20 + 1 + 2, 12, 6}, Rect{0, 0, 12, 6}}}},
        {"a lead that would start before the bar is cut on its left",
         0.01,
         {{"empty.png", {10, 20, 200, 10}, std::nullopt},
          {"full.png", {10, 20, 6.8f, 10}, Rect{0, 0, 6.8f, 10}},
          {"lead.png", {10 + 5, 23, 5.8f, 6}, Rect{6.2f, 0, 5.8f, 6}}}},
        {"at 1 no lead",
         1,
         {{"empty.png", {10, 20, 200, 10}, std::nullopt},
          {"full.png", {10, 20, 185, 10}, Rect{0, 0, 185, 10}}}},
        {"a fill longer than the widget is cut at its width",
         2,
         {{"empty.png", {10, 20, 200, 10}, std::nullopt},
          {"full.png", {10, 20, 200, 10}, Rect{0, 0, 200, 10}}}},
    };
    Progress progress;
    progress.x = 10;
    progress.y = 20;
    progress.width = 200;
    progress.height = 10;
    // The fill ends at 5 + 180 * fraction from the widget's left edge: 95 at a half, 185 at 1. At
    // 2 it would be 365 and is cut at the width, 200.
    progress.barRange = Box{5, 2, 180, 0};
    // The lead's x counts from the end of the fill, so -8 with a width of 12 reaches 4 past it. At
    // a half it starts at 95 - 8 = 87. At 0.01 the fill ends at 6.8 and the lead would start at
    // -1.2; it is cut at the bar's start, 5, which drops 6.2 from its left and leaves 5.8.
    progress.leadBox = Box{-8, 1, 12, 6};
    progress.imageEmpty = empty_.get();
    progress.imageFull = full_.get();
    progress.imageLead = lead_.get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The backend keeps adding to one list, so it is emptied before each row to make the
        // indexes start at 0.
        backend_.Clear();
        progress.fraction = c.fraction;
        progress.Draw(nullptr);
        // An assertion that stops the test, because the loop below indexes the recorded calls by
        // the expected parts.
        ASSERT_EQ(Calls().size(), c.parts.size());
        for (size_t i = 0; i < c.parts.size(); ++i) {
            SCOPED_TRACE(c.parts[i].image);
            EXPECT_EQ(Calls()[i].image, c.parts[i].image);
            ExpectRect(Calls()[i].rect, c.parts[i].rect);
            ASSERT_EQ(Calls()[i].source.has_value(), c.parts[i].source.has_value());
            if (c.parts[i].source)
                ExpectRect(*Calls()[i].source, *c.parts[i].source);
        }
    }
}

TEST_F(WidgetDrawingTest, StatusAsTextAndAsNotice) {
    Status status;
    status.x = 10;
    status.y = 20;
    status.width = 300;
    status.height = 20;
    status.displayText = "C:/Games";
    status.fontFamily = "Body";
    status.colour = Colour{0, 0, 0, 1};
    status.alternateColour = Colour{1, 0, 0, 1};
    status.iconBox = Box{99, 2, 16, 16};  // x is not used
    status.icon = icon_.get();

    // As plain text the status takes its whole bounds and leaves the icon out, although one is
    // set.
    status.Draw(nullptr);
    ASSERT_EQ(Calls().size(), 1u);
    ExpectRect(Calls()[0].rect, Rect{10, 20, 300, 20});
    EXPECT_EQ(Calls()[0].attributes.colour, status.colour);

    backend_.Clear();
    // As a notice the icon comes first, at the widget's own x and at y 20 + 2 = 22. The text
    // starts 4 points after the 16-point icon, at x 30, and loses the same 20 points of width,
    // leaving 280.
    status.alternate = true;
    status.Draw(nullptr);
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[0].op, DrawOp::kDrawImagePart);
    ExpectRect(Calls()[0].rect, Rect{10, 22, 16, 16});
    ExpectRect(*Calls()[0].source, Rect{0, 0, 16, 16});
    ExpectRect(Calls()[1].rect, Rect{10 + 16 + 4, 20, 300 - 16 - 4, 20});
    EXPECT_EQ(Calls()[1].attributes.colour, status.alternateColour);

    backend_.Clear();
    // Without an icon the notice keeps its other colour but gives the text the full width again,
    // with no gap left for the picture.
    status.icon = nullptr;
    status.Draw(nullptr);
    ASSERT_EQ(Calls().size(), 1u);
    ExpectRect(Calls()[0].rect, Rect{10, 20, 300, 20});
    EXPECT_EQ(Calls()[0].attributes.colour, status.alternateColour);
}

// The highlighted and down rows are marked visited as well, which shows that those two states take
// precedence and the visited colour applies in the normal state.
TEST_F(WidgetDrawingTest, LinkColourByState) {
    struct Case {
        const char* name;
        int32_t state;
        bool visited;
        Colour colour;
    };
    const Colour normal{0, 0, 1, 1}, hilight{0, 1, 0, 1}, down{1, 0, 0, 1}, seen{1, 0, 1, 1};
    const Case cases[] = {
        {"normal", LINKSTATE_NORMAL, false, normal},
        {"highlighted", LINKSTATE_HILIGHT, true, hilight},
        {"down", LINKSTATE_DOWN, true, down},
        {"visited", LINKSTATE_NORMAL, true, seen},
    };
    Link link;
    link.width = 100;
    link.height = 20;
    link.displayText = "Help";
    link.fontFamily = "Body";
    link.colour = normal;
    link.hilightColour = hilight;
    link.downColour = down;
    link.visitedColour = seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.Clear();
        link.state = c.state;
        link.visited = c.visited;
        link.Draw(nullptr);
        ASSERT_EQ(Calls().size(), 1u);
        EXPECT_EQ(Calls()[0].op, DrawOp::kDrawText);
        EXPECT_EQ(Calls()[0].attributes.colour, c.colour);
        EXPECT_FALSE(Calls()[0].attributes.underline);
    }
    backend_.Clear();
    // With an icon the link makes two calls, and the second carries both text and image in place
    // of the plain text call.
    link.icon = icon_.get();
    link.iconBox = Box{2, 3, 16, 16};
    link.Draw(nullptr);
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[1].op, DrawOp::kDrawTextWithImage);
    EXPECT_EQ(Calls()[1].image, "icon.png");
}

TEST_F(WidgetDrawingTest, ButtonImageAndTextByState) {
    // The size does not matter here, only the name that tells the images apart. The button holds
    // plain pointers, so these locals must outlive its drawing.
    auto up = PlatformImage::CreateBlank("up.png", 1, 1);
    auto hover = PlatformImage::CreateBlank("hover.png", 1, 1);
    auto pushed = PlatformImage::CreateBlank("down.png", 1, 1);
    auto off = PlatformImage::CreateBlank("off.png", 1, 1);
    Button button;
    button.x = 5;
    button.y = 6;
    button.width = 120;
    button.height = 30;
    button.displayText = "Install";
    button.fontFamily = "Body";
    button.size = 10;
    button.imageUp = up.get();
    button.imageHover = hover.get();
    button.imageDown = pushed.get();
    button.imageDisabled = off.get();
    button.textColourUp = Colour{0, 0, 0, 1};
    button.textColourHover = Colour{0, 0, 1, 1};
    button.textColourDown = Colour{0, 1, 0, 1};
    button.textColourDisabled = Colour{0.5f, 0.5f, 0.5f, 1};
    struct Case {
        int32_t state;
        const char* image;
        Colour colour;
    };
    // The last row uses 99, which is no button state, and expects the disabled look as the
    // fallback.
    const Case cases[] = {
        {BUTTONSTATE_UP, "up.png", button.textColourUp},
        {BUTTONSTATE_HOVER, "hover.png", button.textColourHover},
        {BUTTONSTATE_DOWN, "down.png", button.textColourDown},
        {BUTTONSTATE_DISABLED, "off.png", button.textColourDisabled},
        {99, "off.png", button.textColourDisabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        backend_.Clear();
        button.state = c.state;
        button.Draw(nullptr);
        ASSERT_EQ(Calls().size(), 2u);
        EXPECT_EQ(Calls()[0].image, c.image);
        ExpectRect(Calls()[0].rect, Rect{5, 6, 120, 30});
        // Clipped, centred, and one 10-point line centred vertically in the 30.
        EXPECT_EQ(Calls()[1].attributes.colour, c.colour);
        EXPECT_EQ(Calls()[1].attributes.paragraph.lineBreak, LineBreak::kClip);
        EXPECT_EQ(Calls()[1].attributes.paragraph.alignment, Alignment::kCentre);
        // The text box is one line high, the font size of 10, and is centred in the button: 6 +
        // (30 - 10) / 2 = 16.
        ExpectRect(Calls()[1].rect, Rect{5, 16, 120, 10});
    }
    backend_.Clear();
    // An empty text makes no text call at all, so the image is the one call left.
    button.displayText.clear();
    button.Draw(nullptr);
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(WidgetDrawingTest, SelectableDrawsItsImagesAndItsLabelButNotItsBounds) {
    auto background = PlatformImage::CreateBlank("bg.png", 18, 18);
    auto check = PlatformImage::CreateBlank("check.png", 18, 18);
    Checkbox box;
    box.x = 40;
    box.y = 100;
    box.width = 300;
    box.height = 20;
    // Image and label positions are absolute here, as they are after LayoutContent, which this
    // test does not run.
    box.imageBounds = Box{40, 101, 18, 18};
    box.imageBackground = background.get();
    box.imageSelected = check.get();
    box.label = std::make_unique<Label>();
    box.label->displayText = "Create a shortcut";
    box.label->visible = false;  // drawn all the same
    box.label->x = 66;
    box.label->y = 100;
    box.label->width = 274;
    box.label->height = 20;

    box.Draw(nullptr);
    // Background and label make two calls; a third would mean that the widget's bounds or the
    // unselected check image had been drawn.
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[0].image, "bg.png");
    ExpectRect(Calls()[0].rect, box.imageBounds);
    EXPECT_EQ(Calls()[1].text, "Create a shortcut");
    ExpectRect(Calls()[1].rect, Rect{66, 100, 274, 20});

    backend_.Clear();
    box.SetSelected(true);
    box.Draw(nullptr);
    // The check image comes between the background and the label, so it covers the first and lies
    // under the second.
    ASSERT_EQ(Calls().size(), 3u);
    EXPECT_EQ(Calls()[1].image, "check.png");
    ExpectRect(Calls()[1].rect, box.imageBounds);
}

// The 16 x 16 icon is drawn into a 30 x 40 rectangle with no source part, so the whole picture is
// stretched to the bounds and its proportions are not kept.
TEST_F(WidgetDrawingTest, ImagesAreScaledToTheirBounds) {
    Image image;
    image.x = 1;
    image.y = 2;
    image.width = 30;
    image.height = 40;
    image.image = icon_.get();
    image.Draw(nullptr);
    // An image widget with no picture set draws nothing, which is why both Draw calls together
    // record one entry.
    Image none;
    none.Draw(nullptr);
    ASSERT_EQ(Calls().size(), 1u);
    ExpectRect(Calls()[0].rect, Rect{1, 2, 30, 40});
    EXPECT_FALSE(Calls()[0].source.has_value());
}

}  // namespace
}  // namespace ui
