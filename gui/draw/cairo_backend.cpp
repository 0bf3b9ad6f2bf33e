/*
 * Draws and measures text and images on a borrowed cairo context, turning bottom-up rectangles
 * over just before use. Text calls share one path: SetUpLayout fills a fresh pango layout, which
 * MeasureString then reads and DrawString shows, so measured and drawn text break their lines
 * alike for the same width. Drawing calls first drop geometry that could upset cairo, then clip to
 * the destination between cairo_save and cairo_restore. The DrawOp argument is ignored, so the
 * context's current operator applies.
 */
#include "gui/draw/cairo_backend.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// Coordinates beyond this (in points) are no window's; cairo's fixed-point space ends not far
// above, and a context that errs once stays broken, so such calls are dropped.
constexpr float kLargestCoordinate = 1e6f;
constexpr float kLargestFontSize = 1000;

bool Sane(float value) {
    return std::isfinite(value) && std::fabs(value) <= kLargestCoordinate;
}

bool Sane(const Rect& rect) {
    return Sane(rect.x) && Sane(rect.y) && Sane(rect.width) && Sane(rect.height);
}

// NaN is caught first because std::clamp compares with < and would hand it back unchanged;
// infinities clamp to 0 or 1.
double Unit(float value) {
    return std::isnan(value) ? 0.0 : std::clamp(static_cast<double>(value), 0.0, 1.0);
}

// A size in points that pango takes: a size that is not positive or not finite is the
// platform's default size.
double FontSize(float size) {
    if (!std::isfinite(size) || size <= 0)
        return kDefaultFontSize;
    return std::min(size, kLargestFontSize);
}

struct FontDescription {
    explicit FontDescription(const Font& font) : description(pango_font_description_new()) {
        pango_font_description_set_family(description, font.family.c_str());
        // An absolute size is in device units and not in printer's points, so the font map's
        // resolution does not scale it: 12 becomes 12 * 1024 = 12288 pango units.
        pango_font_description_set_absolute_size(description, FontSize(font.size) * PANGO_SCALE);
    }
    ~FontDescription() { pango_font_description_free(description); }
    FontDescription(const FontDescription&) = delete;
    FontDescription& operator=(const FontDescription&) = delete;

    PangoFontDescription* description;
};

struct Layout {
    explicit Layout(cairo_t* cr) : layout(pango_cairo_create_layout(cr)) {}
    ~Layout() { g_object_unref(layout); }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    PangoLayout* layout;
};

// Pango colours run from 0 to 65535: 0.5 gives 32767.5, which lround takes up to 32768.
guint16 Channel16(float value) {
    return static_cast<guint16>(std::lround(Unit(value) * 65535.0));
}

// Lays the text out as the attributes say, `width` points wide (kUnlimitedWidth: no limit).
void SetUpLayout(PangoLayout* layout, const std::string& text, const TextAttributes& attributes,
                 float width) {
    // The result is a new nul-terminated string, so -1 can stand for its length below; the layout
    // copies the text, which lets it be freed at once.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    pango_layout_set_text(layout, valid, -1);
    g_free(valid);

    FontDescription font(attributes.font);
    pango_layout_set_font_description(layout, font.description);

    const bool limited = width >= 0 && Sane(width);
    // At the largest width accepted this is 1e6 * 1024 = 1,024,000,000, which still fits an int; a
    // negative, NaN or larger width falls back to -1, pango's value for no limit.
    const int pangoWidth = limited ? static_cast<int>(std::lround(width * PANGO_SCALE)) : -1;
    switch (attributes.paragraph.lineBreak) {
        case LineBreak::kWordWrap:
            pango_layout_set_width(layout, pangoWidth);
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
            break;
        case LineBreak::kTruncateMiddle:
            pango_layout_set_width(layout, pangoWidth);
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
            break;
        case LineBreak::kClip:
            pango_layout_set_width(layout, -1);
            break;
    }
    pango_layout_set_alignment(layout, attributes.paragraph.alignment == Alignment::kCentre
                                           ? PANGO_ALIGN_CENTER
                                           : PANGO_ALIGN_LEFT);
    if (attributes.underline) {
        PangoAttrList* list = pango_attr_list_new();
        pango_attr_list_insert(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        pango_attr_list_insert(list,
                               pango_attr_underline_color_new(Channel16(attributes.colour.red),
                                                              Channel16(attributes.colour.green),
                                                              Channel16(attributes.colour.blue)));
        pango_layout_set_attributes(layout, list);
        pango_attr_list_unref(list);
    }
}

// Uses the logical rectangle, which spans advances and line heights and not the ink, so blank text
// still has a height.
Size LogicalSize(PangoLayout* layout) {
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    return Size{static_cast<float>(logical.width) / PANGO_SCALE,
                static_cast<float>(logical.height) / PANGO_SCALE};
}

}  // namespace

CairoBackend::CairoBackend(cairo_t* cr, float viewHeight) : cr_(cr), viewHeight_(viewHeight) {}

const std::set<std::string>& CairoBackend::InstalledFamilies() {
    static const std::set<std::string> families = [] {
        std::set<std::string> names;
        PangoFontFamily** list = nullptr;
        int count = 0;
        pango_font_map_list_families(pango_cairo_font_map_get_default(), &list, &count);
        for (int i = 0; i < count; ++i)
            names.insert(pango_font_family_get_name(list[i]));
        g_free(list);
        return names;
    }();
    return families;
}

bool CairoBackend::HasFontFamily(const std::string& family) {
    return InstalledFamilies().count(family) != 0;
}

FontMetrics CairoBackend::GetFontMetrics(const Font& font) {
    // The layout holds no text and serves only to supply a pango context set up for this cairo
    // context.
    Layout layout(cr_);
    FontDescription description(font);
    PangoFontMetrics* metrics = pango_context_get_metrics(pango_layout_get_context(layout.layout),
                                                          description.description, nullptr);
    FontMetrics result;
    result.ascender = static_cast<float>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
    // Pango gives the descent as a positive distance below the baseline, while a descender here is
    // negative: 4096 pango units become -4.
    result.descender = -static_cast<float>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    return result;
}

Size CairoBackend::MeasureString(const std::string& text, const TextAttributes& attributes,
                                 float width) {
    Layout layout(cr_);
    SetUpLayout(layout.layout, text, attributes, width);
    return LogicalSize(layout.layout);
}

void CairoBackend::DrawString(DrawOp, const std::string& text, const TextAttributes& attributes,
                              const Rect& rect) {
    if (!Sane(rect) || rect.width <= 0 || rect.height <= 0)
        return;
    const double top = viewHeight_ - rect.y - rect.height;
    Layout layout(cr_);
    SetUpLayout(layout.layout, text, attributes, rect.width);
    double left = rect.x;
    // A clipped line has no layout width to be centred in: centre the layout itself.
    if (attributes.paragraph.lineBreak == LineBreak::kClip &&
        attributes.paragraph.alignment == Alignment::kCentre) {
        // Text wider than the rectangle gets a negative shift and loses equal amounts on both
        // sides: 30 in a width of 20 starts 5 to the left.
        left += (rect.width - LogicalSize(layout.layout).width) * 0.5;
    }
    cairo_save(cr_);
    cairo_rectangle(cr_, rect.x, top, rect.width, rect.height);
    cairo_clip(cr_);
    cairo_set_source_rgba(cr_, Unit(attributes.colour.red), Unit(attributes.colour.green),
                          Unit(attributes.colour.blue), Unit(attributes.colour.alpha));
    cairo_move_to(cr_, left, top);
    pango_cairo_show_layout(cr_, layout.layout);
    cairo_restore(cr_);
}

void CairoBackend::DrawImage(DrawOp, const PlatformImage& image, const Rect& destination,
                             const std::optional<Rect>& source, float fraction) {
    const Rect from = source.value_or(
        Rect{0, 0, static_cast<float>(image.width()), static_cast<float>(image.height())});
    if (!Sane(destination) || !Sane(from) || destination.width <= 0 || destination.height <= 0 ||
        from.width <= 0 || from.height <= 0) {
        return;
    }
    const double scaleX = static_cast<double>(destination.width) / from.width;
    const double scaleY = static_cast<double>(destination.height) / from.height;
    // Sides that pass the check above can still give an extreme ratio, such as 1e6 / 0.001 = 1e9,
    // and a matrix cairo cannot invert would put the context into a lasting error.
    if (scaleX < 1e-6 || scaleX > 1e6 || scaleY < 1e-6 || scaleY > 1e6)
        return;
    const double top = viewHeight_ - destination.y - destination.height;
    const double sourceTop = image.height() - from.y - from.height;
    // Only the part of the source inside the image is drawn, into the matching part of the
    // destination; sampling stays inside it, so a scaled part never bleeds its neighbours in.
    const double left = std::max<double>(from.x, 0);
    const double right = std::min<double>(from.x + from.width, image.width());
    const double upper = std::max<double>(sourceTop, 0);
    const double lower = std::min<double>(sourceTop + from.height, image.height());
    if (right <= left || lower <= upper)
        return;
    // A source from x -4, 8 wide, on an 8-wide image with a destination at 10, 40 wide, has scale
    // 5 and keeps columns 0 to 4, so it is drawn at 10 + 4 * 5 = 30, 20 wide.
    const double x = destination.x + (left - from.x) * scaleX;
    const double y = top + (upper - sourceTop) * scaleY;
    const double width = (right - left) * scaleX;
    const double height = (lower - upper) * scaleY;
    cairo_surface_t* part = cairo_surface_create_for_rectangle(image.surface(), left, upper,
                                                               right - left, lower - upper);
    cairo_save(cr_);
    cairo_rectangle(cr_, x, y, width, height);
    cairo_clip(cr_);
    // Moving before scaling keeps x and y in points; the clip above is set first for the same
    // reason.
    cairo_translate(cr_, x, y);
    cairo_scale(cr_, scaleX, scaleY);
    cairo_set_source_surface(cr_, part, 0, 0);
    // Extend and filter belong to the pattern that cairo_set_source_surface has just made, so they
    // must follow it. PAD repeats the edge pixels, without which smoothing would fade the borders
    // of an enlarged image into transparency.
    cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
    // Paint fills the whole clip, which is what stops the padded edges from spreading over the
    // rest of the canvas.
    cairo_paint_with_alpha(cr_, Unit(fraction));
    cairo_restore(cr_);
    cairo_surface_destroy(part);
}

}  // namespace ui
