// The drawing operations the widgets draw themselves with, and the backend they draw into.
//
// The operations draw into the current backend: the one a ScopedDrawBackend made current for
// the length of a drawing pass (the view's redraw, an offscreen render, a test's recording).
// Without a current backend they draw nothing and measure 0 x 0. The widgets' own context
// argument is not used here.
//
// All rectangles are in the view's drawing coordinates (origin bottom-left, y up). The
// operations decide the geometry (scaling, vertical centring, where a link's trailing image
// goes); a backend only turns rectangles into its surface's coordinates and paints, so a
// recording backend sees exactly the rectangles a real one paints.
//
// Threads: main thread only (the current backend is a plain process-wide pointer).
#pragma once

#include <optional>
#include <string>

#include "gui/draw/draw_types.h"
#include "gui/draw/platform_image.h"

namespace ui {

// Which operation issued a backend call.
enum class DrawOp { kDrawImage, kDrawImagePart, kDrawText, kDrawTextWithImage };
const char* DrawOpName(DrawOp op);

// Ascender above the baseline (positive) and descender below it (negative), in points.
struct FontMetrics {
    float ascender = 0;
    float descender = 0;
};

// A surface to draw on, with the text services of its platform.
class DrawBackend {
public:
    // Width argument of MeasureString for text laid out without a width limit.
    static constexpr float kUnlimitedWidth = -1;

    virtual ~DrawBackend() = default;

    // Whether `family` is one of the installed font families (exact, case-sensitive name).
    virtual bool HasFontFamily(const std::string& family) = 0;
    virtual FontMetrics GetFontMetrics(const Font& font) = 0;
    // The size of the rectangle the text takes when laid out with `attributes` in a box of
    // `width` (or kUnlimitedWidth) and unlimited height.
    virtual Size MeasureString(const std::string& text, const TextAttributes& attributes,
                               float width) = 0;
    // Draws the text from the top of `rect`, clipped to it.
    virtual void DrawString(DrawOp op, const std::string& text, const TextAttributes& attributes,
                            const Rect& rect) = 0;
    // Draws `source` of the image (in the image's own bottom-up coordinates; none: the whole
    // image) scaled into `destination`, source-over, with the opacity `fraction`.
    virtual void DrawImage(DrawOp op, const PlatformImage& image, const Rect& destination,
                           const std::optional<Rect>& source, float fraction) = 0;
};

// Makes a backend current for the life of the object and restores the previous one after.
class ScopedDrawBackend {
public:
    explicit ScopedDrawBackend(DrawBackend& backend);  // not owned
    ~ScopedDrawBackend();
    ScopedDrawBackend(const ScopedDrawBackend&) = delete;
    ScopedDrawBackend& operator=(const ScopedDrawBackend&) = delete;

private:
    DrawBackend* previous_;
};

// The current backend; null outside a drawing pass.
DrawBackend* CurrentDrawBackend();

// The installed font `family` at `size`; none when the family is not installed (or no backend
// is current).
std::optional<Font> FontWithFamily(const std::string& family, float size);

// The paragraph style of the flags: bit 0 clips lines, bit 1 centres, bit 3 truncates in the
// middle (bit 3 wins over bit 0); other bits do nothing; later bits override earlier ones.
ParagraphStyle MakeParagraphStyle(const LayoutFlags& flags);

// The whole image scaled into `rect`, fully opaque. A null image draws nothing.
void DrawImage(const PlatformImage* image, const Rect& rect);

// The `source` part of the image scaled into `destination`. A null image draws nothing.
void DrawImagePart(const PlatformImage* image, const Rect& destination, const Rect& source);

// Draws `text` in the font family, colour, size and layout flags into `rect`. A family that is
// not installed draws with the platform's default attributes instead (default font and size,
// black, no paragraph style). With three or more flags and bit 2 set the text is centred
// vertically on the font's line height. With `underline` the text is drawn underlined in the
// system font of that size and the colour; family and flags are not used then.
void DrawText(const std::string& text, const std::string& fontFamily, const Colour& colour,
              const Rect& rect, const LayoutFlags& layoutFlags, float size, bool underline);

// DrawText, then `image` after the end of the text: at rect x + imageBox.x + the text's width
// (with bit 1 set: the right end of the centred text), rect y + imageBox.y, at the box's size,
// with the colour's alpha as opacity.
void DrawTextWithImage(const std::string& text, const std::string& fontFamily, const Colour& colour,
                       const Rect& rect, const LayoutFlags& layoutFlags, float size,
                       const PlatformImage* image, const Box& imageBox);

// The width and height the text takes in `font` when laid out in a box `width` wide.
Size MeasureText(const std::string& text, const Font& font, float width);

}  // namespace ui
