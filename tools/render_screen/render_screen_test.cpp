// The six screens as the build lays them into the bundle: each renders to a PNG in every
// authored language; every text a layout names resolves in every language; each holds the
// widgets the controller relies on, with its actions on widgets of the right class; the sample
// values are written as each language writes them; and the rectangles drawn (seen by the
// recording backend) are the layout's rectangles turned into drawing coordinates, the language
// panel's grid included. The program itself takes a bundle named relative to its working folder
// and makes the output folders it is told to write into.
#include "tools/render_screen/render_screen.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/json/getters.h"
#include "agent/json/reader.h"
#include "bootstrapper/log/log_test_support.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/settings/settings_reader.h"
#include "bootstrapper/window/localized_strings.h"
#include "gui/draw/font_leaks_test_support.h"
#include "gui/draw/recording_backend.h"
#include "gui/strings/bundle_string_table.h"
#include "gui/ui/button.h"
#include "gui/ui/image.h"
#include "gui/ui/label.h"
#include "gui/ui/layout_loader.h"
#include "gui/ui/progress.h"
#include "gui/ui/selectable.h"
#include "gui/ui/selector.h"
#include "gui/ui/ui_settings.h"
#include "platform/launch/launch.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace RenderScreen {
namespace {

// The build supplies this path. The fixture puts it into the environment, and the program test
// splits it into folder and name.
const std::string kBundle = OSTV_SETUP_BUNDLE;

// Gives each test the real bundle, fresh logging and settings, and English as the starting
// language. The language, resolvers and settings are process-wide, so they are set up before each
// test and the language and settings are put back after it.
class ScreensTest : public ::testing::Test {
protected:
    // Logging is reset before the sink is added, so the sink holds entries of this test only. The
    // settings are reset before InstallResolvers loads the tables, and the languages are read once
    // those are loaded.
    void SetUp() override {
        ostv::log::testing::ResetLogging();
        capture_ = new ostv::log::testing::CaptureSink();
        ostv::log::AddSink(capture_);  // owned by the logger from here on
        Bootstrapper::Settings::ResetForTesting();
        InstallResolvers();
        languages_ = LanguagesToRender();
        SelectLanguage("enUS");
    }
    // Runs while mainBundle_ still exists, since members are destroyed after TearDown, so the
    // language is put back with the bundle variable still set.
    void TearDown() override {
        SelectLanguage("enUS");
        Bootstrapper::Settings::ResetForTesting();
        ostv::log::testing::ResetLogging();
    }

    // Loads the bare layout, without the show rules and sample values of LoadShownScreen. A
    // failure is only recorded here, because a fatal assertion needs a function returning void;
    // callers must test for null before using the result.
    std::unique_ptr<ui::Screen> Load(const std::string& name) {
        std::unique_ptr<ui::Screen> screen = ui::LoadScreen(name);
        EXPECT_NE(screen, nullptr) << name;
        return screen;
    }

    // As a member it is constructed before SetUp runs, so the variable is already set when
    // InstallResolvers looks for the bundle.
    ostv::testing::ScopedEnv mainBundle_{"OSTV_MAIN_BUNDLE", kBundle.c_str()};
    ostv::log::testing::CaptureSink* capture_ = nullptr;  // not owned
    std::vector<std::string> languages_;
};

TEST_F(ScreensTest, EveryScreenOfEveryLanguageRendersToAPng) {
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    // Without this an empty language list would skip the loops and the test would pass with
    // nothing rendered.
    ASSERT_FALSE(languages_.empty());
    for (const std::string& language : languages_) {
        SelectLanguage(language);
        for (const std::string& name : ScreenNames()) {
            SCOPED_TRACE(name + " in " + language);
            std::string error;
            std::unique_ptr<ui::Screen> screen = LoadShownScreen(name, &error);
            ASSERT_NE(screen, nullptr) << error;
            const std::string path = folder / (name + "-" + language + ".png");
            ASSERT_TRUE(RenderToPng(*screen, path, &error)) << error;
            // Reading the file back proves that it can be decoded, beyond WritePng having reported
            // success.
            auto png = ui::PlatformImage::LoadFile(name, path);
            ASSERT_NE(png, nullptr);
            // The cast drops fractions just as CanvasSide does. The comparison holds for frames
            // between 1 and the largest image side; outside that range the canvas is clamped and
            // the sizes would differ.
            EXPECT_EQ(png->width(), static_cast<int>(screen->layers.front()->width));
            EXPECT_EQ(png->height(), static_cast<int>(screen->layers.front()->height));
        }
    }
    // Checked after all renders, so a problem that was logged as an error but still gave a PNG
    // fails the test too.
    for (const ostv::log::Entry& entry : capture_->Entries())
        EXPECT_LT(entry.level, ostv::log::LEVEL_ERROR) << entry.message;
}

TEST_F(ScreensTest, TheAuthoredLanguagesRenderEachWithItsFont) {
    // The comparison includes the order. A newly authored language must be added here and to the
    // font map below.
    EXPECT_EQ(languages_, (std::vector<std::string>{"enUS", "deDE", "koKR"}));
    const std::map<std::string, std::string> fonts = {
        {"enUS", "DejaVu Sans"}, {"deDE", "DejaVu Sans"}, {"koKR", "Noto Sans CJK KR"}};
    for (const auto& [language, font] : fonts) {
        SCOPED_TRACE(language);
        SelectLanguage(language);
        // Shows that SelectLanguage refreshed the font: the family is read from the widget
        // settings, not from the string table.
        EXPECT_EQ(ui::GetCurrentFontFamily(), font);
    }
}

// ---- The layouts' texts ----

using ResourceMap = std::function<bool(const std::string& key, std::string& value)>;
using HasText = std::function<bool(const std::string& language, const std::string& id)>;

// Every string of a layout that the controller's resolver takes as a key ("{key}", anywhere in
// the layout: texts and image names alike), followed through the settings' resource map as the
// resolver follows it (at most eight steps), and the languages in which the string table has no
// text for the key it ends at: one "{key} in <language>" each. A key the map turns into a plain
// text needs no string.
void CollectUnresolved(const json::Value& value, const ResourceMap& resourceMap,
                       const HasText& hasText, const std::vector<std::string>& languages,
                       std::vector<std::string>& out) {
    // Iterating over an object yields its member values, so member names are not examined, and
    // nesting of any depth is reached by recursion.
    if (value.is_object() || value.is_array()) {
        for (const json::Value& item : value)
            CollectUnresolved(item, resourceMap, hasText, languages, out);
        return;
    }
    if (!value.is_string())
        return;
    std::string text = value.get<std::string>();
    // Each round follows one map entry. "{Chained}" becomes "{Target}", which has no entry and
    // goes to the table; "{Mapped}" becomes "plain text", which fails the brace test and ends the
    // loop with nothing reported.
    for (int depth = 0; text.size() > 2 && text.front() == '{' && text.back() == '}'; ++depth) {
        const std::string key = text.substr(1, text.size() - 2);
        std::string mapped;
        // The 8 repeats kMaxResolveDepth, which is local to render_screen.cpp; if one changes, the
        // other must follow, or this check and the resolver would stop at different keys.
        if (depth < 8 && resourceMap(key, mapped)) {
            text = mapped;
            continue;
        }
        for (const std::string& language : languages) {
            if (!hasText(language, key))
                out.push_back("{" + key + "} in " + language);
        }
        // The text still has its braces here, so without the break the same key would be reported
        // again in the next round.
        break;
    }
}

// For each key the entries come in the order of `languages`; the expected lists below rely on
// that.
std::vector<std::string> Unresolved(const std::string& layout, const ResourceMap& resourceMap,
                                    const HasText& hasText,
                                    const std::vector<std::string>& languages) {
    json::Value root;
    json::Reader::Read(root, layout);
    std::vector<std::string> out;
    CollectUnresolved(root, resourceMap, hasText, languages, out);
    return out;
}

// Tests the check itself on small made-up tables, so that an empty result for the real layouts can
// be believed. It needs no bundle and therefore no fixture.
TEST(LayoutTextCheckTest, FindsTheKeysSomeLanguageCannotShow) {
    const std::map<std::string, std::set<std::string>> table = {
        {"enUS", {"Both", "OnlyEnglish", "Target"}}, {"deDE", {"Both", "Target"}}};
    // One entry for each way a lookup can go: to a plain text, to a key in the table, to a key
    // found nowhere, and back to itself.
    const std::map<std::string, std::string> resources = {{"Mapped", "plain text"},
                                                          {"Chained", "{Target}"},
                                                          {"Broken", "{Nowhere}"},
                                                          {"Loop", "{Loop}"}};
    const HasText hasText = [&](const std::string& language, const std::string& id) {
        // at() throws for a language missing from the table, so a mistyped code cannot pass for a
        // missing text.
        return table.at(language).count(id) != 0;
    };
    const ResourceMap resourceMap = [&](const std::string& key, std::string& value) {
        const auto found = resources.find(key);
        if (found == resources.end())
            return false;
        value = found->second;
        return true;
    };
    struct Case {
        const char* name;
        const char* element;
        std::vector<std::string> unresolved;
    };
    // "{Loop}" is mapped at depths 0 to 7 and goes to the table at depth 8, which has no such
    // text, so it is reported once per language. The last case stays empty because "{}" is too
    // short, "{x" has no closing brace and 3 is not a string.
    const Case cases[] = {
        {"in every language", R"({"label": {"text": "{Both}"}})", {}},
        {"in one language only",
         R"({"label": {"text": "{OnlyEnglish}"}})",
         {"{OnlyEnglish} in deDE"}},
        {"in no language",
         R"({"button": {"text": "{Absent}"}})",
         {"{Absent} in enUS", "{Absent} in deDE"}},
        {"nested in a checkbox's label",
         R"({"checkbox": {"label": {"text": "{OnlyEnglish}"}}})",
         {"{OnlyEnglish} in deDE"}},
        {"an image name in braces",
         R"({"image": {"asset": "{Absent}"}})",
         {"{Absent} in enUS", "{Absent} in deDE"}},
        {"mapped to a plain text", R"({"label": {"text": "{Mapped}"}})", {}},
        {"mapped to a key every language has", R"({"label": {"text": "{Chained}"}})", {}},
        {"mapped to a key no language has",
         R"({"label": {"text": "{Broken}"}})",
         {"{Nowhere} in enUS", "{Nowhere} in deDE"}},
        {"mapped to itself: the table is asked in the end",
         R"({"label": {"text": "{Loop}"}})",
         {"{Loop} in enUS", "{Loop} in deDE"}},
        {"not a key", R"({"label": {"text": "{}", "id": "{x", "size": 3}})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string layout = std::string(R"({"screen": [)") + c.element + "]}";
        EXPECT_EQ(Unresolved(layout, resourceMap, hasText, {"enUS", "deDE"}), c.unresolved);
    }
}

TEST_F(ScreensTest, EveryLayoutTextResolvesInEveryLanguage) {
    Bootstrapper::LocalizedStringTable& table = Bootstrapper::BundleStringTable();
    ASSERT_TRUE(table.IsLoaded()) << table.GetLoadError();
    // Both an empty answer and the key handed back in braces count as missing. Each call changes
    // the table's current language, which TearDown sets back to English.
    const HasText hasText = [&](const std::string& language, const std::string& id) {
        table.SetCurrentLanguage(language);
        const std::string text = table.GetString(id);
        return !text.empty() && text != "{" + id + "}";
    };
    // Uses the same settings lookup as the resolver, so a key that the settings map elsewhere is
    // judged by the key or text it leads to.
    const ResourceMap resourceMap = [](const std::string& key, std::string& value) {
        return Bootstrapper::SettingsReader::Instance()->GetResourceName(key, value);
    };
    size_t layouts = 0;
    // Reads the layouts from the source tree, so every layout file is covered, whether or not
    // ScreenNames lists it.
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(OSTV_SOURCE_DIR) + "/resources/layouts")) {
        if (entry.path().extension() != ".json")
            continue;
        ++layouts;
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(Unresolved(ostv::testing::ReadFile(entry.path().string()), resourceMap, hasText,
                             languages_),
                  std::vector<std::string>{});
    }
    // Catches a folder without layouts, where the loop would check nothing, and a layout added
    // without its name in ScreenNames, or the reverse.
    EXPECT_EQ(layouts, ScreenNames().size());
}

// The cast also accepts classes derived from T, so a row asks for at least this class, not for
// exactly it.
template <typename T>
bool Is(ui::Layer* layer) {
    return dynamic_cast<T*>(layer) != nullptr;
}

TEST_F(ScreensTest, ScreensHoldTheWidgetsTheControllerRelies) {
    using Check = std::function<bool(ui::Layer*)>;
    struct Required {
        const char* screen;
        const char* id;
        Check isRightClass;
    };
    // `any` serves the rows where only the id matters. The border of the uninstall notes, for
    // example, is only shown or hidden, which works on a plain ui::Layer.
    const Check label = Is<ui::Label>, status = Is<ui::Status>, link = Is<ui::Link>,
                button = Is<ui::Button>, progress = Is<ui::Progress>, image = Is<ui::Image>,
                checkbox = Is<ui::Checkbox>, panel = Is<ui::RadioButtonPanel>,
                any = [](ui::Layer*) { return true; };
    // FillSampleContent and SetVisible silently skip a widget they cannot find, so a renamed id
    // would just leave its sample value out of the picture. This table turns such a rename into a
    // failure.
    const Required required[] = {
        {"language", "panel", panel},
        {"bootstrap", "bootstrap_text", label},
        {"bootstrap", "bootstrap_progress", progress},
        {"splash", "install_logo", image},
        {"splash", "install_header", label},
        {"splash", "uninstall_instructions_header", any},
        {"splash", "uninstall_instructions_border", any},
        {"splash", "uninstall_instructions_description", label},
        {"splash", "ostv_install_location", status},
        {"splash", "ostv_install_space", status},
        {"splash", "install_form_error", label},
        {"splash", "ostv_change_install_location", any},
        {"splash", "install_horizontal_line", any},
        {"splash", "Options_Location_Header", label},
        {"splash", "ostv_shortcut_checkbox", checkbox},
        {"splash", "eula_shortcut_checkbox", checkbox},
        {"splash", "install_button", button},
        {"install", "install_header", label},
        {"install", "panel", panel},
        {"install", "install_progress", progress},
        {"install", "install_progress_text", label},
        {"install", "install_zone_text", label},
        {"install", "cancel_button", button},
        {"install", "launch_button", button},
        {"install", "repair_button", button},
        {"error", "error_link", link},
        {"error", "error_text", label},
    };
    // Each screen is loaded once and shared by its rows. A row naming an unknown screen makes
    // operator[] add a null entry, which the first assertion in the loop catches.
    std::map<std::string, std::unique_ptr<ui::Screen>> screens;
    for (const std::string& name : ScreenNames())
        screens[name] = Load(name);
    for (const Required& r : required) {
        SCOPED_TRACE(std::string(r.screen) + " " + r.id);
        ASSERT_NE(screens[r.screen], nullptr);
        ui::Layer* widget = screens[r.screen]->Find<ui::Layer>(r.id);
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(r.isRightClass(widget));
    }
    // The interstitial screen leads on through a "continue_install" button.
    bool continues = false;
    // The button is looked for by its action, not by an id. The running `continues ||` keeps an
    // earlier match when later layers do not match.
    for (const auto& layer : screens["interstitial"]->layers)
        continues =
            continues || (layer->action == "continue_install" && Is<ui::Button>(layer.get()));
    EXPECT_TRUE(continues);
}

TEST_F(ScreensTest, ActionsSitOnWidgetsOfTheirClass) {
    using Check = std::function<bool(ui::Layer*)>;
    // An action used in a layout must have an entry here. The reverse is not tested: an entry that
    // no layout uses goes unnoticed.
    const std::map<std::string, Check> classes = {
        {"drag", Is<ui::Frame>},
        {"exit", Is<ui::Button>},
        {"minimize", Is<ui::Button>},
        {"change_language", Is<ui::Selector>},
        {"selected_language", Is<ui::Button>},
        {"install", Is<ui::Button>},
        {"launch", Is<ui::Button>},
        {"repair", Is<ui::Button>},
        {"eula_selected_changed", Is<ui::Selectable>},
        {"change_ostv", Is<ui::Link>},
        {"click_error_link", Is<ui::Link>},
        {"click_eula_link", Is<ui::Link>},
        {"continue_install", Is<ui::Button>},
        {"link_learn_more", Is<ui::Link>},
    };
    for (const std::string& name : ScreenNames()) {
        std::unique_ptr<ui::Screen> screen = Load(name);
        ASSERT_NE(screen, nullptr);
        for (const auto& layer : screen->layers) {
            if (layer->action.empty())
                continue;
            SCOPED_TRACE(name + ": " + layer->id + " " + layer->action);
            const auto found = classes.find(layer->action);
            // Has to be fatal, because the next line dereferences `found`.
            ASSERT_NE(found, classes.end()) << "an action no behaviour is bound to";
            EXPECT_TRUE(found->second(layer.get()));
        }
    }
}

// ---- Geometry ----

struct Drawn {
    // Holds the shown text instead when the entry stands for a text draw.
    std::string image;
    ui::Rect rect;
    // The multiset treats two entries as equal when neither sorts before the other. Coordinates
    // are compared exactly, without tolerance, so expected values must come out of the float
    // arithmetic to the last bit.
    bool operator<(const Drawn& other) const {
        return std::tie(image, rect.x, rect.y, rect.width, rect.height) <
               std::tie(other.image, other.rect.x, other.rect.y, other.rect.width,
                        other.rect.height);
    }
};

// Reads an array in the order x, y, width, height. Absent or short arrays are filled up with
// zeros, so the four reads below stay within the vector.
ui::Rect Numbers(const json::Object& keys, const char* name) {
    std::vector<double> n;
    json::GetJsonNumberArray(keys, name, n);
    n.resize(4, 0);
    return ui::Rect{static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2]),
                    static_cast<float>(n[3])};
}

// A top-down rectangle of the layout in the drawing coordinates of a screen `height` high.
ui::Rect Flip(const ui::Rect& r, float height) {
    // For a screen 400 high, a rectangle at y 10 and 30 high gets y = 400 - 10 - 30 = 360: its
    // bottom edge, measured from the screen's bottom. Width and height do not change.
    return ui::Rect{r.x, height - r.y - r.height, r.width, r.height};
}

std::string Text(const json::Object& keys, const char* name) {
    std::string text;
    json::GetJsonString(keys, name, text);
    return text;
}

// What the layout file says each visible widget draws: images at their flipped rectangles, and
// texts of labels that are not centred vertically (resolved in the current language) at their
// flipped bounds.
void ExpectedFromLayout(const std::string& name, const std::vector<std::string>& languages,
                        std::multiset<Drawn>& images, std::multiset<Drawn>& texts) {
    json::Object root;
    json::Reader::Read(
        root, ostv::testing::ReadFile(std::string(OSTV_SOURCE_DIR) + "/resources/layouts/screen." +
                                      name + ".json"));
    // Each element is an object with one member: its name is the widget type and its value holds
    // the widget's keys.
    const json::Array& elements = root["screen"];
    // The first element is the frame, and its height is the screen height that every Flip below
    // needs. RenderToPng likewise takes its canvas size from the first layer.
    const float height = Numbers(elements[0].begin().value(), "bounds").height;
    for (const json::Value& element : elements) {
        const std::string type = element.begin().key();
        const json::Object& keys = element.begin().value();
        // A widget without the key counts as visible. The layout's own value decides, since the
        // test draws the screen without the show rules.
        bool visible = true;
        json::GetJsonBool(keys, "visible", visible);
        if (!visible)
            continue;
        const ui::Rect bounds = Flip(Numbers(keys, "bounds"), height);
        if (type == "frame" || type == "image")
            images.insert(Drawn{Text(keys, "asset"), bounds});
        if (type == "button") {
            // A button that gives no state is expected with its disabled image; only state 2
            // selects "image_up".
            int state = 1;
            json::GetJsonInt(keys, "state", state);
            images.insert(Drawn{Text(keys, state == 2 ? "image_up" : "image_disabled"), bounds});
        }
        // Only the empty bar is expected, because no progress is set on a screen that was merely
        // loaded.
        if (type == "progress")
            images.insert(Drawn{Text(keys, "image_progress_empty"), bounds});
        if (type == "checkbox") {
            const ui::Rect top = Numbers(keys, "bounds");
            // The box is given relative to the checkbox, so the two corners are added while both
            // are still top-down: a checkbox at y 300 with a box at y 4 puts it at 304. Flipping
            // before adding would move it the wrong way.
            ui::Rect box = Numbers(keys, "image_bounds");
            box.x += top.x;
            box.y += top.y;
            images.insert(Drawn{Text(keys, "image_bg"), Flip(box, height)});
            // The tick is a second image over the same rectangle, so a checked box adds two
            // entries.
            bool checked = false;
            json::GetJsonBool(keys, "checked", checked);
            if (checked)
                images.insert(Drawn{Text(keys, "image_selected"), Flip(box, height)});
        }
        if (type == "label" && !Text(keys, "text").empty()) {
            // The third flag is the one for vertical centring. Labels with it set are left out,
            // since their text is not drawn at the plain bounds; a missing or shorter list counts
            // as not set.
            std::vector<bool> flags;
            if (const json::Value* layout = json::FindJsonMember(keys, "layout")) {
                for (const json::Value& flag : *layout)
                    flags.push_back(flag.get<bool>());
            }
            if (flags.size() < 3 || !flags[2]) {
                std::string shown;
                // Goes through the resolver that InstallResolvers set, so the expected text is in
                // the language current at this moment.
                ui::ResolveText(Text(keys, "text"), shown);
                texts.insert(Drawn{shown, bounds});
            }
        }
        // The install screen has a panel as well, but only the language panel gets one button per
        // language, so only its grid is worked out.
        if (type == "radiobuttonpanel" && name == "language") {
            // One button a language, in a grid of as many columns as fit, from the panel's
            // top-left corner.
            const ui::Rect panel = Numbers(keys, "bounds");
            std::vector<double> padding;
            json::GetJsonNumberArray(keys, "padding", padding);
            const json::Object& button = *json::FindJsonMember(keys, "radiobutton");
            const ui::Rect size = Numbers(button, "bounds");
            const ui::Rect box = Numbers(button, "image_bounds");
            // A row of n buttons needs n widths and n - 1 gaps, so one gap is added to the panel
            // width before dividing. A panel 320 wide with buttons of 100 and gaps of 10 gives 330
            // / 110 = 3 columns.
            const auto columns =
                static_cast<size_t>((panel.width + padding[0]) / (size.width + padding[0]));
            // Buttons fill row by row. With 3 columns, i = 4 has remainder 1 and quotient 1, so it
            // sits in the second column of the second row.
            for (size_t i = 0; i < languages.size(); ++i) {
                const float x =
                    panel.x + static_cast<float>(i % columns) * (size.width + padding[0]);
                const float y =
                    panel.y + static_cast<float>(i / columns) * (size.height + padding[1]);
                // The image's offset within the button is added to the button's corner, and the
                // sum is flipped as one rectangle.
                images.insert(
                    Drawn{Text(button, "image_bg"),
                          Flip(ui::Rect{x + box.x, y + box.y, box.width, box.height}, height)});
            }
        }
    }
}

// Uses Load, not LoadShownScreen, because the show rules change visibility and the sample values
// change texts, and neither can be read from the layout file.
TEST_F(ScreensTest, DrawnRectanglesAreTheLayoutsTurnedBottomUp) {
    for (const std::string& name : ScreenNames()) {
        SCOPED_TRACE(name);
        std::unique_ptr<ui::Screen> screen = Load(name);
        ASSERT_NE(screen, nullptr);
        // Resolves the labels' texts, which the expected texts are compared with.
        screen->UpdateText();
        // Notes each draw call with its rectangle instead of painting, so positions can be
        // compared as numbers.
        ui::RecordingBackend backend;
        {
            ui::ScopedDrawBackend current(backend);
            screen->Draw(nullptr);
        }
        std::multiset<Drawn> images, texts;
        for (const ui::DrawCall& call : backend.calls()) {
            if (call.kind == ui::DrawCall::Kind::kImage)
                images.insert(Drawn{call.image, call.rect});
            else
                texts.insert(Drawn{call.text, call.rect});
        }
        std::multiset<Drawn> expectedImages, expectedTexts;
        ExpectedFromLayout(name, languages_, expectedImages, expectedTexts);
        // Guards against a layout read as empty, for which the loops below would have nothing to
        // compare.
        ASSERT_FALSE(expectedImages.empty());
        // Counts are compared, so an image listed twice at one place must be drawn twice. Draws
        // that the layout reading does not predict are ignored.
        for (const Drawn& expected : expectedImages) {
            EXPECT_EQ(images.count(expected), expectedImages.count(expected))
                << expected.image << " at " << expected.rect.x << ", " << expected.rect.y << ", "
                << expected.rect.width << " x " << expected.rect.height;
        }
        for (const Drawn& expected : expectedTexts) {
            // `image` carries the label's text here, as it does in every entry of the text sets.
            EXPECT_EQ(texts.count(expected), 1u)
                << expected.image << " at " << expected.rect.x << ", " << expected.rect.y;
        }
    }
}

// The settings do not name a tool and the splash layout has a logo, so ApplyShowRules must show
// the logo and hide the header.
TEST_F(ScreensTest, ShownScreensHideTheWindowButtonsAndPickTheLogo) {
    std::string error;
    std::unique_ptr<ui::Screen> splash = LoadShownScreen("splash", &error);
    ASSERT_NE(splash, nullptr) << error;
    EXPECT_FALSE(splash->Find<ui::Layer>("win_close_button")->visible);
    EXPECT_FALSE(splash->Find<ui::Layer>("win_minimize_button")->visible);
    EXPECT_TRUE(splash->Find<ui::Layer>("install_logo")->visible);
    EXPECT_FALSE(splash->Find<ui::Layer>("install_header")->visible);
    // In English there are no uninstall notes; in Korean there are, with their text.
    EXPECT_FALSE(splash->Find<ui::Layer>("uninstall_instructions_description")->visible);
    std::unique_ptr<ui::Screen> language = LoadShownScreen("language", &error);
    ASSERT_NE(language, nullptr) << error;
    EXPECT_TRUE(language->Find<ui::Selectable>("enUS")->selected);

    // The show rules run only while a screen is loaded, so both screens are loaded again after the
    // language changes.
    SelectLanguage("koKR");
    splash = LoadShownScreen("splash", &error);
    ASSERT_NE(splash, nullptr) << error;
    auto* notes = splash->Find<ui::Label>("uninstall_instructions_description");
    EXPECT_TRUE(notes->visible);
    // The notes' text is set before UpdateText runs; this shows that it is still there afterwards.
    EXPECT_EQ(notes->displayText, Bootstrapper::GetLocalizedString("Uninstall_Description_OSX"));
    language = LoadShownScreen("language", &error);
    ASSERT_NE(language, nullptr) << error;
    EXPECT_TRUE(language->Find<ui::Selectable>("koKR")->selected);
    // Checks that the choice moved: selecting the Korean button alone would not prove that the
    // English one is off.
    EXPECT_FALSE(language->Find<ui::Selectable>("enUS")->selected);
}

TEST_F(ScreensTest, SampleValuesAreWrittenAsEachLanguageWritesThem) {
    struct Case {
        const char* language;
        const char* screen;
        const char* id;
        const char* text;
    };
    // The expected texts are spelled out, not computed, so a change in number format shows up: a
    // decimal comma in German, and a space before its percent sign. The error code ends in 0D,
    // which is the sample error 13 in hexadecimal.
    const Case cases[] = {
        {"enUS", "splash", "ostv_install_space", "Space needed: 1.54 GB   Space free: 48.2 GB"},
        {"deDE", "splash", "ostv_install_space", "Benötigt: 1,54 GB   Frei: 48,2 GB"},
        {"koKR", "splash", "ostv_install_space",
         "필요한 공간: 1.54 GB   사용 가능한 공간: 48.2 GB"},
        {"enUS", "splash", "ostv_install_location", "/Applications"},
        {"enUS", "install", "install_progress_text", "Installing: 42%"},
        {"deDE", "install", "install_progress_text", "Installation: 42 %"},
        {"deDE", "install", "install_zone_text", "Ostravel wird installiert"},
        {"enUS", "bootstrap", "bootstrap_text", "Updating the update service..."},
        {"deDE", "error", "error_link", "Fehlercode: QXROSVBTS0000000D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.screen + " " + c.id);
        // Must come before loading, since the texts are fixed while LoadShownScreen runs.
        SelectLanguage(c.language);
        std::string error;
        std::unique_ptr<ui::Screen> screen = LoadShownScreen(c.screen, &error);
        ASSERT_NE(screen, nullptr) << error;
        auto* label = screen->Find<ui::Label>(c.id);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->displayText, c.text);
    }
    // The loop leaves the last case's language current, so English is selected again. Only the
    // quoted file name is searched for, which shows that it was put into the message while leaving
    // the rest of the wording free.
    SelectLanguage("enUS");
    std::string error;
    std::unique_ptr<ui::Screen> screen = LoadShownScreen("error", &error);
    ASSERT_NE(screen, nullptr) << error;
    EXPECT_NE(screen->Find<ui::Label>("error_text")
                  ->displayText.find("\"/Applications/Ostravel/Data/data.014\""),
              std::string::npos);
}

// Runs render-screen in `folder` with `arguments`; its exit code, -1 when it did not end by
// itself within a minute.
int RunRenderScreen(const std::string& folder, const std::vector<std::string>& arguments) {
    Platform::Launch::SpawnRequest request;
    request.executable = RENDER_SCREEN_EXECUTABLE;
    request.arguments = arguments;
    // Holds a pointer into `folder`, which outlives the request because the caller keeps the
    // string for the whole call.
    request.workingDirectory = folder.c_str();
    pid_t pid = 0;
    // A program that could not be started gives -1 too, which differs from both exit codes the
    // tests expect.
    if (!Platform::Launch::Spawn(request, &pid, nullptr, nullptr))
        return -1;
    Platform::Launch::ProcessWatch watch(pid, true);
    if (watch.Wait(60000) != Platform::Launch::WaitOutcome::kEnded) {
        ::kill(pid, SIGKILL);
        // Waits up to ten seconds for the killed process to end, so that it does not go on writing
        // into a folder the test is about to remove.
        watch.Wait(10000);
        return -1;
    }
    // Without an exit status the result is -1, so a run that ended in another way is not taken for
    // success or for the expected failure.
    return watch.hasStatus() ? watch.exitStatus() : -1;
}

// Runs the built program in a process of its own, so option parsing, path handling and exit codes
// are tested together, and the environment variable it sets does not reach the other tests.
TEST(RenderScreenProgramTest, TakesARelativeBundleAndMakesItsOutputFolders) {
    ostv::testing::TempFolder temp;
    ASSERT_TRUE(temp.ok());
    // The bundle named from its own folder, as a user in the build folder names it.
    const std::filesystem::path bundle(kBundle);
    const std::string bundleFolder = bundle.parent_path().string();
    const std::string bundleName = bundle.filename().string();
    // `written` names the files to look for, not all that appear: with three languages and six
    // screens --all writes 18 files, of which two are checked. The second case names the bundle
    // relative to the temporary folder and its output relative to the same folder.
    const struct {
        const char* name;
        std::string folder;  // working folder
        std::vector<std::string> arguments;
        std::vector<std::string> written;
    } cases[] = {
        {"one screen into a folder that is not there yet",
         bundleFolder,
         {"--bundle", bundleName, "--screen", "error", "--output",
          temp.path() + "/one/two/error.png"},
         {temp.path() + "/one/two/error.png"}},
        {"a bundle up and across from the working folder, a relative output",
         temp.path(),
         {"--bundle", std::filesystem::relative(bundle, temp.path()).string(), "--screen",
          "bootstrap", "--output", "shots/bootstrap.png"},
         {temp.path() + "/shots/bootstrap.png"}},
        {"every screen into a folder that is not there yet",
         bundleFolder,
         {"--bundle", bundleName, "--all", "--output-dir", temp.path() + "/all/screens"},
         {temp.path() + "/all/screens/language-enUS.png",
          temp.path() + "/all/screens/error-deDE.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunRenderScreen(c.folder, c.arguments), 0);
        for (const std::string& file : c.written) {
            EXPECT_TRUE(ostv::testing::Exists(file)) << file;
            // The first eight bytes are the PNG signature. A shorter file gives a shorter string
            // and fails the comparison instead of reading past the end.
            EXPECT_EQ(ostv::testing::ReadFile(file).substr(0, 8), "\x89PNG\r\n\x1a\n") << file;
        }
    }

    // A folder that cannot be made (a file stands in its way) fails with exit code 1.
    ASSERT_TRUE(ostv::testing::WriteFile(temp.path() + "/blocked", "a file"));
    // The folder "blocked/x" would have to lie inside a plain file, so MakeFolder fails before
    // anything is rendered. Comparing with exactly 1 tells this from the -1 of a program that did
    // not start or did not end.
    EXPECT_EQ(RunRenderScreen(bundleFolder, {"--bundle", bundleName, "--screen", "error",
                                             "--output", temp.path() + "/blocked/x/error.png"}),
              1);
}

}  // namespace
}  // namespace RenderScreen
