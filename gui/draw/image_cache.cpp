/*
 * Finds a bundle image by name under one lock, loading it on the first request and keeping the
 * outcome in a map.
 */
#include "gui/draw/image_cache.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/bundle/bundle.h"

namespace ui {
namespace {

struct Cache {
    std::recursive_mutex mutex;
    std::map<std::string, std::unique_ptr<PlatformImage>> images;
};

// Made once and never destroyed: images outlive every widget, also those destroyed at exit.
Cache& TheCache() {
    // The language runs this initialisation once even if threads arrive together, so it needs no
    // lock of its own.
    static Cache* cache = new Cache();
    return *cache;
}

bool IsPlainResourceName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::unique_ptr<PlatformImage> LoadBundleImage(const std::string& name) {
    if (!IsPlainResourceName(name))
        return nullptr;
    std::string bundle;
    if (!Platform::Bundle::GetMainBundlePath(&bundle))
        return nullptr;
    return PlatformImage::LoadFile(name, Platform::Bundle::GetResourcesPath(bundle) + "/" + name);
}

}  // namespace

const PlatformImage* ImageCache(const std::string& name) {
    Cache& cache = TheCache();
    std::lock_guard<std::recursive_mutex> hold(cache.mutex);
    auto found = cache.images.find(name);
    if (found == cache.images.end())
        found = cache.images.emplace(name, LoadBundleImage(name)).first;
    // A stored null marks an earlier failed load. The map owns each image through a unique_ptr, so
    // its address stays fixed as entries are added.
    return found->second.get();
}

}  // namespace ui
