// The cairo backend on an offscreen canvas, decoding images and the image cache. Placement is
// checked by where ink lands (the bounding box of the pixels drawn), never by pixel values.
#include "gui/draw/cairo_backend.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "gui/draw/font_leaks_test_support.h"
#include "gui/draw/image_cache.h"
#include "gui/draw/offscreen_canvas.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace ui {
namespace {

// The smallest device rectangle (x, y down) holding every pixel with some alpha; width 0 when
// none has.
struct InkBox {
    int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

// Starts from an inverted box (left at the width, right at 0) so the first inked pixel sets all
// four sides. A right side still 0 means no pixel had alpha, as an inked one makes it at least 1.
InkBox FindInk(cairo_surface_t* surface) {
    // Cairo may hold drawing back, so it must be flushed before the pixels are read directly.
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    InkBox box{width, height, 0, 0};
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
        for (int x = 0; x < width; ++x) {
            // An ARGB32 pixel is one native-endian 32-bit word with alpha in its top byte, so the
            // shift works whatever the byte order.
            if ((row[x] >> 24) == 0)
                continue;
            box.left = std::min(box.left, x);
            box.top = std::min(box.top, y);
            box.right = std::max(box.right, x + 1);
            box.bottom = std::max(box.bottom, y + 1);
        }
    }
    if (box.right == 0)
        return InkBox{};
    return box;
}

// A PNG `width` x `height` at `path`, opaque in its lower `opaqueRows` rows (y down) and clear
// above them.
void WritePng(const std::string& path, int width, int height, int opaqueRows) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0.1, 0.2, 0.3, 1);
    // Cairo counts y down, so a height of 8 with 4 opaque rows fills rows 4 to 7.
    cairo_rectangle(cr, 0, height - opaqueRows, width, opaqueRows);
    cairo_fill(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
}

class CairoBackendTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }

    // Draws into a fresh 100 x 50 canvas and returns the canvas's ink.
    template <typename Draw>
    InkBox InkOf(Draw draw) {
        // The callback runs while this canvas's backend is the current one, since DrawImage and
        // DrawText take no backend. The result goes through a PNG file and back, so FindInk reads
        // what the canvas wrote. Each call uses the name canvas.png, so a test must not give its
        // own image that name.
        OffscreenCanvas canvas(100, 50);
        EXPECT_TRUE(canvas.ok());
        {
            ScopedDrawBackend current(canvas.backend());
            draw();
        }
        const std::string path = folder_ / "canvas.png";
        EXPECT_TRUE(canvas.WritePng(path));
        cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
        const InkBox ink = FindInk(surface);
        cairo_surface_destroy(surface);
        return ink;
    }

    ostv::testing::TempFolder folder_;
};

// The image is opaque all over, so its ink must fill the destination exactly. For the scaled case,
// y 20 and height 5 on a canvas 50 high give a top of 50 - 20 - 5 = 25 and a bottom of 30.
TEST_F(CairoBackendTest, RectanglesAreTurnedOverOnceFromBottomUp) {
    const std::string path = folder_ / "full.png";
    WritePng(path, 8, 8, 8);
    auto image = PlatformImage::LoadFile("full.png", path);
    ASSERT_NE(image, nullptr);
    struct Case {
        const char* name;
        Rect rect;
        InkBox ink;  // device coordinates, y down, on a 100 x 50 canvas
    };
    const Case cases[] = {
        {"bottom-left corner", {0, 0, 20, 10}, {0, 40, 20, 50}},
        {"top-right corner", {80, 40, 20, 10}, {80, 0, 100, 10}},
        {"scaled into the middle", {10, 20, 30, 5}, {10, 25, 40, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InkBox ink = InkOf([&] { DrawImage(image.get(), c.rect); });
        EXPECT_EQ(ink.left, c.ink.left);
        EXPECT_EQ(ink.top, c.ink.top);
        EXPECT_EQ(ink.right, c.ink.right);
        EXPECT_EQ(ink.bottom, c.ink.bottom);
    }
}

TEST_F(CairoBackendTest, SourceRectanglesAreBottomUpWithinTheImage) {
    // Opaque in its lower half only: the source (0, 0, 8, 4) is the opaque half, (0, 4, 8, 4)
    // the clear one.
    const std::string path = folder_ / "half.png";
    WritePng(path, 8, 8, 4);
    auto image = PlatformImage::LoadFile("half.png", path);
    ASSERT_NE(image, nullptr);
    const InkBox lower = InkOf([&] {
        DrawImagePart(image.get(), Rect{10, 10, 40, 20}, Rect{0, 0, 8, 4});
    });
    EXPECT_EQ(lower.width(), 40);
    EXPECT_EQ(lower.height(), 20);
    const InkBox upper = InkOf([&] {
        DrawImagePart(image.get(), Rect{10, 10, 40, 20}, Rect{0, 4, 8, 4});
    });
    // No ink at all also shows that enlarging five times blends in nothing from the opaque row
    // next to the source.
    EXPECT_EQ(upper.width(), 0);
}

// One bad call could put the context into an error that makes cairo ignore later ones, so they all
// run on one canvas with a valid draw last. The refused rectangles with ordinary coordinates start
// at x 0, so ink beginning at 50 shows they left nothing.
TEST_F(CairoBackendTest, DegenerateRectanglesDrawNothingAndLeaveTheContextUsable) {
    const std::string path = folder_ / "dot.png";
    WritePng(path, 4, 4, 4);
    auto image = PlatformImage::LoadFile("dot.png", path);
    ASSERT_NE(image, nullptr);
    const InkBox ink = InkOf([&] {
        DrawImage(image.get(), Rect{0, 0, 0, 10});
        DrawImage(image.get(), Rect{0, 0, -5, 10});
        DrawImage(image.get(), Rect{1e30f, 0, 10, 10});
        DrawImagePart(image.get(), Rect{0, 0, 10, 10}, Rect{0, 0, 0, 0});
        DrawText("x", "DejaVu Sans", Colour{0, 0, 0, 1}, Rect{0, 0, 1e30f, 10}, {}, 10, false);
        DrawImage(image.get(), Rect{50, 0, 10, 10});  // still drawn afterwards
    });
    EXPECT_EQ(ink.left, 50);
    EXPECT_EQ(ink.right, 60);
}

// The rectangle leaves 30 rows for a line of about half that, so the limits of 16 and 26 tell text
// at the top from text centred or at the foot.
TEST_F(CairoBackendTest, TextIsDrawnFromTheTopOfItsRectangleAndClippedToIt) {
    const InkBox ink = InkOf([] {
        DrawText("Hello", "DejaVu Sans", Colour{0, 0, 0, 1}, Rect{10, 10, 80, 30}, {}, 12, false);
    });
    ASSERT_GT(ink.width(), 0);
    // The rectangle is rows 10 to 40 of the canvas (y down); a 12-point line sits at its top.
    EXPECT_GE(ink.left, 10);
    EXPECT_GE(ink.top, 10);
    EXPECT_LT(ink.top, 16);
    EXPECT_LE(ink.bottom, 26);
    const InkBox clipped = InkOf([] {
        DrawText("Hello", "DejaVu Sans", Colour{0, 0, 0, 1}, Rect{10, 10, 12, 30}, {true}, 12,
                 false);
    });
    EXPECT_GE(clipped.left, 10);
    EXPECT_LE(clipped.right, 22);
}

// DrawString centres sideways but starts at the top of its rectangle, so the vertical centring
// checked here has to come from the rectangle it is handed.
TEST_F(CairoBackendTest, CentredClippedTextIsCentredInItsRectangle) {
    const InkBox ink = InkOf([] {
        DrawText("ab", "DejaVu Sans", Colour{0, 0, 0, 1}, Rect{0, 0, 100, 50},
                 LayoutFlags{true, true, true}, 12, false);
    });
    ASSERT_GT(ink.width(), 0);
    // The tolerances allow for ink not filling its logical box: side bearings shift it sideways,
    // and "ab" has no descender.
    EXPECT_NEAR((ink.left + ink.right) / 2.0, 50, 3);
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 25, 5);
}

TEST_F(CairoBackendTest, FontsAndMeasures) {
    // The canvas only supplies a context, as nothing is drawn; the test needs DejaVu Sans
    // installed where it runs.
    OffscreenCanvas canvas(10, 10);
    DrawBackend& backend = canvas.backend();
    EXPECT_TRUE(backend.HasFontFamily("DejaVu Sans"));
    EXPECT_FALSE(backend.HasFontFamily("dejavu sans"));  // names are exact
    EXPECT_FALSE(backend.HasFontFamily("Corvalen"));
    const FontMetrics metrics = backend.GetFontMetrics(Font{"DejaVu Sans", 20});
    EXPECT_GT(metrics.ascender, 10);
    // Pango itself reports a positive descent, so this checks that it was negated.
    EXPECT_LT(metrics.descender, 0);

    TextAttributes attributes = DefaultTextAttributes();
    attributes.font = Font{"DejaVu Sans", 12};
    const std::string text = "one two three four five six seven eight nine ten";
    const Size line = backend.MeasureString(text, attributes, DrawBackend::kUnlimitedWidth);
    const Size wrapped = backend.MeasureString(text, attributes, 60);
    EXPECT_GT(line.width, 60);
    EXPECT_LE(wrapped.width, 60);
    EXPECT_GT(wrapped.height, 2 * line.height);
    // Invalid UTF-8 is laid out, not refused.
    EXPECT_GT(backend.MeasureString("ab\xff\xfe", attributes, 100).width, 0);
}

TEST_F(CairoBackendTest, CanvasWritesAPngOfItsSize) {
    OffscreenCanvas canvas(37, 21);
    const std::string path = folder_ / "out.png";
    ASSERT_TRUE(canvas.WritePng(path));
    auto image = PlatformImage::LoadFile("out.png", path);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width(), 37);
    EXPECT_EQ(image->height(), 21);
    // The folder is never created and writing does not create it, so the failure must show in the
    // return value.
    EXPECT_FALSE(canvas.WritePng(folder_ / "missing-folder/out.png"));
}

TEST_F(CairoBackendTest, ImageFilesThatCannotBeUsed) {
    ASSERT_TRUE(ostv::testing::WriteFile(folder_ / "text.png", "not an image"));
    WritePng(folder_ / "wide.png", PlatformImage::kMaxDimension + 1, 1, 1);
    WritePng(folder_ / "good.png", 3, 2, 2);
    // The pipe has no writer and /dev/zero has no end, so a loader that opened and read them would
    // hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((folder_ / "fifo.png").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder_ / "zero.png");
    ASSERT_TRUE(ostv::testing::WriteFile(folder_ / "empty.png", ""));
    struct Case {
        const char* name;
        std::string file;
        bool loads;
    };
    const Case cases[] = {
        {"missing", "none.png", false},
        {"not an image", "text.png", false},
        {"empty", "empty.png", false},
        {"wider than the limit", "wide.png", false},
        // Neither is waited on or read: a pipe without a writer would hold the window.
        {"a named pipe", "fifo.png", false},
        {"a link to /dev/zero", "zero.png", false},
        {"good", "good.png", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = PlatformImage::LoadFile(c.file, folder_ / c.file);
        EXPECT_EQ(image != nullptr, c.loads);
        if (image) {
            EXPECT_EQ(image->name(), c.file);
            EXPECT_EQ(image->width(), 3);
            EXPECT_EQ(image->height(), 2);
        }
    }
}

// Points OSTV_MAIN_BUNDLE at a temporary bundle, so ImageCache looks in that folder's
// Contents/Resources. The tests never clear the cache, so each uses file names of its own.
class ImageCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bundle_.ok());
        std::filesystem::create_directories(Resources());
    }
    std::string Resources() const { return bundle_ / "Contents/Resources"; }

    ostv::testing::TempFolder bundle_;
    // Has to be declared after bundle_, since members are built in order and this initialiser uses
    // its path; the variable is therefore set before SetUp runs.
    ostv::testing::ScopedEnv mainBundle_{"OSTV_MAIN_BUNDLE", bundle_.path().c_str()};
};

TEST_F(ImageCacheTest, AnImageIsLoadedOnceAndKept) {
    WritePng(Resources() + "/cache-kept.png", 5, 4, 4);
    const PlatformImage* first = ImageCache("cache-kept.png");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width(), 5);
    std::filesystem::remove(Resources() + "/cache-kept.png");
    // With the file gone, the same pointer can only come from the cache.
    EXPECT_EQ(ImageCache("cache-kept.png"), first);
}

TEST_F(ImageCacheTest, AMissingImageIsLookedForOnce) {
    EXPECT_EQ(ImageCache("cache-missing.png"), nullptr);
    WritePng(Resources() + "/cache-missing.png", 5, 4, 4);
    // The file exists by now, so nullptr shows that the failed lookup was remembered too.
    EXPECT_EQ(ImageCache("cache-missing.png"), nullptr);
}

TEST_F(ImageCacheTest, NamesThatLeaveTheResourcesFolderAreRefused) {
    // This is a loadable image exactly where "../outside.png" leads from Contents/Resources, so
    // nullptr for that name means it was refused and not just missing.
    WritePng(bundle_ / "Contents/outside.png", 2, 2, 2);
    for (const char* name : {"../outside.png", "sub/x.png", "", ".", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ImageCache(name), nullptr);
    }
}

}  // namespace
}  // namespace ui
