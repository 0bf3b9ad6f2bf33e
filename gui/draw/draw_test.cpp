// The drawing operations' geometry and attributes, seen through the recording backend: paragraph
// styles, vertical centring, the fallback for a family that is not installed, underlining, the
// trailing image of a link, and what happens without a backend.
#include "gui/draw/draw.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/draw/recording_backend.h"

namespace ui {
namespace {

// The three colour components differ from one another and from the default black, so a swapped or
// lost component shows up in a comparison.
constexpr Colour kInk{0.2f, 0.4f, 0.6f, 1.0f};

// Each row gives a flag list and the style it must produce; lists shorter than four flags also
// check that missing bits count as clear.
TEST(MakeParagraphStyleTest, FlagsByIndex) {
    struct Case {
        const char* name;
        LayoutFlags flags;
        LineBreak lineBreak;
        Alignment alignment;
    };
    const Case cases[] = {
        {"no flags: platform defaults", {}, LineBreak::kWordWrap, Alignment::kLeft},
        {"centred only", {false, true}, LineBreak::kWordWrap, Alignment::kCentre},
        {"button layout", {true, true, true}, LineBreak::kClip, Alignment::kCentre},
        {"clip", {true}, LineBreak::kClip, Alignment::kLeft},
        {"truncate wins over clip",
         {true, false, false, true},
         LineBreak::kTruncateMiddle,
         Alignment::kLeft},
        {"truncate alone",
         {false, false, false, true},
         LineBreak::kTruncateMiddle,
         Alignment::kLeft},
        {"bits from 4 up do nothing",
         {false, false, false, false, true, true},
         LineBreak::kWordWrap,
         Alignment::kLeft},
        {"vertical centring is not a paragraph matter",
         {false, false, true},
         LineBreak::kWordWrap,
         Alignment::kLeft},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, as the expectations below are shared by all
        // rows.
        SCOPED_TRACE(c.name);
        const ParagraphStyle style = MakeParagraphStyle(c.flags);
        EXPECT_EQ(style.lineBreak, c.lineBreak);
        EXPECT_EQ(style.alignment, c.alignment);
        EXPECT_EQ(style.spacingBefore, 0);
    }
}

// Makes a recording backend current for each test and gives it a small blank image to draw.
// Members are built in declaration order and destroyed in reverse, so backend_ must stay declared
// before current_: the scope object refers to it and has to restore the previous backend while it
// still exists.
class DrawTest : public ::testing::Test {
protected:
    DrawTest() : backend_(std::set<std::string>{"Body"}), current_(backend_) {}

    const std::vector<DrawCall>& Calls() const { return backend_.calls(); }

    RecordingBackend backend_;  // "Body" and the default family are installed
    ScopedDrawBackend current_;
    std::unique_ptr<PlatformImage> icon_ = PlatformImage::CreateBlank("icon.png", 10, 10);
};

// Compares what reaches the backend with the expected rectangle and attributes. The same widget
// rectangle serves in every row, so a difference in drawnRect comes from the flags or the family
// alone.
TEST_F(DrawTest, TextRectanglesAndAttributes) {
    struct Case {
        const char* name;
        std::string family;
        LayoutFlags flags;
        Rect rect;
        Rect drawnRect;
        TextAttributes attributes;
    };
    TextAttributes body;
    body.font = Font{"Body", 10};
    body.colour = kInk;
    // The expected attributes build on each other: centred is body plus alignment, button is
    // centred plus clipping. The row with only two flags also expects button, because bits 0 and 1
    // still shape the paragraph while the rectangle stays put.
    TextAttributes centred = body;
    centred.paragraph.alignment = Alignment::kCentre;
    TextAttributes button = centred;
    button.paragraph.lineBreak = LineBreak::kClip;
    // The model's line is the font size high: 10 points of text centred in 40.
    const Case cases[] = {
        {"plain", "Body", {}, {5, 6, 100, 40}, {5, 6, 100, 40}, body},
        {"centred horizontally only",
         "Body",
         {false, true},
         {5, 6, 100, 40},
         {5, 6, 100, 40},
         centred},
        {"button layout centres vertically",
         "Body",
         {true, true, true},
         {5, 6, 100, 40},
         {5, 6 + 15, 100, 10},
         button},
        {"vertical centring needs a third flag",
         "Body",
         {true, true},
         {5, 6, 100, 40},
         {5, 6, 100, 40},
         button},
        // Without the font the default attributes hold (12 points, black, no paragraph style)
        // and the line height is 0, so the text's top half sits above the middle.
        {"family not installed",
         "Missing",
         {true, true, true},
         {5, 6, 100, 40},
         {5, 6 + 20, 100, 12},
         DefaultTextAttributes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous row's call; otherwise the count below would grow and Calls()[0] would
        // be the first row's.
        backend_.Clear();
        DrawText("Hello", c.family, kInk, c.rect, c.flags, 10, false);
        // An ASSERT, not an EXPECT, so that the test stops here instead of indexing an empty list.
        ASSERT_EQ(Calls().size(), 1u);
        const DrawCall& call = Calls()[0];
        EXPECT_EQ(call.op, DrawOp::kDrawText);
        EXPECT_EQ(call.kind, DrawCall::Kind::kText);
        EXPECT_EQ(call.text, "Hello");
        // Exact float comparison works because the sums come out exact: (40 - 10) / 2 = 15 with
        // the font, (40 - 0) / 2 = 20 without it. In the latter case the height is the default 12,
        // not the requested 10.
        EXPECT_EQ(call.rect, c.drawnRect);
        EXPECT_EQ(call.attributes, c.attributes);
    }
}

// Passes an installed family and all three flags, bit 2 included, so that the unchanged rectangle
// and default paragraph style prove they were ignored.
TEST_F(DrawTest, UnderlinedTextUsesTheSystemFontAndIgnoresFamilyAndFlags) {
    DrawText("Help", "Body", kInk, Rect{1, 2, 50, 20}, LayoutFlags{true, true, true}, 9, true);
    ASSERT_EQ(Calls().size(), 1u);
    TextAttributes expected = DefaultTextAttributes();
    expected.font.size = 9;
    expected.colour = kInk;
    expected.underline = true;
    EXPECT_EQ(Calls()[0].attributes, expected);
    EXPECT_EQ(Calls()[0].rect, (Rect{1, 2, 50, 20}));
}

// The box offset 3, 4 is added to the widget's corner 20, 30 and to the text's end. Left-aligned
// that gives x = 20 + 3 + 40 = 63; centred, the end is (40 + 100) / 2 = 70, so x = 93.
TEST_F(DrawTest, TrailingImageOfALink) {
    struct Case {
        const char* name;
        LayoutFlags flags;
        float alpha;
        Rect imageRect;
    };
    // "abcdefgh" at 10 points is 40 points wide in the model.
    const Case cases[] = {
        {"left-aligned: after the text's end", {}, 1.0f, {20 + 3 + 40, 30 + 4, 10, 10}},
        {"centred 100 wide: at the centred text's right end",
         {false, true},
         1.0f,
         {20 + 3 + 70, 30 + 4, 10, 10}},
        {"the colour's alpha is the image's opacity", {}, 0.5f, {20 + 3 + 40, 30 + 4, 10, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.Clear();
        Colour colour = kInk;
        colour.alpha = c.alpha;
        DrawTextWithImage("abcdefgh", "Body", colour, Rect{20, 30, 100, 20}, c.flags, 10,
                          icon_.get(), Box{3, 4, 10, 10});
        // The text is recorded first and the image second, both under the same operation, so kind
        // is what tells them apart.
        ASSERT_EQ(Calls().size(), 2u);
        EXPECT_EQ(Calls()[0].kind, DrawCall::Kind::kText);
        EXPECT_EQ(Calls()[0].op, DrawOp::kDrawTextWithImage);
        const DrawCall& image = Calls()[1];
        EXPECT_EQ(image.kind, DrawCall::Kind::kImage);
        EXPECT_EQ(image.op, DrawOp::kDrawTextWithImage);
        EXPECT_EQ(image.image, "icon.png");
        EXPECT_EQ(image.rect, c.imageRect);
        // No source rectangle means the whole image is scaled into the box.
        EXPECT_FALSE(image.source.has_value());
        EXPECT_EQ(image.fraction, c.alpha);
    }
}

TEST_F(DrawTest, TrailingImageWithoutImageDrawsTheTextOnly) {
    DrawTextWithImage("abc", "Body", kInk, Rect{0, 0, 100, 20}, {}, 10, nullptr, Box{});
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].kind, DrawCall::Kind::kText);
}

// The two null calls come after the real ones; a count of exactly two shows that they recorded
// nothing.
TEST_F(DrawTest, ImagesWholeAndInPart) {
    DrawImage(icon_.get(), Rect{1, 2, 30, 40});
    DrawImagePart(icon_.get(), Rect{5, 6, 7, 8}, Rect{1, 0, 7, 8});
    DrawImage(nullptr, Rect{1, 2, 3, 4});
    DrawImagePart(nullptr, Rect{1, 2, 3, 4}, Rect{0, 0, 3, 4});
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[0].op, DrawOp::kDrawImage);
    EXPECT_EQ(Calls()[0].rect, (Rect{1, 2, 30, 40}));
    EXPECT_FALSE(Calls()[0].source.has_value());
    EXPECT_EQ(Calls()[0].fraction, 1.0f);
    EXPECT_EQ(Calls()[1].op, DrawOp::kDrawImagePart);
    EXPECT_EQ(Calls()[1].rect, (Rect{5, 6, 7, 8}));
    EXPECT_EQ(Calls()[1].source, (Rect{1, 0, 7, 8}));
}

// Four characters at 10 points measure 4 x 5 = 20 wide and fit in 100. Eight measure 40, which at
// width 15 takes three lines, hence 30 high, and the width is reported as 15.
TEST_F(DrawTest, MeasureTextUsesTheFontAndTheWidth) {
    EXPECT_EQ(MeasureText("abcd", Font{"Body", 10}, 100), (Size{20, 10}));
    // Wider than the width: the model wraps into as many lines as needed.
    EXPECT_EQ(MeasureText("abcdefgh", Font{"Body", 10}, 15), (Size{15, 30}));
}

TEST_F(DrawTest, FontWithFamilyAnswersNoneForAFamilyNotInstalled) {
    EXPECT_EQ(FontWithFamily("Body", 11), (Font{"Body", 11}));
    EXPECT_FALSE(FontWithFamily("Missing", 11).has_value());
}

// Uses TEST rather than the fixture, which would make a backend current. With nothing to record
// into, the two drawing calls are only required to return normally.
TEST(DrawWithoutBackendTest, NothingIsDrawnAndTextsMeasureNothing) {
    // Checks the precondition: a backend left current by an earlier test would make the rest
    // meaningless.
    ASSERT_EQ(CurrentDrawBackend(), nullptr);
    auto image = PlatformImage::CreateBlank("x.png", 4, 4);
    DrawImage(image.get(), Rect{0, 0, 4, 4});
    DrawText("x", "Sans", kInk, Rect{0, 0, 4, 4}, {}, 10, false);
    EXPECT_EQ(MeasureText("abc", Font{"Sans", 10}, 100), (Size{0, 0}));
    EXPECT_FALSE(FontWithFamily("Sans", 10).has_value());
}

// Checks the pointer at each level, including the return to null after the outermost scope, which
// the test without a backend relies on.
TEST(ScopedDrawBackendTest, NestedBackendsRestoreTheOuterOne) {
    RecordingBackend outer;
    RecordingBackend inner;
    {
        ScopedDrawBackend a(outer);
        {
            ScopedDrawBackend b(inner);
            EXPECT_EQ(CurrentDrawBackend(), &inner);
        }
        EXPECT_EQ(CurrentDrawBackend(), &outer);
    }
    EXPECT_EQ(CurrentDrawBackend(), nullptr);
}

}  // namespace
}  // namespace ui
