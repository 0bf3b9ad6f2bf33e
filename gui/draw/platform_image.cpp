#include "gui/draw/platform_image.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <utility>

#include "core/file/file_utils.h"

namespace ui {
namespace {

// Premultiplies one 8-bit component by an 8-bit alpha, rounding.
inline uint32_t Premultiply(uint32_t component, uint32_t alpha) {
    const uint32_t t = component * alpha + 0x80;
    return (t + (t >> 8)) >> 8;
}

// Copies a pixbuf (8-bit RGB or RGBA) into a new ARGB32 surface; null when cairo cannot make one.
cairo_surface_t* SurfaceFromPixbuf(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool hasAlpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < (hasAlpha ? 4 : 3)) {
        return nullptr;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_surface_flush(surface);
    const guchar* source = gdk_pixbuf_read_pixels(pixbuf);
    const int sourceStride = gdk_pixbuf_get_rowstride(pixbuf);
    unsigned char* target = cairo_image_surface_get_data(surface);
    const int targetStride = cairo_image_surface_get_stride(surface);
    for (int row = 0; row < height; ++row) {
        const guchar* in = source + static_cast<ptrdiff_t>(row) * sourceStride;
        auto* out =
            reinterpret_cast<uint32_t*>(target + static_cast<ptrdiff_t>(row) * targetStride);
        for (int column = 0; column < width; ++column, in += channels) {
            const uint32_t alpha = hasAlpha ? in[3] : 0xff;
            out[column] = (alpha << 24) | (Premultiply(in[0], alpha) << 16) |
                          (Premultiply(in[1], alpha) << 8) | Premultiply(in[2], alpha);
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

// The image's size as its header gives it; false when no loader knows the bytes. Asking for
// a size of 0 x 0 as soon as the header is read makes the loader stop before it decodes (and
// allocates) anything, as gdk_pixbuf_get_file_info does for a path.
bool ReadImageSize(const std::string& bytes, int* width, int* height) {
    struct Size {
        int width = 0;
        int height = 0;
        bool known = false;
    } size;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    g_signal_connect(loader, "size-prepared",
                     G_CALLBACK(+[](GdkPixbufLoader* self, int w, int h, gpointer data) {
                         auto* found = static_cast<Size*>(data);
                         found->width = w;
                         found->height = h;
                         found->known = true;
                         gdk_pixbuf_loader_set_size(self, 0, 0);
                     }),
                     &size);
    constexpr size_t kStep = 4096;  // the headers the loaders know fit well within a step
    for (size_t at = 0; at < bytes.size() && !size.known; at += kStep) {
        const size_t length = bytes.size() - at < kStep ? bytes.size() - at : kStep;
        if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at),
                                     length, nullptr)) {
            break;  // not an image, or (once the size is known) the stop asked for above
        }
    }
    gdk_pixbuf_loader_close(loader, nullptr);  // stopped early: its complaint is expected
    g_object_unref(loader);
    *width = size.width;
    *height = size.height;
    return size.known;
}

// The decoded image (a new reference); null when the bytes do not decode.
GdkPixbuf* Decode(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr)
        g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace

PlatformImage::PlatformImage(std::string name, cairo_surface_t* surface)
    : name_(std::move(name)),
      surface_(surface),
      width_(cairo_image_surface_get_width(surface)),
      height_(cairo_image_surface_get_height(surface)) {}

PlatformImage::~PlatformImage() {
    cairo_surface_destroy(surface_);
}

std::unique_ptr<PlatformImage> PlatformImage::LoadFile(const std::string& name,
                                                       const std::string& path) {
    // The bytes come through the file layer, which opens a regular file only: a named pipe in
    // the bundle would hold the window's thread in gdk-pixbuf's own open for ever.
    std::string bytes;
    if (Corvalen::File::ReadSmallFile(path.c_str(), kMaxFileSize, &bytes) !=
            Corvalen::File::SmallFileResult::kRead ||
        bytes.empty()) {
        return nullptr;
    }
    // The size first, so an oversized image is refused before it is decoded.
    int width = 0;
    int height = 0;
    if (!ReadImageSize(bytes, &width, &height) || width < 1 || height < 1 ||
        width > kMaxDimension || height > kMaxDimension) {
        return nullptr;
    }
    GdkPixbuf* pixbuf = Decode(bytes);
    if (pixbuf == nullptr)
        return nullptr;
    // The header and the decoded image may disagree; keep the bound.
    cairo_surface_t* surface = nullptr;
    if (gdk_pixbuf_get_width(pixbuf) <= kMaxDimension &&
        gdk_pixbuf_get_height(pixbuf) <= kMaxDimension) {
        surface = SurfaceFromPixbuf(pixbuf);
    }
    g_object_unref(pixbuf);
    if (surface == nullptr)
        return nullptr;
    return std::unique_ptr<PlatformImage>(new PlatformImage(name, surface));
}

std::unique_ptr<PlatformImage> PlatformImage::CreateBlank(const std::string& name, int width,
                                                          int height) {
    width = width < 1 ? 1 : (width > kMaxDimension ? kMaxDimension : width);
    height = height < 1 ? 1 : (height > kMaxDimension ? kMaxDimension : height);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    return std::unique_ptr<PlatformImage>(new PlatformImage(name, surface));
}

}  // namespace ui
