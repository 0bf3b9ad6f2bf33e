// ui::PlatformImage: one decoded bundle image, held as a cairo image surface (ARGB32,
// premultiplied) that the cairo backend paints from.
//
// Images come from the image cache (image_cache.h), which keeps them for the life of the program;
// widgets only borrow them. An image is never changed after it is made, so reading one from
// several threads is safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace ui {

class PlatformImage {
public:
    // Largest width or height accepted from a file; larger images count as unreadable, so a
    // hostile file cannot make us allocate gigabytes.
    static constexpr int kMaxDimension = 8192;
    // Largest image file read.
    static constexpr size_t kMaxFileSize = 64u << 20;

    // Decodes the file at `path` with gdk-pixbuf; null when it is missing, no regular file (a
    // named pipe or a device is never waited on or read), larger than kMaxFileSize, not an image
    // the loaders know, or larger than kMaxDimension either way. `name` is kept for the record.
    static std::unique_ptr<PlatformImage> LoadFile(const std::string& name,
                                                   const std::string& path);
    // A transparent image of the given size (at least 1 x 1), for tests and tools.
    static std::unique_ptr<PlatformImage> CreateBlank(const std::string& name, int width,
                                                      int height);

    ~PlatformImage();
    PlatformImage(const PlatformImage&) = delete;
    PlatformImage& operator=(const PlatformImage&) = delete;

    const std::string& name() const { return name_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // The surface, owned by the image.
    cairo_surface_t* surface() const { return surface_; }

private:
    // Takes over `surface` (an ARGB32 image surface).
    PlatformImage(std::string name, cairo_surface_t* surface);

    std::string name_;
    cairo_surface_t* surface_;
    int width_;
    int height_;
};

}  // namespace ui
