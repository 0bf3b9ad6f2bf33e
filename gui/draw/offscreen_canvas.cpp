/*
 * Ties a cairo surface, a context on it and a backend over that context into one object, released
 * in reverse order.
 */
#include "gui/draw/offscreen_canvas.h"

#include <cairo.h>

#include <algorithm>

namespace ui {

// Members initialise in declaration order, so the surface sees the sizes already raised to at
// least 1.
OffscreenCanvas::OffscreenCanvas(int width, int height)
    : width_(std::max(width, 1)),
      height_(std::max(height, 1)),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_)),
      cr_(cairo_create(surface_)),
      backend_(std::make_unique<CairoBackend>(cr_, static_cast<float>(height_))) {}

OffscreenCanvas::~OffscreenCanvas() {
    backend_.reset();
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

bool OffscreenCanvas::ok() const {
    return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS &&
           cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
}

bool OffscreenCanvas::WritePng(const std::string& path) {
    // Completes pending drawing before the pixels are read.
    cairo_surface_flush(surface_);
    return ok() && cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace ui
