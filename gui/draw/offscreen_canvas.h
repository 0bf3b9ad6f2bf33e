// ui::OffscreenCanvas: an image in memory to draw a screen into, without a display, and to
// write out as a PNG. Used by the render tool and the tests.
//
// The canvas starts transparent. Its backend() is a CairoBackend over the whole image, so the
// view's drawing coordinates (origin bottom-left) map onto it as they map onto the window.
//
// Threads: one thread at a time (drawing is the main thread's).
#pragma once

#include <memory>
#include <string>

#include "gui/draw/cairo_backend.h"

typedef struct _cairo_surface cairo_surface_t;

namespace ui {

class OffscreenCanvas {
public:
    // An image of `width` x `height` points at one pixel a point; sizes below 1 become 1.
    OffscreenCanvas(int width, int height);
    ~OffscreenCanvas();
    OffscreenCanvas(const OffscreenCanvas&) = delete;
    OffscreenCanvas& operator=(const OffscreenCanvas&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // False when cairo could not make the image (out of memory); drawing then does nothing.
    bool ok() const;
    DrawBackend& backend() { return *backend_; }

    // Writes the image as a PNG file; false when it cannot be written.
    bool WritePng(const std::string& path);

private:
    int width_;
    int height_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
    std::unique_ptr<CairoBackend> backend_;
};

}  // namespace ui
