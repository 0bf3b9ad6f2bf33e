// make-images: draws the bundle's images into a folder at build time.
//
//   make-images --output <folder>
//
// Exits 0 once every image is written; 1 with a message on stderr otherwise.
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstring>
#include <iostream>
#include <string>

#include "tools/make_images/bundle_images.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--output") != 0) {
        std::cerr << "usage: make-images --output <folder>\n";
        return 1;
    }
    std::string error;
    const bool written = BundleArt::WriteBundleImages(argv[2], &error);
    // Hand back the font caches the painting filled, so a leak-checking build sees none.
    cairo_debug_reset_static_data();
    FcFini();
    if (!written) {
        std::cerr << "make-images: " << error << "\n";
        return 1;
    }
    return 0;
}
