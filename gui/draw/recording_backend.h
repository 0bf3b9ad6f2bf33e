// ui::RecordingBackend: a drawing backend that paints nothing and records every call, with its
// rectangles, text, attributes and image, for tests of geometry.
//
// Its text services are a fixed model, the same on every machine: every character (code point)
// is half the font size wide, a line is the font size high (ascender 0.8 of the size, descender
// -0.2), paragraphs break at "\n", and a paragraph wider than a width limit takes as many lines
// as the limit goes into its width (rounded up). Which families are installed is the caller's
// choice.
//
// Threads: one thread at a time.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/draw/draw.h"

namespace ui {

struct DrawCall {
    enum class Kind { kText, kImage };

    DrawOp op = DrawOp::kDrawImage;  // the operation that issued the call
    Kind kind = Kind::kImage;
    Rect rect;  // the destination, in drawing coordinates
    // Images:
    std::string image;           // the image's name
    std::optional<Rect> source;  // none: the whole image
    float fraction = 1;
    // Texts:
    std::string text;
    TextAttributes attributes;
};

class RecordingBackend : public DrawBackend {
public:
    // Every family counts as installed.
    RecordingBackend() = default;
    // Only the families of `installed` and the default family count as installed.
    explicit RecordingBackend(std::set<std::string> installed) : installed_(std::move(installed)) {}

    bool HasFontFamily(const std::string& family) override;
    FontMetrics GetFontMetrics(const Font& font) override;
    Size MeasureString(const std::string& text, const TextAttributes& attributes,
                       float width) override;
    void DrawString(DrawOp op, const std::string& text, const TextAttributes& attributes,
                    const Rect& rect) override;
    void DrawImage(DrawOp op, const PlatformImage& image, const Rect& destination,
                   const std::optional<Rect>& source, float fraction) override;

    const std::vector<DrawCall>& calls() const { return calls_; }
    void Clear() { calls_.clear(); }

private:
    std::optional<std::set<std::string>> installed_;
    std::vector<DrawCall> calls_;
};

}  // namespace ui
