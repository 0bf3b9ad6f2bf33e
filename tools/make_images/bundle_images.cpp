/*
 * Draws a fixed set of user-interface images with cairo and writes them as PNG files into a
 * folder. A table pairs each file name and size with a painter; WriteBundleImages walks it, and
 * WriteImage gives each painter a fresh transparent surface of that size, then saves the result.
 * Painters share nothing but the palette and a few path and fill helpers, so each can be changed
 * alone. Within one painter order matters: later shapes cover earlier ones, and the current path
 * and colour carry over from call to call.
 */
#include "tools/make_images/bundle_images.h"

#include <cairo.h>
#include <stdio.h>

#include <cmath>

namespace BundleArt {
namespace {

// ---- Palette ----

struct Rgba {
    // Each component runs from 0 to 1, and the colour is not premultiplied by alpha, as
    // cairo_set_source_rgba expects.
    double r, g, b, a;
};

constexpr Rgba kBannerTop{0.09, 0.20, 0.31, 1};
constexpr Rgba kBannerBottom{0.14, 0.32, 0.50, 1};
constexpr Rgba kBody{0.953, 0.961, 0.976, 1};
constexpr Rgba kAccent{0.23, 0.51, 0.77, 1};
constexpr Rgba kAmber{0.95, 0.66, 0.23, 1};
constexpr Rgba kRed{0.80, 0.18, 0.15, 1};
constexpr Rgba kWhite{1, 1, 1, 1};
constexpr Rgba kTrack{0.87, 0.89, 0.92, 1};
constexpr Rgba kRule{0.84, 0.85, 0.88, 1};
constexpr Rgba kBorderGrey{0.68, 0.71, 0.76, 1};

// The colour stays in force for every later fill, stroke and text until another source is set.
void Set(cairo_t* cr, const Rgba& c) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// Only adds the outline to the path; the caller fills or strokes it. The arcs run clockwise from
// the top right corner, and cairo joins them with the straight edges. The radius must not exceed
// half of the shorter side; at exactly h / 2 the ends become half circles.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void FillVertical(cairo_t* cr, double y0, double y1, const Rgba& top, const Rgba& bottom) {
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgba(gradient, 0, top.r, top.g, top.b, top.a);
    cairo_pattern_add_color_stop_rgba(gradient, 1, bottom.r, bottom.g, bottom.b, bottom.a);
    cairo_set_source(cr, gradient);
    // Keeps the path so that callers can stroke the same outline. A caller that draws something
    // else next must clear it with cairo_new_path.
    cairo_fill_preserve(cr);
    // Drops only this function's reference; the context holds its own while the gradient is the
    // source.
    cairo_pattern_destroy(gradient);
}

void CentredText(cairo_t* cr, const char* text, double cx, double cy, double size) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text, &extents);
    // Centres the inked box, not the advance width or the baseline. With cx 24, width 4 and
    // x_bearing 1 the text starts at 21, so its ink spans 22 to 26. y_bearing is negative for ink
    // above the baseline, so subtracting it moves the baseline down.
    cairo_move_to(cr, cx - extents.width / 2 - extents.x_bearing,
                  cy - extents.height / 2 - extents.y_bearing);
    cairo_show_text(cr, text);
}

// ---- The window ----

// The screen's frame: a banner to drag the window by, an accent rule under it, the body and a
// hairline round the edge.
void PaintBackground(cairo_t* cr, double w, double h) {
    constexpr double kBanner = 72;
    cairo_rectangle(cr, 0, 0, w, h);
    Set(cr, kBody);
    cairo_fill(cr);
    cairo_rectangle(cr, 0, 0, w, kBanner);
    FillVertical(cr, 0, kBanner, kBannerTop, kBannerBottom);
    // The banner's rectangle is still the current path; left there, it would be filled with the
    // accent colour together with the rule.
    cairo_new_path(cr);
    cairo_rectangle(cr, 0, kBanner, w, 2);
    Set(cr, kAccent);
    cairo_fill(cr);
    // A line one pixel wide is centred on its path, so the half-pixel inset makes it cover whole
    // pixels: at width 600 the right edge runs along 599.5 and fills 599 to 600.
    cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.3);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// The product mark: a ring with a compass needle, and the name beside it.
void PaintLogo(cairo_t* cr, double, double h) {
    // Only the height is used; the horizontal positions are fixed. At height 40 the ring, radius
    // 15 with a 3 pixel line, reaches from 3.5 to 36.5 both ways, and the name starts clear of it
    // at 44.
    const double cy = h / 2;
    cairo_arc(cr, 20, cy, 15, 0, 2 * M_PI);
    Set(cr, kWhite);
    cairo_set_line_width(cr, 3);
    cairo_stroke(cr);
    cairo_move_to(cr, 20, cy - 10);
    cairo_line_to(cr, 25, cy);
    cairo_line_to(cr, 20, cy + 10);
    cairo_line_to(cr, 15, cy);
    cairo_close_path(cr);
    Set(cr, kAmber);
    cairo_fill(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 20);
    Set(cr, kWhite);
    // Text is placed by its baseline, so it starts below the middle for the capitals to look
    // centred on the ring.
    cairo_move_to(cr, 44, cy + 7);
    cairo_show_text(cr, "OSTRAVEL");
}

void PaintWindowClose(cairo_t* cr, double w, double h) {
    Set(cr, kWhite);
    cairo_set_line_width(cr, 2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Both diagonals go into one path and one stroke. At 18 pixels they run from 4 to 14, and the
    // round caps add one pixel at each end.
    cairo_move_to(cr, 4, 4);
    cairo_line_to(cr, w - 4, h - 4);
    cairo_move_to(cr, w - 4, 4);
    cairo_line_to(cr, 4, h - 4);
    cairo_stroke(cr);
}

void PaintWindowMinimize(cairo_t* cr, double w, double h) {
    Set(cr, kWhite);
    cairo_set_line_width(cr, 2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // At height 18 the line lies on 13 and, being 2 wide, covers rows 12 to 14 exactly, without
    // blurred edges.
    cairo_move_to(cr, 4, h - 5);
    cairo_line_to(cr, w - 4, h - 5);
    cairo_stroke(cr);
}

// ---- Buttons ----

void PaintButton(cairo_t* cr, double w, double h, const Rgba& top, const Rgba& bottom,
                 const Rgba& border) {
    // The half-pixel inset keeps the border sharp and inside the image. Fill comes first, so that
    // the border is drawn over its edge.
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 6);
    FillVertical(cr, 0, h, top, bottom);
    Set(cr, border);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

void PaintPrimaryUp(cairo_t* cr, double w, double h) {
    PaintButton(cr, w, h, {0.19, 0.50, 0.82, 1}, {0.12, 0.39, 0.68, 1}, {0.09, 0.30, 0.55, 1});
}
// The same button with every fill channel lighter than in the normal state.
void PaintPrimaryHover(cairo_t* cr, double w, double h) {
    PaintButton(cr, w, h, {0.28, 0.58, 0.88, 1}, {0.17, 0.46, 0.76, 1}, {0.10, 0.34, 0.60, 1});
}
// The gradient is turned round, darker at the top than at the bottom, which makes the button look
// pressed in.
void PaintPrimaryDown(cairo_t* cr, double w, double h) {
    PaintButton(cr, w, h, {0.10, 0.33, 0.58, 1}, {0.12, 0.38, 0.65, 1}, {0.07, 0.24, 0.45, 1});
}
void PaintPrimaryDisabled(cairo_t* cr, double w, double h) {
    PaintButton(cr, w, h, {0.80, 0.82, 0.85, 1}, {0.73, 0.75, 0.79, 1}, {0.66, 0.68, 0.72, 1});
}
void PaintSecondaryUp(cairo_t* cr, double w, double h) {
    PaintButton(cr, w, h, {1, 1, 1, 1}, {0.93, 0.94, 0.96, 1}, kBorderGrey);
}
// The top is already white in the normal state, so hovering shows in a lighter bottom and a darker
// border.
void PaintSecondaryHover(cairo_t* cr, double w, double h) {
    PaintButton(cr, w, h, {1, 1, 1, 1}, {0.97, 0.98, 0.99, 1}, {0.55, 0.60, 0.67, 1});
}
void PaintSecondaryDown(cairo_t* cr, double w, double h) {
    PaintButton(cr, w, h, {0.86, 0.88, 0.91, 1}, {0.90, 0.92, 0.94, 1}, {0.55, 0.60, 0.67, 1});
}
void PaintSecondaryDisabled(cairo_t* cr, double w, double h) {
    PaintButton(cr, w, h, {0.96, 0.96, 0.97, 1}, {0.94, 0.95, 0.96, 1}, {0.84, 0.85, 0.88, 1});
}

// ---- Selectables ----

void PaintCheckboxBackground(cairo_t* cr, double w, double h) {
    // At 18 pixels the outline runs from 1.5 to 16.5, so the border fills whole pixels and leaves
    // one clear pixel all round.
    RoundedRect(cr, 1.5, 1.5, w - 3, h - 3, 3);
    Set(cr, kWhite);
    cairo_fill_preserve(cr);
    Set(cr, kBorderGrey);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

void PaintCheckboxChecked(cairo_t* cr, double w, double h) {
    // Uses the outline of PaintCheckboxBackground; change the two together, or the box will shift
    // between states. The box is filled here as well, so this image is complete without the other.
    RoundedRect(cr, 1.5, 1.5, w - 3, h - 3, 3);
    Set(cr, kAccent);
    cairo_fill(cr);
    cairo_move_to(cr, w * 0.25, h * 0.52);
    cairo_line_to(cr, w * 0.43, h * 0.70);
    cairo_line_to(cr, w * 0.76, h * 0.32);
    Set(cr, kWhite);
    cairo_set_line_width(cr, 2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

void PaintRadioBackground(cairo_t* cr, double w, double h) {
    // The radius comes from the width alone, so the image has to be square. At 18 pixels it is
    // 7.5, which leaves one clear pixel outside the border.
    cairo_arc(cr, w / 2, h / 2, w / 2 - 1.5, 0, 2 * M_PI);
    Set(cr, kWhite);
    cairo_fill_preserve(cr);
    Set(cr, kBorderGrey);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// Unlike the checked box, this paints no white: the gap between the ring and the dot stays
// transparent and shows whatever lies beneath.
void PaintRadioSelected(cairo_t* cr, double w, double h) {
    cairo_arc(cr, w / 2, h / 2, w / 2 - 1.5, 0, 2 * M_PI);
    Set(cr, kAccent);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    // The stroke has cleared the path, so the dot starts afresh; at 18 pixels its radius is 4. The
    // accent colour is still set.
    cairo_arc(cr, w / 2, h / 2, w / 2 - 5, 0, 2 * M_PI);
    cairo_fill(cr);
}

// ---- Progress ----

void PaintProgressEmpty(cairo_t* cr, double w, double h) {
    RoundedRect(cr, 0, 0, w, h, h / 2);
    Set(cr, kTrack);
    cairo_fill(cr);
}

void PaintProgressFull(cairo_t* cr, double w, double h) {
    // Has the same outline as PaintProgressEmpty, so that the filled bar covers the track exactly
    // where the two overlap.
    RoundedRect(cr, 0, 0, w, h, h / 2);
    FillVertical(cr, 0, h, {0.30, 0.62, 0.92, 1}, {0.14, 0.43, 0.74, 1});
    cairo_new_path(cr);
}

// A glow that brightens towards the end of the filled part.
void PaintProgressLead(cairo_t* cr, double w, double h) {
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, w, 0);
    // White throughout, with only the alpha rising from 0 to 0.55, so the glow lightens the colour
    // beneath instead of replacing it.
    cairo_pattern_add_color_stop_rgba(gradient, 0, 1, 1, 1, 0);
    cairo_pattern_add_color_stop_rgba(gradient, 1, 1, 1, 1, 0.55);
    // Leaves two pixels free above and below: at height 14 the glow covers rows 2 to 12.
    cairo_rectangle(cr, 0, 2, w, h - 4);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
}

// ---- Notices and decorations ----

void PaintNoticeIcon(cairo_t* cr, double w, double h) {
    cairo_move_to(cr, w / 2, 1);
    cairo_line_to(cr, w - 1, h - 1.5);
    cairo_line_to(cr, 1, h - 1.5);
    cairo_close_path(cr);
    Set(cr, kAmber);
    cairo_fill(cr);
    Set(cr, kWhite);
    // Placed below the middle, where the triangle is wide enough to hold the mark.
    CentredText(cr, "!", w / 2, h * 0.62, h * 0.62);
}

void PaintLinkArrow(cairo_t* cr, double w, double h) {
    cairo_move_to(cr, w * 0.3, h * 0.15);
    cairo_line_to(cr, w * 0.75, h * 0.5);
    cairo_line_to(cr, w * 0.3, h * 0.85);
    Set(cr, kAccent);
    cairo_set_line_width(cr, 1.8);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

void PaintRule(cairo_t* cr, double w, double h) {
    cairo_rectangle(cr, 0, 0, w, h);
    Set(cr, kRule);
    cairo_fill(cr);
}

void PaintUninstallBorder(cairo_t* cr, double w, double h) {
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 4);
    cairo_set_source_rgba(cr, 1.0, 0.97, 0.90, 1);
    cairo_fill_preserve(cr);
    Set(cr, kAmber);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

void PaintErrorIcon(cairo_t* cr, double w, double h) {
    // The radius stops one pixel short of the edge, so the smoothed rim is not cut off: 23 in an
    // image of 48.
    cairo_arc(cr, w / 2, h / 2, w / 2 - 1, 0, 2 * M_PI);
    Set(cr, kRed);
    cairo_fill(cr);
    Set(cr, kWhite);
    CentredText(cr, "!", w / 2, h / 2, h * 0.6);
}

void PaintInfoIcon(cairo_t* cr, double w, double h) {
    cairo_arc(cr, w / 2, h / 2, w / 2 - 1, 0, 2 * M_PI);
    Set(cr, kAccent);
    cairo_fill(cr);
    Set(cr, kWhite);
    CentredText(cr, "i", w / 2, h / 2, h * 0.6);
}

// Writes to a temporary name in the same folder and then renames, so the final name never holds a
// half-written image. On failure the temporary file is removed and *error is set, so error must
// not be null.
bool WriteImage(const ImageSpec& spec, const std::string& folder, std::string* error) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, spec.width, spec.height);
    // When creation fails, cairo returns an object in an error state, not null; drawing then does
    // nothing, and the status read after painting reports it.
    cairo_t* cr = cairo_create(surface);
    spec.paint(cr, spec.width, spec.height);
    cairo_destroy(cr);
    const std::string path = folder + "/" + spec.name;
    const std::string temporary = path + ".tmp";
    cairo_status_t status = cairo_surface_status(surface);
    if (status == CAIRO_STATUS_SUCCESS)
        status = cairo_surface_write_to_png(surface, temporary.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        ::remove(temporary.c_str());
        *error = "cannot write " + temporary + ": " + cairo_status_to_string(status);
        return false;
    }
    // Replaces an image left by an earlier run.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::remove(temporary.c_str());
        *error = "cannot rename " + temporary + " to " + path;
        return false;
    }
    return true;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. The sizes
// here are what the painters receive; several use fixed offsets or assume a square, so check the
// painter before changing one.
const std::vector<ImageSpec>& BundleImages() {
    static const std::vector<ImageSpec> images = {
        {"background.png", 600, 400, &PaintBackground},
        {"logo.png", 180, 40, &PaintLogo},
        {"win_close.png", 18, 18, &PaintWindowClose},
        {"win_minimize.png", 18, 18, &PaintWindowMinimize},
        {"button_up.png", 120, 34, &PaintPrimaryUp},
        {"button_hover.png", 120, 34, &PaintPrimaryHover},
        {"button_down.png", 120, 34, &PaintPrimaryDown},
        {"button_disabled.png", 120, 34, &PaintPrimaryDisabled},
        {"button2_up.png", 120, 34, &PaintSecondaryUp},
        {"button2_hover.png", 120, 34, &PaintSecondaryHover},
        {"button2_down.png", 120, 34, &PaintSecondaryDown},
        {"button2_disabled.png", 120, 34, &PaintSecondaryDisabled},
        {"checkbox_bg.png", 18, 18, &PaintCheckboxBackground},
        {"checkbox_checked.png", 18, 18, &PaintCheckboxChecked},
        {"radio_bg.png", 18, 18, &PaintRadioBackground},
        {"radio_selected.png", 18, 18, &PaintRadioSelected},
        {"progress_empty.png", 520, 14, &PaintProgressEmpty},
        {"progress_full.png", 520, 14, &PaintProgressFull},
        {"progress_lead.png", 24, 14, &PaintProgressLead},
        {"notice_icon.png", 16, 16, &PaintNoticeIcon},
        {"link_arrow.png", 10, 10, &PaintLinkArrow},
        {"line.png", 520, 1, &PaintRule},
        {"uninstall_border.png", 520, 34, &PaintUninstallBorder},
        {"error_icon.png", 48, 48, &PaintErrorIcon},
        {"info_icon.png", 48, 48, &PaintInfoIcon},
    };
    return images;
}

bool WriteBundleImages(const std::string& folder, std::string* error) {
    // Stops at the first failure with the message from WriteImage; images written before it stay
    // in the folder.
    for (const ImageSpec& spec : BundleImages()) {
        if (!WriteImage(spec, folder, error))
            return false;
    }
    return true;
}

}  // namespace BundleArt
