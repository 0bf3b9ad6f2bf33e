// The images of the setup program's bundle, drawn with cairo at build time, so the repository
// holds no binary art. Every image a screen layout names (resources/layouts) is one of these;
// each is drawn at the size its layouts use it, so nothing is scaled when the window draws it.
//
// Threads: no shared state; one caller at a time per output folder.
#pragma once

#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace BundleArt {

struct ImageSpec {
    std::string name;  // the resource name, with its ".png"
    int width;
    int height;
    // Paints the image onto a transparent surface of width x height (y down, origin top-left).
    void (*paint)(cairo_t* cr, double width, double height);
};

// Every image, in a fixed order; names are unique.
const std::vector<ImageSpec>& BundleImages();

// Writes every image as "<folder>/<name>", each through a temporary name and a rename, so a
// failed run leaves no half-written image. False with `error` set on the first failure.
bool WriteBundleImages(const std::string& folder, std::string* error);

}  // namespace BundleArt
