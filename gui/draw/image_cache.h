// ImageCache: the process-wide cache of bundle images.
//
// An image is named by its resource name with its extension ("button_up.png") and loaded, on
// first use, from the main bundle's Resources folder (platform/bundle; test seam
// OSTV_MAIN_BUNDLE). Every answer is kept, a missing or unreadable image (null) included, so a
// name is looked for only once; entries are never removed and images never released while the
// program runs, so the pointers handed out stay valid to its end.
//
// Names that could lead out of the Resources folder (empty, ".", "..", or holding "/") give null
// without touching the file system.
//
// Threads: any thread; one recursive mutex is held for the whole lookup and load.
#pragma once

#include <string>

#include "gui/draw/platform_image.h"

namespace ui {

// The image named `name`, or null. Not owned.
const PlatformImage* ImageCache(const std::string& name);

}  // namespace ui
