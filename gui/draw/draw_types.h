// The value types of the setup window's drawing: rectangles, colours, text layout flags, fonts,
// paragraph styles and text attributes.
//
// Rectangles are in the view's drawing coordinates: origin at the bottom-left corner, y growing
// upwards, one unit a point. Only the backends (cairo_backend.h) turn them into the y-down
// coordinates of the surface they draw on.
#pragma once

#include <string>
#include <vector>

namespace ui {

// x, y, width, height; also the "box" of the widgets.
struct Rect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};
using Box = Rect;

struct Size {
    float width = 0;
    float height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

// sRGB components, 0 to 1.
struct Colour {
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 0;

    friend bool operator==(const Colour&, const Colour&) = default;
};

// Text layout flags, read by index; a missing index counts as clear. See MakeParagraphStyle.
using LayoutFlags = std::vector<bool>;

// An installed font family at a size in points. Made by FontWithFamily, which answers none for a
// family that is not installed.
struct Font {
    std::string family;
    float size = 0;

    friend bool operator==(const Font&, const Font&) = default;
};

// The platform's line break modes and alignments, with the platform's numbers.
enum class LineBreak : int { kWordWrap = 0, kClip = 2, kTruncateMiddle = 5 };
enum class Alignment : int { kLeft = 0, kCentre = 2 };

struct ParagraphStyle {
    LineBreak lineBreak = LineBreak::kWordWrap;
    Alignment alignment = Alignment::kLeft;
    float spacingBefore = 0;

    friend bool operator==(const ParagraphStyle&, const ParagraphStyle&) = default;
};

// Everything a backend needs to lay out and draw one text. The default is the platform's
// default attributes: the default font at 12 points, opaque black, left-aligned, word-wrapped.
struct TextAttributes {
    Font font;  // set to the platform default by DefaultTextAttributes
    Colour colour{0, 0, 0, 1};
    ParagraphStyle paragraph;
    bool underline = false;

    friend bool operator==(const TextAttributes&, const TextAttributes&) = default;
};

// The family that stands for the platform's default and system fonts.
inline constexpr const char* kDefaultFontFamily = "Sans";
inline constexpr float kDefaultFontSize = 12;

inline TextAttributes DefaultTextAttributes() {
    TextAttributes attributes;
    attributes.font = Font{kDefaultFontFamily, kDefaultFontSize};
    return attributes;
}

}  // namespace ui
