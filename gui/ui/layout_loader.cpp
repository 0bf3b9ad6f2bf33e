/*
 * Turns a JSON layout text into a Screen whose widgets lie in drawing coordinates. A table of
 * per-type readers builds the widgets, a second pass ties them to their selectors, and two screens
 * then get radio buttons made from a panel's template. The flip comes last, because the button
 * grid is computed top-down and the new buttons must be flipped with the other widgets. A layout
 * problem travels as a LayoutError and ends at an entry point as a false or null result.
 */
#include "gui/ui/layout_loader.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "agent/json/getters.h"
#include "agent/json/reader.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/window/localized_strings.h"
#include "gui/draw/image_cache.h"
#include "gui/resources/bundle_resources.h"
#include "gui/ui/button.h"
#include "gui/ui/image.h"
#include "gui/ui/label.h"
#include "gui/ui/progress.h"
#include "gui/ui/selectable.h"
#include "gui/ui/ui_settings.h"

namespace ui {
namespace {

// Why a layout cannot be made into a screen; caught at the loader's entry points.
class LayoutError : public std::runtime_error {
public:
    explicit LayoutError(const std::string& reason) : std::runtime_error(reason) {}
};

// ---- Value kinds ----

float NarrowToFloat(double value) {
    // Converting a double beyond float's range is undefined, so such values become infinities by
    // hand: 1e39 gives +infinity. NaN fails both comparisons and stays NaN through the cast.
    constexpr double kMax = std::numeric_limits<float>::max();
    if (value > kMax)
        return std::numeric_limits<float>::infinity();
    if (value < -kMax)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

void ReadFloat(const json::Object& keys, std::string_view name, float& value) {
    // A separate double is needed because the field is a float; the field is written only when a
    // number was read.
    double number = 0;
    if (json::GetJsonNumber(keys, name, number))
        value = NarrowToFloat(number);
}

// Rectangles, quads and pairs: the array's numbers, in order, into the first `count` places;
// places without a number keep their values.
void ReadFloats(const json::Object& keys, std::string_view name, float* const* places,
                size_t count) {
    std::vector<float> numbers;
    if (!json::ReadJsonFloatArray(keys, name, numbers))
        return;
    // Stops at the shorter of the two lists: with four places, two numbers set the first two, and
    // a fifth number is ignored.
    for (size_t i = 0; i < count && i < numbers.size(); ++i)
        *places[i] = numbers[i];
}

void ReadRect(const json::Object& keys, std::string_view name, Rect& rect) {
    float* const places[] = {&rect.x, &rect.y, &rect.width, &rect.height};
    ReadFloats(keys, name, places, 4);
}

void ReadColour(const json::Object& keys, std::string_view name, Colour& colour) {
    float* const places[] = {&colour.red, &colour.green, &colour.blue, &colour.alpha};
    ReadFloats(keys, name, places, 4);
}

void ReadFlags(const json::Object& keys, std::string_view name, LayoutFlags& flags) {
    const json::Value* member = json::FindJsonMember(keys, name);
    if (member == nullptr || !member->is_array())
        return;
    // Any array replaces the earlier flags, even an empty one. Entries that are not booleans are
    // dropped and later ones move up, so [true, 1, false] gives two flags.
    flags.clear();
    for (const json::Value& entry : *member) {
        if (entry.is_boolean())
            flags.push_back(entry.get<bool>());
    }
}

void ReadImage(const json::Object& keys, std::string_view name, const PlatformImage*& image) {
    std::string asset;
    if (json::GetJsonString(keys, name, asset))
        image = ImageCache(ResolveAsset(asset));
}

// An object member where the layout needs an object: null when absent, refused when of another
// kind.
const json::Object* ObjectMember(const json::Object& keys, std::string_view name) {
    const json::Value* member = json::FindJsonMember(keys, name);
    if (member == nullptr)
        return nullptr;
    // Stricter than the scalar readers: a wrong kind here refuses the whole layout. ReadElements
    // catches the error to add which element it came from.
    if (!member->is_object())
        throw LayoutError("\"" + std::string(name) + "\" is not an object");
    return member;
}

// ---- Key groups ----

void ReadCommonKeys(const json::Object& keys, Layer& layer) {
    float* const bounds[] = {&layer.x, &layer.y, &layer.width, &layer.height};
    ReadFloats(keys, "bounds", bounds, 4);
    json::GetJsonString(keys, "id", layer.id);
    json::GetJsonString(keys, "action", layer.action);
    json::GetJsonBool(keys, "visible", layer.visible);
}

void ReadTextKeys(const json::Object& keys, Label& label) {
    json::GetJsonString(keys, "text", label.text);
    ReadColour(keys, "color", label.colour);
    json::GetJsonString(keys, "face", label.face);
    ReadFloat(keys, "size", label.size);
    ReadFlags(keys, "layout", label.layout);
}

// Serves both the "label" element and the label inside a selectable, so both accept the same keys,
// bounds and id included.
std::unique_ptr<Label> ReadNestedLabel(const json::Object& keys) {
    auto label = std::make_unique<Label>();
    ReadCommonKeys(keys, *label);
    ReadTextKeys(keys, *label);
    return label;
}

// The selectable keys but for the final SetSelected, whose argument is returned: list items
// take their colours in between.
bool ReadSelectableKeys(const json::Object& keys, Selectable& selectable) {
    if (const json::Object* label = ObjectMember(keys, "label"))
        selectable.label = ReadNestedLabel(*label);
    ReadRect(keys, "image_bounds", selectable.imageBounds);
    // Runs once the label and the image bounds are in place. FillInstallPanel calls it again after
    // it moves a button.
    selectable.LayoutContent();
    ReadImage(keys, "image_bg", selectable.imageBackground);
    ReadImage(keys, "image_selected", selectable.imageSelected);
    bool selected = false;
    json::GetJsonBool(keys, "selected", selected);
    json::GetJsonString(keys, "selector", selectable.selectorId);
    json::GetJsonString(keys, "value", selectable.value);
    return selected;
}

// Shared by the "radiobutton" element and the buttons FillInstallPanel makes from a template.
void ReadRadioButton(const json::Object& keys, RadioButton& button) {
    ReadCommonKeys(keys, button);
    // The argument is evaluated first, so the label, images and value are all read before the
    // selection is applied.
    button.SetSelected(ReadSelectableKeys(keys, button));
}

// ---- Elements ----

std::unique_ptr<Layer> ReadFrame(const json::Object& keys) {
    auto frame = std::make_unique<Frame>();
    ReadCommonKeys(keys, *frame);
    ReadImage(keys, "asset", frame->image);
    ReadRect(keys, "box", frame->box);
    return frame;
}

std::unique_ptr<Layer> ReadButton(const json::Object& keys) {
    auto button = std::make_unique<Button>();
    ReadCommonKeys(keys, *button);
    ReadImage(keys, "image_disabled", button->imageDisabled);
    ReadImage(keys, "image_up", button->imageUp);
    ReadImage(keys, "image_down", button->imageDown);
    ReadImage(keys, "image_hover", button->imageHover);
    json::GetJsonInt(keys, "state", button->state);
    json::GetJsonString(keys, "text", button->text);
    json::GetJsonString(keys, "face", button->face);
    ReadFloat(keys, "size", button->size);
    ReadColour(keys, "text_color_disabled", button->textColourDisabled);
    ReadColour(keys, "text_color_up", button->textColourUp);
    ReadColour(keys, "text_color_down", button->textColourDown);
    ReadColour(keys, "text_color_hover", button->textColourHover);
    return button;
}

std::unique_ptr<Layer> ReadCheckbox(const json::Object& keys) {
    auto checkbox = std::make_unique<Checkbox>();
    ReadCommonKeys(keys, *checkbox);
    checkbox->SetSelected(ReadSelectableKeys(keys, *checkbox));
    bool checked = false;
    json::GetJsonBool(keys, "checked", checked);
    // This second call has the last word: "checked", taken as false when absent, overrides
    // "selected".
    checkbox->SetSelected(checked);
    return checkbox;
}

std::unique_ptr<Layer> ReadImageElement(const json::Object& keys) {
    auto image = std::make_unique<Image>();
    ReadCommonKeys(keys, *image);
    ReadImage(keys, "asset", image->image);
    return image;
}

std::unique_ptr<Layer> ReadLabel(const json::Object& keys) {
    return ReadNestedLabel(keys);
}

std::unique_ptr<Layer> ReadStatus(const json::Object& keys) {
    auto status = std::make_unique<Status>();
    ReadCommonKeys(keys, *status);
    ReadTextKeys(keys, *status);
    ReadColour(keys, "alt_color", status->alternateColour);
    ReadImage(keys, "image", status->icon);
    ReadRect(keys, "image_box", status->iconBox);
    return status;
}

std::unique_ptr<Layer> ReadLink(const json::Object& keys) {
    auto link = std::make_unique<Link>();
    ReadCommonKeys(keys, *link);
    ReadTextKeys(keys, *link);
    ReadColour(keys, "hilight_color", link->hilightColour);
    ReadColour(keys, "down_color", link->downColour);
    ReadColour(keys, "visited_color", link->visitedColour);
    json::GetJsonInt(keys, "state", link->state);
    json::GetJsonBool(keys, "visited", link->visited);
    ReadImage(keys, "image", link->icon);
    ReadRect(keys, "image_box", link->iconBox);
    json::GetJsonString(keys, "url", link->url);
    return link;
}

std::unique_ptr<Layer> ReadProgress(const json::Object& keys) {
    auto progress = std::make_unique<Progress>();
    ReadCommonKeys(keys, *progress);
    ReadImage(keys, "image_progress_empty", progress->imageEmpty);
    ReadImage(keys, "image_progress_full", progress->imageFull);
    ReadImage(keys, "image_progress_lead", progress->imageLead);
    json::GetJsonNumber(keys, "percent", progress->fraction);
    ReadRect(keys, "lead_box", progress->leadBox);
    ReadRect(keys, "bar_range", progress->barRange);
    return progress;
}

std::unique_ptr<Layer> ReadPlainLayer(const json::Object& keys) {
    auto layer = std::make_unique<Layer>();
    ReadCommonKeys(keys, *layer);
    return layer;
}

std::unique_ptr<Layer> ReadListItem(const json::Object& keys) {
    auto item = std::make_unique<ListItem>();
    ReadCommonKeys(keys, *item);
    const bool selected = ReadSelectableKeys(keys, *item);
    // The label's own colour becomes the item's normal colour. Both colours must be set before
    // SetSelected below, which is why ReadSelectableKeys hands the selection back instead of
    // applying it.
    if (item->label)
        item->colour = item->label->colour;
    ReadColour(keys, "selected_color", item->selectedColour);
    item->SetSelected(selected);
    return item;
}

std::unique_ptr<Layer> ReadRadioButtonElement(const json::Object& keys) {
    auto button = std::make_unique<RadioButton>();
    ReadRadioButton(keys, *button);
    return button;
}

std::unique_ptr<Layer> ReadRadioButtonPanel(const json::Object& keys) {
    auto panel = std::make_unique<RadioButtonPanel>();
    ReadCommonKeys(keys, *panel);
    float* const padding[] = {&panel->padding.x, &panel->padding.y};
    ReadFloats(keys, "padding", padding, 2);
    // The panel keeps the template by value, because the JSON tree it comes from is local to
    // ReadScreenLayout and is gone by the time FillInstallPanel reads the template.
    if (const json::Object* buttonTemplate = ObjectMember(keys, "radiobutton"))
        panel->buttonTemplate = *buttonTemplate;
    return panel;
}

std::unique_ptr<Layer> ReadSelector(const json::Object& keys) {
    auto selector = std::make_unique<Selector>();
    ReadCommonKeys(keys, *selector);
    json::GetJsonBool(keys, "multiselect", selector->multiselect);
    return selector;
}

using ElementReader = std::unique_ptr<Layer> (*)(const json::Object&);

// Ties a layout type name to the function that builds its widget. A new widget type needs an entry
// in the table below, or ReadElements skips its elements.
struct ElementType {
    const char* name;
    ElementReader read;
};

// In the order the type names are compared.
constexpr ElementType kElementTypes[] = {
    {"frame", &ReadFrame},
    {"button", &ReadButton},
    {"checkbox", &ReadCheckbox},
    {"image", &ReadImageElement},
    {"label", &ReadLabel},
    {"status", &ReadStatus},
    {"link", &ReadLink},
    {"progress", &ReadProgress},
    {"layer", &ReadPlainLayer},
    {"listitem", &ReadListItem},
    {"radiobutton", &ReadRadioButtonElement},
    {"radiobuttonpanel", &ReadRadioButtonPanel},
    {"selector", &ReadSelector},
};

// The match is exact and case-sensitive; null tells the caller to skip the element.
ElementReader FindElementReader(const std::string& type) {
    for (const ElementType& element : kElementTypes) {
        if (type == element.name)
            return element.read;
    }
    return nullptr;
}

// ---- The screen ----

void ReadElements(Screen& screen, const json::Array& elements) {
    // Selector references are resolved after the loop, so a checkbox may name a selector that
    // stands later in the array. The raw pointers stay valid because moving a unique_ptr into the
    // screen does not move the widget itself.
    std::map<std::string, Selector*> selectors;
    std::vector<Selectable*> pending;
    size_t index = 0;
    for (const json::Value& element : elements) {
        // Counted from 1 and before any skip, so the number in an error message is the element's
        // position in the array.
        ++index;
        if (!element.is_object() || element.empty())
            continue;
        // Only the first member is used; further members of the same element are ignored.
        const auto first = element.begin();
        const std::string type = first.key();
        const ElementReader read = FindElementReader(type);
        // Comes before the check of the value, so {"unknown": 5} is skipped while {"label": 5}
        // refuses the layout.
        if (read == nullptr)
            continue;
        if (!first.value().is_object()) {
            throw LayoutError("element " + std::to_string(index) + " (\"" + type +
                              "\") is not an object");
        }
        std::unique_ptr<Layer> layer;
        try {
            layer = read(first.value());
        } catch (const LayoutError& error) {
            // Adds the place to the reason, giving for example: element 3 ("checkbox"): "label" is
            // not an object.
            throw LayoutError("element " + std::to_string(index) + " (\"" + type +
                              "\"): " + error.what());
        }
        // When two selectors share an id, the later one replaces the earlier in the map. One
        // without an id is stored under the empty key, which the second pass does not look up.
        if (auto* selector = dynamic_cast<Selector*>(layer.get()))
            selectors[selector->id] = selector;
        if (dynamic_cast<Checkbox*>(layer.get()) != nullptr ||
            dynamic_cast<RadioButton*>(layer.get()) != nullptr) {
            pending.push_back(static_cast<Selectable*>(layer.get()));
        }
        // Ownership passes to the screen here, so the raw pointers above have to be taken first.
        screen.Add(std::move(layer));
    }
    for (Selectable* selectable : pending) {
        if (selectable->selectorId.empty())
            continue;
        const auto found = selectors.find(selectable->selectorId);
        if (found == selectors.end()) {
            OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
                << "Reference to undefined selector id: " << selectable->selectorId;
            continue;
        }
        selectable->SetSelector(found->second);
    }
}

void Clear(Screen& screen) {
    // `pressed` and `hovered` are reset before the layers are destroyed, so the screen is not left
    // pointing at freed widgets.
    screen.pressed = nullptr;
    screen.hovered = nullptr;
    screen.ids.clear();
    screen.layers.clear();
}

// A bounds value as the int the flip takes: truncated, within int's range, 0 for NaN.
int TruncateToInt(float value) {
    // NaN would fail both range tests below and reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    constexpr float kLimit = 2147483648.0f;  // 2^31, exact as a float
    // The largest int has no exact float, so the test is against 2^31 itself; the largest float
    // below it, 2147483520, converts without overflow.
    if (value >= kLimit)
        return std::numeric_limits<int>::max();
    if (value <= -kLimit)
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// The column count of the panel's grid: the float quotient truncated to an unsigned integer,
// 0 for a quotient that is not a finite positive number.
unsigned ColumnCount(const RadioButtonPanel& panel, float columnWidth) {
    // Each column needs its width and one padding, except that the last has no padding after it;
    // adding one padding to the panel's width makes up for that. Width 320, padding 10 and columns
    // of 100 give 330 / 110 = 3.
    const float columns = (panel.width + panel.padding.x) / (columnWidth + panel.padding.x);
    // Negated so that NaN, as from 0 / 0, is caught too. FillInstallPanel treats the 0 like a
    // single column.
    if (!(columns >= 1))
        return 0;
    // Quotients from 2^32 up, infinity included, would overflow the cast. The largest count simply
    // keeps all buttons in one row.
    if (columns >= 4294967296.0f)
        return std::numeric_limits<unsigned>::max();
    return static_cast<unsigned>(columns);
}

// The id "panel" is fixed. Throwing here lets the callers use the result without a null check.
RadioButtonPanel& RequirePanel(Screen& screen) {
    auto* panel = screen.Find<RadioButtonPanel>("panel");
    if (panel == nullptr)
        throw LayoutError("it has no radio button panel \"panel\"");
    return *panel;
}

void FillPanel(RadioButtonPanel& panel, Screen& screen, const std::vector<std::string>& keys,
               const std::map<std::string, std::string>& texts) {
    std::string error;
    // Turns the public function's false result into the exception that LoadScreenFromLayout
    // catches and logs.
    if (!FillInstallPanel(panel, screen, keys, texts, &error))
        throw LayoutError(error);
}

void FillLanguagePanel(Screen& screen) {
    RadioButtonPanel& panel = RequirePanel(screen);
    const std::vector<std::string> codes = AvailableLanguages();
    FillPanel(panel, screen, codes, LanguageNames());
    for (const std::string& code : codes) {
        // FillInstallPanel gave each button its language code as id, which makes this lookup work.
        auto* button = screen.Find<RadioButton>(code);
        if (button == nullptr || !button->label)
            continue;
        const std::string family = LanguageFont(code);
        // Each language name gets a face of its own. The default family is stored explicitly,
        // because with an empty face Label::UpdateText would take the current family instead.
        button->label->face = family.empty() ? GetDefaultFontFamily() : family;
    }
}

void FillLaunchOptionsPanel(Screen& screen) {
    // Looked up before the options are counted, so an "install" layout without the panel is
    // refused even when there is nothing to choose.
    RadioButtonPanel& panel = RequirePanel(screen);
    const std::map<std::string, std::string> options =
        Bootstrapper::Settings::Instance().launch_options;
    // With no option or just one there is no choice to offer, so the panel is hidden and gets no
    // buttons.
    if (options.size() <= 1) {
        panel.visible = false;
        return;
    }
    std::vector<std::string> keys;
    std::map<std::string, std::string> texts;
    // The map iterates in key order, which fixes the order of the buttons and which of them is
    // preselected below.
    for (const auto& [key, stringId] : options) {
        keys.push_back(key);
        texts[key] = Bootstrapper::GetLocalizedString(stringId);
    }
    FillPanel(panel, screen, keys, texts);
    // `keys` holds at least two entries here, so front() is valid.
    if (auto* first = screen.Find<RadioButton>(keys.front()))
        first->SetSelected(true);
}

void FlipToDrawingCoordinates(Screen& screen) {
    // Relies on the caller having checked that the first layer exists and is a Frame; without
    // that, front() and the cast below are undefined.
    Layer& first = *screen.layers.front();
    const int screenHeight = TruncateToInt(first.height);
    auto& frame = static_cast<Frame&>(first);
    // The first frame keeps its own bounds; only its box is flipped, within the frame's height.
    // Height 400, box y 20 and box height 50 give 330.
    frame.box.y = frame.height - frame.box.y - frame.box.height;
    // Starts after the frame and takes in the buttons a panel fill appended. It must run once per
    // screen, since flipping again would undo it.
    for (size_t i = 1; i < screen.layers.size(); ++i)
        screen.layers[i]->FlipY(screenHeight);
}

void LogLoadFailure(const std::string& resource, const std::string& reason) {
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
        << "Failed to load the screen layout \"" << resource << "\": " << reason;
}

}  // namespace

bool ReadScreenLayout(Screen& screen, std::string_view text, std::string* error) {
    try {
        json::Object root;
        // A parse error is rethrown as a LayoutError so that the outer handler does the clean-up
        // for every kind of refusal.
        try {
            json::Reader::Read(root, text);
        } catch (const json::Exception& parseError) {
            throw LayoutError(std::string("it is not valid JSON: ") + parseError.what());
        }
        const json::Value* elements = json::FindJsonMember(root, "screen");
        if (elements == nullptr || !elements->is_array())
            throw LayoutError("it has no \"screen\" array");
        ReadElements(screen, *elements);
        return true;
    } catch (const LayoutError& layoutError) {
        // Elements before the bad one are already in the screen. Widgets the caller had put there
        // earlier are removed as well, though on success they stay ahead of the new ones.
        Clear(screen);
        if (error != nullptr)
            *error = layoutError.what();
        return false;
    }
}

bool FillInstallPanel(RadioButtonPanel& panel, Screen& screen, const std::vector<std::string>& keys,
                      const std::map<std::string, std::string>& texts, std::string* error) {
    // Without keys the template is not examined, so a panel with no template passes here.
    if (keys.empty())
        return true;
    // Checked before the first button is made, so a failure leaves the screen as it was. It also
    // guarantees that ReadRadioButton creates the label whose text is set below.
    const json::Value* label = json::FindJsonMember(panel.buttonTemplate, "label");
    if (label == nullptr || !label->is_object()) {
        if (error != nullptr)
            *error = "the template of panel \"" + panel.id + "\" has no \"label\" object";
        return false;
    }
    std::vector<RadioButton*> buttons;
    for (const std::string& key : keys) {
        auto button = std::make_unique<RadioButton>();
        ReadRadioButton(panel.buttonTemplate, *button);
        // The button points into the panel, so the panel must stay alive for as long as the button
        // uses its group.
        button->group = &panel.group;
        button->value = key;
        const auto text = texts.find(key);
        button->label->text = text != texts.end() ? text->second : key;
        // Replaces any id from the template, which would be the same for every button. It has to
        // be set before Add, so that the screen enters the button under its key.
        button->id = key;
        buttons.push_back(button.get());
        screen.Add(std::move(button));
    }

    // All cells take the first button's size; that is enough because every button is read from the
    // same template. `keys` is not empty here, so front() is valid.
    const float columnWidth = buttons.front()->width;
    const float rowHeight = buttons.front()->height;
    const unsigned columns = ColumnCount(panel, columnWidth);
    float cursorX = panel.x;
    float cursorY = panel.y;
    unsigned column = 0;
    for (RadioButton* button : buttons) {
        button->x = cursorX;
        button->y = cursorY;
        // The position has changed since the layout done while reading the template, so the
        // content is laid out again.
        button->LayoutContent();
        // With 3 columns and 5 buttons, the count reaches 3 at the third button and wraps, leaving
        // two for the second row. A count of 0 or 1 wraps after every button.
        if (++column < columns) {
            cursorX += panel.padding.x + columnWidth;
        } else {
            column = 0;
            cursorX = panel.x;
            cursorY += panel.padding.y + rowHeight;
        }
    }
    return true;
}

std::unique_ptr<Screen> LoadScreenFromLayout(const std::string& name, std::string_view text) {
    auto screen = std::make_unique<Screen>("screen." + name);
    std::string reason;
    if (!ReadScreenLayout(*screen, text, &reason)) {
        LogLoadFailure(screen->name, reason);
        return nullptr;
    }
    try {
        // The flip takes the screen's height from this frame, so a layout without one is refused.
        // The empty test must come first to keep front() valid.
        if (screen->layers.empty() || dynamic_cast<Frame*>(screen->layers.front().get()) == nullptr)
            throw LayoutError("its first element is not a frame");
        if (name == "language")
            FillLanguagePanel(*screen);
        else if (name == "install")
            FillLaunchOptionsPanel(*screen);
    } catch (const LayoutError& error) {
        LogLoadFailure(screen->name, error.what());
        return nullptr;
    }
    // Has to follow the panel fills, whose grid positions are still top-down.
    FlipToDrawingCoordinates(*screen);
    return screen;
}

std::unique_ptr<Screen> LoadScreen(const std::string& name) {
    const std::string resource = "screen." + name;
    std::string text;
    // A layout that cannot be read comes back as the empty text, which is no layout either.
    if (name.find('/') == std::string::npos)
        Bootstrapper::ReadJsonResource(resource, text);
    // A name containing a slash is not looked up at all and ends here too, with the same message
    // as a missing resource.
    if (text.empty()) {
        LogLoadFailure(resource, "the resource is missing, unreadable, too large or not UTF-8");
        return nullptr;
    }
    return LoadScreenFromLayout(name, text);
}

}  // namespace ui
