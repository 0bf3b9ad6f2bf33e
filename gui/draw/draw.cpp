/*
 * Turns a widget's drawing request into calls on the current backend. A text request first
 * resolves family, colour, flags and size into attributes, then works out the rectangle, then
 * hands both to the backend. The parts share one pointer, set and restored by ScopedDrawBackend,
 * and the entry points test it for null before using it.
 */
#include "gui/draw/draw.h"

namespace ui {
namespace {

DrawBackend* g_current = nullptr;  // main thread only

// The bounds test comes first because indexing a vector past its end is undefined, and flag lists
// may be shorter than the bit asked for, even empty.
bool FlagSet(const LayoutFlags& flags, size_t index) {
    return index < flags.size() && flags[index];
}

// The attributes DrawText uses, and the font they were made from (none: not installed).
struct ResolvedText {
    std::optional<Font> font;
    TextAttributes attributes;
};

ResolvedText ResolveTextAttributes(const std::string& fontFamily, const Colour& colour,
                                   const LayoutFlags& flags, float size) {
    ResolvedText resolved;
    resolved.font = FontWithFamily(fontFamily, size);
    // Without the font the attributes are the platform's defaults: colour and paragraph style
    // are lost along with it.
    resolved.attributes = DefaultTextAttributes();
    if (resolved.font) {
        resolved.attributes.font = *resolved.font;
        resolved.attributes.colour = colour;
        resolved.attributes.paragraph = MakeParagraphStyle(flags);
    }
    return resolved;
}

// The rectangle the text is drawn into: the widget's, or with bit 2 of three or more flags the
// text's own height placed so that one line of the font sits centred in the widget's.
Rect TextRect(DrawBackend& backend, const std::string& text, const ResolvedText& resolved,
              const Rect& rect, const LayoutFlags& flags) {
    // The size test guards the read of flags[2]; a list of two flags therefore keeps the widget's
    // rectangle.
    if (flags.size() < 3 || !flags[2])
        return rect;
    // Measured without a width limit, so wrapping at the widget's width does not add to this
    // height.
    const float textHeight =
        backend.MeasureString(text, resolved.attributes, DrawBackend::kUnlimitedWidth).height;
    float lineHeight = 0;  // a missing font has no metrics
    if (resolved.font) {
        const FontMetrics metrics = backend.GetFontMetrics(*resolved.font);
        // The descender is negative, so subtracting it adds: 8 and -2 give a line of 10.
        lineHeight = static_cast<float>(metrics.ascender - metrics.descender);
    }
    // With y 6, height 40 and a line of 10, the bottom edge is 6 + 15 = 21. Since y grows upwards,
    // text taller than one line keeps that bottom edge and extends above it.
    return Rect{rect.x, rect.y + (rect.height - lineHeight) * 0.5f, rect.width, textHeight};
}

void DrawResolvedText(DrawBackend& backend, DrawOp op, const std::string& text,
                      const ResolvedText& resolved, const Rect& rect, const LayoutFlags& flags) {
    backend.DrawString(op, text, resolved.attributes,
                       TextRect(backend, text, resolved, rect, flags));
}

}  // namespace

const char* DrawOpName(DrawOp op) {
    switch (op) {
        case DrawOp::kDrawImage:
            return "DrawImage";
        case DrawOp::kDrawImagePart:
            return "DrawImagePart";
        case DrawOp::kDrawText:
            return "DrawText";
        case DrawOp::kDrawTextWithImage:
            return "DrawTextWithImage";
    }
    return "?";
}

// The initialiser saves the old pointer before the body replaces it. Only the address is kept, so
// the backend must outlive this object.
ScopedDrawBackend::ScopedDrawBackend(DrawBackend& backend) : previous_(g_current) {
    g_current = &backend;
}

// Nested scopes must end in reverse order of their creation, or an outer backend's pointer is put
// back at the wrong time.
ScopedDrawBackend::~ScopedDrawBackend() {
    g_current = previous_;
}

DrawBackend* CurrentDrawBackend() {
    return g_current;
}

std::optional<Font> FontWithFamily(const std::string& family, float size) {
    if (g_current == nullptr || !g_current->HasFontFamily(family))
        return std::nullopt;
    return Font{family, size};
}

ParagraphStyle MakeParagraphStyle(const LayoutFlags& flags) {
    ParagraphStyle style;
    style.spacingBefore = 0;
    for (size_t index = 0; index < flags.size(); ++index) {
        // Indices run upwards, so with bits 0 and 3 set kClip is assigned first and then replaced.
        // Bit 2 has no branch here because TextRect handles it.
        if (!flags[index])
            continue;
        if (index == 0)
            style.lineBreak = LineBreak::kClip;
        else if (index == 1)
            style.alignment = Alignment::kCentre;
        else if (index == 3)
            style.lineBreak = LineBreak::kTruncateMiddle;
    }
    return style;
}

void DrawImage(const PlatformImage* image, const Rect& rect) {
    if (image != nullptr && g_current != nullptr)
        g_current->DrawImage(DrawOp::kDrawImage, *image, rect, std::nullopt, 1.0f);
}

void DrawImagePart(const PlatformImage* image, const Rect& destination, const Rect& source) {
    if (image != nullptr && g_current != nullptr)
        g_current->DrawImage(DrawOp::kDrawImagePart, *image, destination, source, 1.0f);
}

void DrawText(const std::string& text, const std::string& fontFamily, const Colour& colour,
              const Rect& rect, const LayoutFlags& layoutFlags, float size, bool underline) {
    if (g_current == nullptr)
        return;
    // This path returns before the flags are looked at, so the paragraph style stays the default
    // and the rectangle is passed on unshifted.
    if (underline) {
        TextAttributes attributes = DefaultTextAttributes();
        attributes.font.size = size;
        attributes.colour = colour;
        attributes.underline = true;
        g_current->DrawString(DrawOp::kDrawText, text, attributes, rect);
        return;
    }
    const ResolvedText resolved = ResolveTextAttributes(fontFamily, colour, layoutFlags, size);
    DrawResolvedText(*g_current, DrawOp::kDrawText, text, resolved, rect, layoutFlags);
}

void DrawTextWithImage(const std::string& text, const std::string& fontFamily, const Colour& colour,
                       const Rect& rect, const LayoutFlags& layoutFlags, float size,
                       const PlatformImage* image, const Box& imageBox) {
    if (g_current == nullptr)
        return;
    const ResolvedText resolved = ResolveTextAttributes(fontFamily, colour, layoutFlags, size);
    DrawResolvedText(*g_current, DrawOp::kDrawTextWithImage, text, resolved, rect, layoutFlags);
    // Tested only after the text is drawn, so a null image still leaves the text.
    if (image == nullptr)
        return;
    // Uses the resolved font, which is the default one when the family is missing, so the image
    // follows the text as it was really drawn.
    float end = MeasureText(text, resolved.attributes.font, rect.width).width;
    // Text 40 wide centred in 100 leaves 30 on each side, so its right end is (40 + 100) / 2 = 70.
    if (FlagSet(layoutFlags, 1))
        end = (end + rect.width) * 0.5f;  // the right end of a centred text
    g_current->DrawImage(
        DrawOp::kDrawTextWithImage, *image,
        Rect{rect.x + imageBox.x + end, rect.y + imageBox.y, imageBox.width, imageBox.height},
        std::nullopt, colour.alpha);
}

Size MeasureText(const std::string& text, const Font& font, float width) {
    if (g_current == nullptr)
        return Size{};
    TextAttributes attributes = DefaultTextAttributes();
    attributes.font = font;
    return g_current->MeasureString(text, attributes, width);
}

}  // namespace ui
