// ui::CairoBackend: the drawing backend over cairo, with text laid out by pango (pangocairo).
//
// The backend draws into a cairo context whose user space is the view's area in the usual
// y-down form (one unit a point, origin top-left, `viewHeight` units high). This is the one
// place where the widgets' bottom-up rectangles are turned over: a rectangle (x, y, w, h)
// becomes (x, viewHeight - y - h, w, h). Image source rectangles are bottom-up within the image
// in the same way; only the part of a source inside the image is drawn, and a scaled part is
// sampled from inside itself, so its neighbours never bleed in.
//
// Text: pango with the family and the size in points as an absolute size, so a point is one
// unit of the context. Word wrapping breaks between words and, where a word does not fit, inside
// it; clipping lays each paragraph out on one line; truncating in the middle puts an ellipsis
// in the middle of a line that does not fit. Invalid UTF-8 is drawn with replacement characters.
//
// Threads: main thread only, like every drawing. The backend keeps no state but the context.
#pragma once

#include <set>
#include <string>

#include "gui/draw/draw.h"

typedef struct _cairo cairo_t;

namespace ui {

class CairoBackend : public DrawBackend {
public:
    // `cr` is borrowed (not owned) and must outlive the backend; its state is saved and restored
    // around every call.
    CairoBackend(cairo_t* cr, float viewHeight);
    ~CairoBackend() override = default;
    CairoBackend(const CairoBackend&) = delete;
    CairoBackend& operator=(const CairoBackend&) = delete;

    bool HasFontFamily(const std::string& family) override;
    FontMetrics GetFontMetrics(const Font& font) override;
    Size MeasureString(const std::string& text, const TextAttributes& attributes,
                       float width) override;
    void DrawString(DrawOp op, const std::string& text, const TextAttributes& attributes,
                    const Rect& rect) override;
    void DrawImage(DrawOp op, const PlatformImage& image, const Rect& destination,
                   const std::optional<Rect>& source, float fraction) override;

    // The installed font families, as fontconfig lists them through pango (read once per
    // process; fonts installed later are not seen).
    static const std::set<std::string>& InstalledFamilies();

private:
    cairo_t* cr_;  // not owned
    float viewHeight_;
};

}  // namespace ui
