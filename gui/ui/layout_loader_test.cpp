// The screen layout reader and loader: value kinds, the selectable and panel rules, the flip
// into drawing coordinates, the language and install panels, and layouts that cannot be loaded
// (refused with one log line, never thrown), including every truncation of a good layout.
#include "gui/ui/layout_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "bootstrapper/log/log_test_support.h"
#include "bootstrapper/settings/settings.h"
#include "gui/resources/bundle_resources.h"
#include "gui/ui/button.h"
#include "gui/ui/image.h"
#include "gui/ui/label.h"
#include "gui/ui/progress.h"
#include "gui/ui/selectable.h"
#include "gui/ui/ui_settings.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace ui {
namespace {

// Settings whose "launch_options" the test chooses.
class LaunchOptionsSource : public Bootstrapper::SettingsSource {
public:
    explicit LaunchOptionsSource(std::string options) : options_(std::move(options)) {}
    bool ReadSettingsResource(std::string& text) override {
        // The options are pasted in as raw JSON, not as a quoted string, so `options_` must itself
        // be a complete JSON value such as {} or {"a": "A"}; anything else makes the whole
        // settings text invalid.
        text = R"({"BaseSetupName": "Setup", "ProductUid": "p", "SetupProductCode": "S",
                   "ClientProductCode": "C", "launch_options": )" +
               options_ + "}";
        return true;
    }
    bool HasJsonResource(const std::string&) override { return false; }
    std::string GetGameOption() override { return std::string(); }

private:
    std::string options_;
};

// Gives each test a known state of the globals the loader depends on: log sinks, text localizer,
// asset resolver, language catalog and settings source. Tests that need others replace them after
// SetUp. Read stops after the reading step, while LoadScreenFromLayout and LoadScreen run the
// whole loader, so expected positions differ between the two.
class LayoutLoaderTest : public ::testing::Test {
protected:
    // Logging is reset before the capture sink is added, so Errors() starts empty for each test.
    // The localizer returns its input, which lets tests expect tokens such as {Option_A}
    // unchanged.
    void SetUp() override {
        ostv::log::testing::ResetLogging();
        capture_ = new ostv::log::testing::CaptureSink();
        ostv::log::AddSink(capture_);  // owned by the logger from here on
        SetTextLocalizer([](const std::string& text) { return text; });
        SetAssetResolver(nullptr);
        SetLanguageCatalog(LanguageCatalog{});
        UseLaunchOptions("{}");
    }
    // The settings hold only a raw pointer to `settings_`, so the source is taken out here, before
    // the fixture's members are destroyed.
    void TearDown() override {
        Bootstrapper::Settings::SetSourceForTesting(nullptr);
        Bootstrapper::Settings::ResetForTesting();
        SetLanguageCatalog(LanguageCatalog{});
        ostv::log::testing::ResetLogging();
    }

    // Can be called again within a test, as the install panel cases do. The settings are reset as
    // well as given the new source, so that each case loads with its own options; call it before
    // loading the screen.
    void UseLaunchOptions(const std::string& options) {
        settings_ = std::make_unique<LaunchOptionsSource>(options);
        Bootstrapper::Settings::ResetForTesting();
        Bootstrapper::Settings::SetSourceForTesting(settings_.get());
    }

    // The error-level messages logged so far.
    std::vector<std::string> Errors() const {
        // The result is a copy of everything captured since SetUp, not only the latest messages.
        // Tests that load in a loop therefore take the count before each load and compare it
        // afterwards.
        std::vector<std::string> found;
        for (const ostv::log::Entry& entry : capture_->Entries()) {
            if (entry.level == ostv::log::LEVEL_ERROR)
                found.push_back(entry.message);
        }
        return found;
    }

    // A layout of a 600 x 400 frame followed by `elements` (JSON text of array elements).
    static std::string Layout(const std::string& elements) {
        // The frame goes first because the loader refuses a layout that starts with anything else.
        // It also counts as element 1 in error messages, so the first of `elements` is element 2.
        // The comma is left out for an empty argument, since a trailing comma would be invalid
        // JSON.
        return R"({"screen": [{"frame": {"bounds": [0, 0, 600, 400], "box": [0, 0, 600, 40]}})" +
               std::string(elements.empty() ? "" : ", ") + elements + "]}";
    }

    // Reads the elements without filling panels or flipping.
    std::unique_ptr<Screen> Read(const std::string& elements) {
        // A refused layout is recorded as a failure but does not stop the test, and the screen is
        // returned either way. Positions stay as written in the layout, with y counted from the
        // top.
        auto screen = std::make_unique<Screen>("screen.test");
        std::string error;
        EXPECT_TRUE(ReadScreenLayout(*screen, Layout(elements), &error)) << error;
        return screen;
    }

    ostv::log::testing::CaptureSink* capture_ = nullptr;  // not owned
    std::unique_ptr<LaunchOptionsSource> settings_;
};

TEST_F(LayoutLoaderTest, ElementTypesMakeTheirClasses) {
    auto screen = Read(R"({"button": {"id": "button"}}, {"checkbox": {"id": "checkbox"}},
        {"image": {"id": "image"}}, {"label": {"id": "label"}}, {"status": {"id": "status"}},
        {"link": {"id": "link"}}, {"progress": {"id": "progress"}}, {"layer": {"id": "layer"}},
        {"listitem": {"id": "listitem"}}, {"radiobutton": {"id": "radiobutton"}},
        {"radiobuttonpanel": {"id": "radiobuttonpanel"}}, {"selector": {"id": "selector"}})");
    // Twelve elements plus the frame that Layout puts in front.
    ASSERT_EQ(screen->layers.size(), 13u);
    EXPECT_NE(dynamic_cast<Frame*>(screen->layers[0].get()), nullptr);
    EXPECT_NE(screen->Find<Button>("button"), nullptr);
    EXPECT_NE(screen->Find<Checkbox>("checkbox"), nullptr);
    EXPECT_NE(screen->Find<Image>("image"), nullptr);
    // FindCandidate passes over widgets that do not accept the mouse, so an image on top does not
    // block a button beneath it.
    EXPECT_EQ(screen->Find<Image>("image")->AcceptsMouse(), false);
    // Find uses dynamic_cast and would also accept a derived class. Comparing typeid proves that
    // the object is exactly a Label, and further down exactly a plain Layer.
    const Layer* label = screen->Find<Layer>("label");
    EXPECT_EQ(typeid(*label), typeid(Label));
    EXPECT_NE(screen->Find<Status>("status"), nullptr);
    EXPECT_NE(screen->Find<Link>("link"), nullptr);
    EXPECT_NE(screen->Find<Progress>("progress"), nullptr);
    const Layer* layer = screen->Find<Layer>("layer");
    EXPECT_EQ(typeid(*layer), typeid(Layer));
    EXPECT_NE(screen->Find<ListItem>("listitem"), nullptr);
    EXPECT_NE(screen->Find<RadioButton>("radiobutton"), nullptr);
    EXPECT_NE(screen->Find<RadioButtonPanel>("radiobuttonpanel"), nullptr);
    EXPECT_NE(screen->Find<Selector>("selector"), nullptr);
}

TEST_F(LayoutLoaderTest, ValueKinds) {
    auto screen = Read(R"(
        {"button": {"id": "short", "bounds": [10, 20], "state": 2.9, "size": 13.5}},
        {"button": {"id": "negative", "bounds": [1, "x", 2, 3, 4, 5], "state": -1.5}},
        {"label": {"id": "flags", "layout": [true, 7, false, true], "color": [0.1, 0.2, 0.3, 0.4],
                   "face": "Face", "text": "{Title}"}},
        {"progress": {"id": "percent", "percent": 0.25, "lead_box": [1, 2, 3, 4]}},
        {"button": {"id": "wrong", "bounds": "x", "visible": 1, "state": "2", "size": "big",
                    "text": 5, "text_color_up": {"r": 1}}},
        {"label": {"id": "hidden", "visible": false}})");
    const Button& shortBounds = *screen->Find<Button>("short");
    // Two numbers fill x and y only; width and height keep their zero defaults.
    EXPECT_EQ(shortBounds.Bounds(), (Rect{10, 20, 0, 0}));
    EXPECT_EQ(shortBounds.state, 2);
    EXPECT_FLOAT_EQ(shortBounds.size, 13.5f);
    const Button& negative = *screen->Find<Button>("negative");
    EXPECT_EQ(negative.Bounds(), (Rect{1, 2, 3, 4}));  // not numbers skipped, extras ignored
    EXPECT_EQ(negative.state, -1);                     // truncated toward zero
    const Label& flags = *screen->Find<Label>("flags");
    // The 7 is not a boolean and is skipped without using up a position, so [true, 7, false, true]
    // gives the three flags true, false, true.
    EXPECT_EQ(flags.layout, (LayoutFlags{true, false, true}));
    EXPECT_EQ(flags.colour, (Colour{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(flags.face, "Face");
    EXPECT_EQ(flags.text, "{Title}");
    EXPECT_TRUE(flags.displayText.empty());  // resolved later, by UpdateText
    const Progress& percent = *screen->Find<Progress>("percent");
    // The value of "percent" is stored as it stands: it is already a fraction from 0 to 1 and is
    // not divided by 100.
    EXPECT_DOUBLE_EQ(percent.fraction, 0.25);
    EXPECT_EQ(percent.leadBox, (Box{1, 2, 3, 4}));
    // Values of the wrong JSON type count as absent.
    const Button& wrong = *screen->Find<Button>("wrong");
    EXPECT_EQ(wrong.Bounds(), (Rect{}));
    EXPECT_TRUE(wrong.visible);
    // The string "2" is not converted to a number, so the button keeps its default state. In the
    // same way "visible": 1 is not taken for a boolean and leaves the default, true.
    EXPECT_EQ(wrong.state, BUTTONSTATE_DISABLED);
    EXPECT_EQ(wrong.size, 0);
    EXPECT_TRUE(wrong.text.empty());
    EXPECT_EQ(wrong.textColourUp, (Colour{}));
    EXPECT_FALSE(screen->Find<Label>("hidden")->visible);
}

TEST_F(LayoutLoaderTest, ElementsAndIds) {
    // An element yields one widget at most: the first object has two members, and only its
    // "button" is used. Entries that are not objects, empty objects and unknown types are passed
    // over without refusing the layout.
    auto screen = Read(R"(
        {"button": {"id": "first"}, "label": {"id": "ignored"}},
        7, "text", {}, {"spinner": {"id": "unknown"}},
        {"label": {"id": "twice", "text": "one"}}, {"label": {"id": "twice", "text": "two"}})");
    // The frame, the button, and both labels named "twice"; the rest is skipped.
    ASSERT_EQ(screen->layers.size(), 4u);
    EXPECT_NE(screen->Find<Button>("first"), nullptr);
    EXPECT_EQ(screen->ids.count("ignored"), 0u);
    EXPECT_EQ(screen->ids.count("unknown"), 0u);
    EXPECT_EQ(screen->Find<Label>("twice")->text, "two");
    // Index 3 is the second of the two labels, after the frame, the button and the first label.
    // The earlier one stays in `layers` but can no longer be found by id.
    EXPECT_EQ(screen->Find<Label>("twice"), screen->layers[3].get());
}

TEST_F(LayoutLoaderTest, ImagesGoThroughTheAssetResolverAndTheCache) {
    // The bundle is an empty temporary folder, so looking up the resolved image name finds no file
    // and the test does not depend on real resources.
    ostv::testing::TempFolder bundle;
    ostv::testing::ScopedEnv mainBundle("OSTV_MAIN_BUNDLE", bundle.path().c_str());
    std::vector<std::string> asked;
    SetAssetResolver([&asked](const std::string& name) {
        asked.push_back(name);
        return "resolved-" + name;
    });
    auto screen = Read(R"({"image": {"id": "picture", "asset": "{Logo}"}},
                          {"image": {"id": "none"}})");
    // The resolver gets the asset name with its braces still on, once, and is not asked at all for
    // the image without an "asset".
    EXPECT_EQ(asked, (std::vector<std::string>{"{Logo}"}));
    EXPECT_EQ(screen->Find<Image>("picture")->image, nullptr);  // no such file in the bundle
}

TEST_F(LayoutLoaderTest, SelectablesReadTheirContentRelativeToThemselves) {
    auto screen = Read(R"(
        {"checkbox": {"id": "box", "bounds": [40, 214, 0, 0], "image_bounds": [0, 1, 18, 18],
                      "label": {"bounds": [26, 0, 494, 20], "text": "{Shortcut}"},
                      "value": "shortcut"}},
        {"radiobutton": {"id": "negative", "bounds": [100, 100, 10, 10],
                         "image_bounds": [-5, -5, 4, 4]}})");
    const Checkbox& box = *screen->Find<Checkbox>("box");
    // The image's offset is added to the widget's position: 40 + 0 and 214 + 1.
    EXPECT_EQ(box.imageBounds, (Box{40, 215, 18, 18}));
    EXPECT_EQ(box.label->Bounds(), (Rect{66, 214, 494, 20}));
    // The layout gives a size of 0 x 0. The label reaches furthest, to x = 66 + 494 = 560 and y =
    // 214 + 20 = 234, so the size becomes 560 - 40 = 520 by 234 - 214 = 20. The image ends at y =
    // 233 and adds nothing.
    EXPECT_EQ(box.Bounds(), (Rect{40, 214, 520, 20}));  // grown to cover its content
    EXPECT_EQ(box.value, "shortcut");
    // Content at negative offsets lies outside: the position stays.
    EXPECT_EQ(screen->Find<RadioButton>("negative")->Bounds(), (Rect{100, 100, 10, 10}));
}

TEST_F(LayoutLoaderTest, InitialSelection) {
    auto screen = Read(R"(
        {"checkbox": {"id": "selected-only", "selected": true}},
        {"checkbox": {"id": "checked", "checked": true}},
        {"listitem": {"id": "item", "selected": true, "selected_color": [1, 0, 0, 1],
                      "label": {"color": [0, 0, 1, 1]}}})");
    // A checkbox takes its initial state from "checked" and ignores "selected"; the list item
    // below does read "selected".
    EXPECT_FALSE(screen->Find<Checkbox>("selected-only")->selected);
    EXPECT_TRUE(screen->Find<Checkbox>("checked")->selected);
    const ListItem& item = *screen->Find<ListItem>("item");
    EXPECT_TRUE(item.selected);
    // For a selected item the two colours have changed places: the label shows "selected_color",
    // and the item keeps the label's own colour.
    EXPECT_EQ(item.colour, (Colour{0, 0, 1, 1}));
    EXPECT_EQ(item.label->colour, (Colour{1, 0, 0, 1}));
}

TEST_F(LayoutLoaderTest, SelectorReferences) {
    auto screen = Read(R"(
        {"selector": {"id": "options", "multiselect": true}},
        {"checkbox": {"id": "one", "selector": "options", "checked": true}},
        {"radiobutton": {"id": "two", "selector": "options"}},
        {"radiobutton": {"id": "lost", "selector": "nowhere"}},
        {"listitem": {"id": "item", "selector": "options"}})");
    const Selector& options = *screen->Find<Selector>("options");
    EXPECT_TRUE(options.multiselect);
    // Members are entered in layout order. The list item names the same selector but is left out.
    ASSERT_EQ(options.members.size(), 2u);
    EXPECT_EQ(options.members[0], screen->Find<Checkbox>("one"));
    EXPECT_EQ(options.members[1], screen->Find<RadioButton>("two"));
    // A checkbox that starts checked must be in the selector's selection too, not only have its
    // own flag set, or the two would disagree from the start.
    EXPECT_EQ(options.selection, (std::vector<Selectable*>{screen->Find<Checkbox>("one")}));
    EXPECT_EQ(screen->Find<RadioButton>("lost")->group, nullptr);
    EXPECT_EQ(screen->Find<ListItem>("item")->group, nullptr);  // list items do not join
    // An unknown selector id is logged but does not refuse the layout: the button is still made,
    // without a group.
    EXPECT_EQ(Errors(), (std::vector<std::string>{"Reference to undefined selector id: nowhere"}));
}

// The flip replaces y with the container's height - y - the widget's height. Applied twice it
// gives back the original value, so a widget flipped once too often would look as if it had never
// been flipped.
TEST_F(LayoutLoaderTest, LoadingFlipsEveryWidgetOnce) {
    auto screen = LoadScreenFromLayout("test", Layout(R"(
        {"button": {"id": "button", "bounds": [10, 20, 100, 30]}},
        {"link": {"id": "link", "bounds": [10, 300, 200, 20], "image_box": [6, 2, 10, 10]}},
        {"checkbox": {"id": "box", "bounds": [40, 214, 0, 0], "image_bounds": [0, 1, 18, 18],
                      "label": {"bounds": [26, 0, 494, 20]}}})"));
    ASSERT_NE(screen, nullptr);
    // The unchecked cast relies on the loader's rule that the first element is a frame.
    const Frame& frame = *static_cast<Frame*>(screen->layers.front().get());
    EXPECT_EQ(frame.Bounds(), (Rect{0, 0, 600, 400}));  // not moved
    EXPECT_EQ(frame.box, (Box{0, 360, 600, 40}));       // within its own height
    // 400 - 20 - 30 = 350, with the frame's height as the container.
    EXPECT_EQ(screen->Find<Button>("button")->Bounds(), (Rect{10, 350, 100, 30}));
    const Link& link = *screen->Find<Link>("link");
    EXPECT_EQ(link.Bounds(), (Rect{10, 80, 200, 20}));
    EXPECT_EQ(link.iconBox, (Box{6, 8, 10, 10}));  // within the link's own height: 20 - 2 - 10
    const Checkbox& box = *screen->Find<Checkbox>("box");
    // The flip uses the grown height: 400 - 214 - 20 = 166. With the 0 from the layout it would
    // give 186. The image and the label are flipped against the frame as well, the image to 400 -
    // 215 - 18 = 167.
    EXPECT_EQ(box.Bounds(), (Rect{40, 166, 520, 20}));
    EXPECT_EQ(box.imageBounds, (Box{40, 167, 18, 18}));
    EXPECT_EQ(box.label->Bounds(), (Rect{66, 166, 494, 20}));
}

TEST_F(LayoutLoaderTest, FillInstallPanelMakesAGridFromTheTemplate) {
    auto screen = Read(R"({"radiobuttonpanel": {"id": "panel", "bounds": [20, 50, 300, 200],
        "padding": [10, 5], "radiobutton": {"bounds": [0, 0, 100, 20], "selected": true,
        "image_bounds": [0, 2, 16, 16], "label": {"bounds": [20, 0, 80, 20]}}}})");
    RadioButtonPanel& panel = *screen->Find<RadioButtonPanel>("panel");
    // The keys' order decides the order of the buttons; the map of texts, sorted by key, does not.
    ASSERT_TRUE(FillInstallPanel(panel, *screen, {"b", "a", "c"}, {{"a", "Alpha"}, {"b", "Beta"}}));
    // (300 + 10) / (100 + 10): two columns.
    struct Expected {
        const char* key;
        Rect bounds;
        const char* text;
    };
    // Each column is 100 + 10 further right, so the second starts at 20 + 110 = 130. Each row is
    // 20 + 5 further down, so the third button wraps to y = 50 + 25 = 75.
    const Expected expected[] = {
        {"b", {20, 50, 100, 20}, "Beta"},
        {"a", {130, 50, 100, 20}, "Alpha"},
        {"c", {20, 75, 100, 20}, "c"},  // no text: the key itself
    };
    // The frame, the panel and three buttons: the template itself does not become a widget.
    ASSERT_EQ(screen->layers.size(), 5u);
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.key);
        const RadioButton* button = screen->Find<RadioButton>(e.key);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->Bounds(), e.bounds);
        EXPECT_EQ(button->value, e.key);
        EXPECT_EQ(button->id, e.key);
        EXPECT_EQ(button->label->text, e.text);
        EXPECT_EQ(button->imageBounds, (Box{e.bounds.x, e.bounds.y + 2, 16, 16}));
        EXPECT_EQ(button->label->x, e.bounds.x + 20);
        // Each button points at the panel's group, yet the group's member list stays empty, as
        // checked after the loop.
        EXPECT_EQ(button->group, &panel.group);
        EXPECT_TRUE(button->selected);  // the template's "selected", stored at read
    }
    EXPECT_TRUE(panel.group.members.empty());
}

TEST_F(LayoutLoaderTest, APanelNarrowerThanOneButtonGivesARowEach) {
    auto screen = Read(R"({"radiobuttonpanel": {"id": "panel", "bounds": [0, 0, 50, 100],
        "radiobutton": {"bounds": [0, 0, 100, 20], "label": {}}}},
        {"radiobuttonpanel": {"id": "zero", "bounds": [0, 0, 0, 0], "padding": [0, 0],
        "radiobutton": {"bounds": [0, 0, 0, 0], "label": {}}}})");
    // (50 + 0) / (100 + 0) gives no column at all, so the count is raised to one and the second
    // button goes below the first, at y = 20.
    ASSERT_TRUE(
        FillInstallPanel(*screen->Find<RadioButtonPanel>("panel"), *screen, {"x", "y"}, {}));
    EXPECT_EQ(screen->Find<RadioButton>("y")->Bounds(), (Rect{0, 20, 100, 20}));
    // 0 / 0 columns: a row each, nothing undefined.
    ASSERT_TRUE(FillInstallPanel(*screen->Find<RadioButtonPanel>("zero"), *screen, {"p", "q"}, {}));
    EXPECT_EQ(screen->Find<RadioButton>("q")->Bounds(), (Rect{0, 0, 0, 0}));
}

// One array element, to be wrapped by Layout. It has room for three columns, (520 + 16) / (160 +
// 16) = 3 rounded down, so the three languages or options of the tests below share one row.
constexpr const char* kPanel = R"({"radiobuttonpanel": {"id": "panel",
    "bounds": [40, 168, 520, 160], "padding": [16, 10], "radiobutton": {"bounds": [0, 0, 160, 24],
    "image_bounds": [0, 3, 18, 18], "label": {"bounds": [26, 0, 134, 24]}}}})";

TEST_F(LayoutLoaderTest, LanguageScreen) {
    LanguageCatalog catalog;
    catalog.availableLanguages = [] { return std::vector<std::string>{"enUS", "deDE", "koKR"}; };
    // deDE is left out on purpose of the case: a language without a name must show its code
    // instead.
    catalog.languageNames = [] {
        return std::map<std::string, std::string>{{"enUS", "English"}, {"koKR", "한국어"}};
    };
    catalog.languageFont = [](const std::string& code) {
        return code == "koKR" ? std::string("Noto Sans CJK KR") : std::string();
    };
    SetLanguageCatalog(catalog);
    auto screen = LoadScreenFromLayout("language", Layout(kPanel));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->name, "screen.language");
    struct Expected {
        const char* code;
        const char* text;
        const char* face;
        Rect bounds;  // drawing coordinates: 400 - 168 - 24 = 208
    };
    // The columns are 160 + 16 = 176 apart: x is 40, 216 and 392. Only koKR expects the face that
    // the catalog gives it.
    const Expected expected[] = {
        {"enUS", "English", "Corvalen", {40, 208, 160, 24}},
        {"deDE", "deDE", "Corvalen", {216, 208, 160, 24}},
        {"koKR", "한국어", "Noto Sans CJK KR", {392, 208, 160, 24}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.code);
        const RadioButton* button = screen->Find<RadioButton>(e.code);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->label->text, e.text);
        EXPECT_EQ(button->label->face, e.face);
        EXPECT_EQ(button->Bounds(), e.bounds);
        // Unlike the install panel, where the first button comes out selected, the language panel
        // is loaded with nothing selected.
        EXPECT_FALSE(button->selected);
    }
}

TEST_F(LayoutLoaderTest, InstallScreenPanelByLaunchOptions) {
    struct Case {
        const char* name;
        std::string options;
        bool visible;
        std::vector<std::string> buttons;
    };
    // The keys of the last case are written out of order, so the expected a, b, c shows that the
    // buttons follow the sorted keys and not the text.
    const Case cases[] = {
        {"none: hidden", "{}", false, {}},
        {"one: hidden", R"({"only": "Option_Only"})", false, {}},
        {"three: a button each, in key order",
         R"({"b": "Option_B", "a": "Option_A", "c": "Option_C"})",
         true,
         {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseLaunchOptions(c.options);
        auto screen = LoadScreenFromLayout("install", Layout(kPanel));
        ASSERT_NE(screen, nullptr);
        const RadioButtonPanel& panel = *screen->Find<RadioButtonPanel>("panel");
        EXPECT_EQ(panel.visible, c.visible);
        // The 2 are the frame and the panel. A hidden panel stays in the screen and gets no
        // buttons.
        EXPECT_EQ(screen->layers.size(), 2 + c.buttons.size());
        for (size_t i = 0; i < c.buttons.size(); ++i) {
            const RadioButton* button = screen->Find<RadioButton>(c.buttons[i]);
            ASSERT_NE(button, nullptr);
            // No string table: the option's string id in braces.
            EXPECT_EQ(button->label->text, "{Option_" + std::string(1, 'A' + i) + "}");
            // The template has no "selected", so the first button's selection comes from filling
            // the panel. The group's selection has to name the same button, which is checked
            // below.
            EXPECT_EQ(button->selected, i == 0);
        }
        if (!c.buttons.empty()) {
            EXPECT_EQ(panel.group.selection,
                      (std::vector<Selectable*>{screen->Find<RadioButton>(c.buttons[0])}));
        }
    }
}

// A layout value of the wrong type must not throw through the loader's caller (the tick): the
// layout is refused with one log line and the caller gets no screen.
TEST_F(LayoutLoaderTest, LayoutsThatCannotBeLoaded) {
    LanguageCatalog catalog;
    catalog.availableLanguages = [] { return std::vector<std::string>{"enUS"}; };
    SetLanguageCatalog(catalog);
    UseLaunchOptions(R"({"a": "A", "b": "B"})");
    // The brackets balance, so this is well-formed JSON that can be refused only for its depth.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    struct Case {
        const char* name;
        const char* screen;
        std::string text;
        const char* reason;
    };
    // Elements are counted from 1 in the messages, the frame being number 1. An array at the root
    // is reported like a syntax error, while an object without a usable "screen" has a reason of
    // its own.
    const Case cases[] = {
        {"empty text", "test", "", "it is not valid JSON"},
        {"not JSON", "test", "{\"screen\": [", "it is not valid JSON"},
        {"an array at the root", "test", "[]", "it is not valid JSON"},
        {"nested too deep", "test", "{\"screen\": " + deep + "}", "it is not valid JSON"},
        {"no screen member", "test", R"({"layers": []})", "it has no \"screen\" array"},
        {"screen is not an array", "test", R"({"screen": {"frame": {}}})",
         "it has no \"screen\" array"},
        {"no widgets", "test", R"({"screen": []})", "its first element is not a frame"},
        {"first widget not a frame", "test", R"({"screen": [{"label": {}}, {"frame": {}}]})",
         "its first element is not a frame"},
        {"an element's value is not an object", "test", Layout(R"({"button": 5})"),
         "element 2 (\"button\") is not an object"},
        {"a label that is not an object", "test", Layout(R"({"checkbox": {"label": "x"}})"),
         "element 2 (\"checkbox\"): \"label\" is not an object"},
        {"a radio button template that is not an object", "test",
         Layout(R"({"radiobuttonpanel": {"radiobutton": [1]}})"),
         "element 2 (\"radiobuttonpanel\"): \"radiobutton\" is not an object"},
        {"language screen without a panel", "language", Layout(""),
         "it has no radio button panel \"panel\""},
        {"install screen without a panel", "install", Layout(""),
         "it has no radio button panel \"panel\""},
        {"a panel id on another class", "install", Layout(R"({"label": {"id": "panel"}})"),
         "it has no radio button panel \"panel\""},
        {"a template without a label", "language",
         Layout(R"({"radiobuttonpanel": {"id": "panel", "radiobutton": {}}})"),
         "the template of panel \"panel\" has no \"label\" object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Errors().size();
        // Declared outside the macro because EXPECT_NO_THROW puts its statement in a scope of its
        // own.
        std::unique_ptr<Screen> screen;
        EXPECT_NO_THROW(screen = LoadScreenFromLayout(c.screen, c.text));
        EXPECT_EQ(screen, nullptr);
        const std::vector<std::string> errors = Errors();
        // Must be an ASSERT: with no message logged, errors.back() below would read from an empty
        // vector.
        ASSERT_EQ(errors.size(), before + 1);
        const std::string expected = "Failed to load the screen layout \"screen." +
                                     std::string(c.screen) + "\": " + c.reason;
        // Only the beginning is compared, so a message may go on with further detail after the
        // reason. The whole message is printed on a mismatch.
        EXPECT_EQ(errors.back().substr(0, expected.size()), expected) << errors.back();
    }
}

TEST_F(LayoutLoaderTest, ReadScreenLayoutKeepsNoWidgetsOfARefusedLayout) {
    Screen screen("screen.test");
    std::string error;
    // The label is good and the image after it is not, so the failure comes when one widget has
    // already been read. `ids` must be empty as well as `layers`, since its pointers do not own
    // the widgets.
    EXPECT_FALSE(
        ReadScreenLayout(screen, Layout(R"({"label": {"id": "a"}}, {"image": 1})"), &error));
    EXPECT_TRUE(screen.layers.empty());
    EXPECT_TRUE(screen.ids.empty());
    EXPECT_EQ(error, "element 3 (\"image\") is not an object");
}

TEST_F(LayoutLoaderTest, EveryTruncationOfAGoodLayoutIsRefusedCleanly) {
    const std::string good = Layout(std::string(kPanel) + R"(,
        {"button": {"id": "go", "bounds": [456, 350, 120, 34], "state": 2, "text": "{Go}"}},
        {"checkbox": {"id": "box", "label": {"text": "x"}, "checked": true}})");
    // The whole text has to load first; otherwise the refusals below could have some other cause
    // than the truncation.
    ASSERT_NE(LoadScreenFromLayout("install", good), nullptr);
    // The last character closes the root object, so each shorter prefix, from the empty text to
    // the one lacking just that brace, is incomplete JSON.
    for (size_t length = 0; length < good.size(); ++length) {
        SCOPED_TRACE(length);
        std::unique_ptr<Screen> screen;
        EXPECT_NO_THROW(screen = LoadScreenFromLayout("install", good.substr(0, length)));
        EXPECT_EQ(screen, nullptr);
    }
}

TEST_F(LayoutLoaderTest, ALayoutResourceThatCannotBeReadIsRefused) {
    struct Case {
        const char* name;
        std::string content;  // empty: no resource
    };
    // The byte 0xFF occurs in no UTF-8 text. The spaces after the last layout are legal JSON
    // whitespace, so that case fails on size alone: the padding already equals the limit and the
    // layout comes on top.
    const Case cases[] = {
        {"missing", ""},
        {"not UTF-8", Layout("{\"label\": {\"id\": \"error_text\", \"text\": \"\xff\"}}")},
        {"too large", Layout(R"({"label": {"id": "error_text"}})") +
                          std::string(Bootstrapper::kMaxJsonResourceSize, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ostv::testing::TempFolder bundle;
        ostv::testing::ScopedEnv mainBundle("OSTV_MAIN_BUNDLE", bundle.path().c_str());
        if (!c.content.empty()) {
            std::filesystem::create_directories(bundle / "Contents/Resources");
            // A failed write must stop the test here: the resource would then be missing, which
            // gives the same message, and the case would pass without testing its content.
            ASSERT_TRUE(ostv::testing::WriteFile(bundle / "Contents/Resources/screen.error.json",
                                                 c.content));
        }
        const size_t before = Errors().size();
        EXPECT_EQ(LoadScreen("error"), nullptr);
        const std::vector<std::string> errors = Errors();
        ASSERT_EQ(errors.size(), before + 1);
        // The three causes share one message, compared here in full.
        EXPECT_EQ(errors.back(),
                  "Failed to load the screen layout \"screen.error\": the resource "
                  "is missing, unreadable, too large or not UTF-8");
    }
}

TEST_F(LayoutLoaderTest, LoadScreenReadsTheBundlesResource) {
    ostv::testing::TempFolder bundle;
    ostv::testing::ScopedEnv mainBundle("OSTV_MAIN_BUNDLE", bundle.path().c_str());
    std::filesystem::create_directories(bundle / "Contents/Resources");
    ASSERT_TRUE(ostv::testing::WriteFile(bundle / "Contents/Resources/screen.error.json",
                                         Layout(R"({"label": {"id": "error_text"}})")));
    // The argument is the bare name; "screen." is put in front for the resource and the screen's
    // name. This layout has no panel and still loads, so the panel is not required of each screen.
    auto screen = LoadScreen("error");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->name, "screen.error");
    EXPECT_NE(screen->Find<Label>("error_text"), nullptr);
}

}  // namespace
}  // namespace ui
