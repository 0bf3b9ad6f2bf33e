/*
 * Measures text by plain arithmetic and appends each draw request to a list instead of painting
 * it, so geometry can be compared exactly. Measuring and drawing are independent: DrawString
 * stores the rectangle it is handed without wrapping or clipping the text. Records stay in the
 * order of the calls until Clear.
 */
#include "gui/draw/recording_backend.h"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// Skips UTF-8 continuation bytes (10xxxxxx), so the two bytes 0xC3 0xA9 count as one character.
size_t CodePoints(const std::string& text, size_t begin, size_t end) {
    size_t count = 0;
    for (size_t i = begin; i < end; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80)
            ++count;
    }
    return count;
}

}  // namespace

// No set at all accepts every family, while an empty set still accepts the default one.
bool RecordingBackend::HasFontFamily(const std::string& family) {
    return !installed_ || family == kDefaultFontFamily || installed_->count(family) != 0;
}

FontMetrics RecordingBackend::GetFontMetrics(const Font& font) {
    return FontMetrics{font.size * 0.8f, font.size * -0.2f};
}

Size RecordingBackend::MeasureString(const std::string& text, const TextAttributes& attributes,
                                     float width) {
    const float advance = attributes.font.size * 0.5f;
    const bool limited = width >= 0 && attributes.paragraph.lineBreak == LineBreak::kWordWrap;
    float widest = 0;
    size_t lines = 0;
    size_t begin = 0;
    while (true) {
        // A text without "\n" ends at its size, so empty text is one line and "a\n" is two.
        const size_t end = std::min(text.find('\n', begin), text.size());
        const float lineWidth = static_cast<float>(CodePoints(text, begin, end)) * advance;
        // At font size 20, ten characters are 100 wide; a limit of 30 gives ceil(3.33) = 4 lines,
        // 30 wide. Testing width > 0 keeps a zero limit out of the division.
        if (limited && width > 0 && lineWidth > width) {
            lines += static_cast<size_t>(std::ceil(lineWidth / width));
            widest = std::max(widest, width);
        } else {
            lines += 1;
            widest = std::max(widest, lineWidth);
        }
        if (end >= text.size())
            break;
        begin = end + 1;
    }
    return Size{widest, static_cast<float>(lines) * attributes.font.size};
}

void RecordingBackend::DrawString(DrawOp op, const std::string& text,
                                  const TextAttributes& attributes, const Rect& rect) {
    DrawCall call;
    call.op = op;
    call.kind = DrawCall::Kind::kText;
    call.rect = rect;
    call.text = text;
    call.attributes = attributes;
    calls_.push_back(std::move(call));
}

void RecordingBackend::DrawImage(DrawOp op, const PlatformImage& image, const Rect& destination,
                                 const std::optional<Rect>& source, float fraction) {
    DrawCall call;
    call.op = op;
    call.kind = DrawCall::Kind::kImage;
    call.rect = destination;
    // Copies the name, so the record does not depend on the image's lifetime.
    call.image = image.name();
    call.source = source;
    call.fraction = fraction;
    calls_.push_back(std::move(call));
}

}  // namespace ui
