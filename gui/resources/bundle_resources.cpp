/*
 * Locates files in the main bundle's resources, loads JSON text and the strings table, looks up
 * installed font families and maps screen names to resource names. Both readers get their path
 * from GetResourcePath and cap the size they accept. They report failure differently: the JSON
 * reader leaves empty text, the strings reader returns null.
 */
#include "gui/resources/bundle_resources.h"

#include <fontconfig/fontconfig.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/file/file_utils.h"
#include "core/hash/fnv.h"
#include "core/string/utf.h"
#include "platform/bundle/bundle.h"

namespace Bootstrapper {
namespace {

// Must stay constexpr, because ScreenResourceName uses it for case labels as well as for the
// runtime name.
constexpr uint32_t Hash(const char* name) {
    return Corvalen::Hash::FNV1a32String(name, Corvalen::Hash::kFNV32OffsetBasis);
}

}  // namespace

std::string GetResourcePath(const std::string& name, const std::string& type) {
    std::string bundle;
    if (!Platform::Bundle::GetMainBundlePath(&bundle))
        return std::string();
    return Platform::Bundle::GetResourcesPath(bundle) + "/" + name + "." + type;
}

void ReadJsonResource(const std::string& name, std::string& text) {
    std::string content;
    // A failed read and invalid UTF-8 both end as empty text, so callers can't tell them from an
    // empty file.
    if (Corvalen::File::ReadSmallFile(GetResourcePath(name, "json").c_str(), kMaxJsonResourceSize,
                                      &content) != Corvalen::File::SmallFileResult::kRead ||
        !Corvalen::String::IsValidUtf8(content)) {
        content.clear();
    }
    text = std::move(content);
}

const std::vector<uint8_t>* ReadStringsResource() {
    // Bytes handed out are never freed or changed, so callers may keep them for the whole run.
    static std::mutex lock;
    // The map is never deleted, so exit doesn't free the bytes, and unique_ptr keeps each vector's
    // address fixed as entries are added.
    static auto* cache = new std::map<std::string, std::unique_ptr<std::vector<uint8_t>>>();
    const std::string path = GetResourcePath("Strings", "bin");
    // Held across the read, so two first callers can't both load the file.
    std::lock_guard<std::mutex> hold(lock);
    auto found = cache->find(path);
    if (found != cache->end())
        return found->second.get();
    std::string content;
    // Failures aren't cached; the next call tries the file again.
    if (Corvalen::File::ReadSmallFile(path.c_str(), kMaxStringsResourceSize, &content) !=
        Corvalen::File::SmallFileResult::kRead)
        return nullptr;
    auto bytes = std::make_unique<std::vector<uint8_t>>(content.begin(), content.end());
    return cache->emplace(path, std::move(bytes)).first->second.get();
}

bool IsFontFamilyAvailable(const std::string& family) {
    if (family.empty())
        return false;
    FcPattern* pattern = FcPatternCreate();
    // An empty pattern matches every font, and the object set limits the results to family names.
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts =
        pattern != nullptr && objects != nullptr ? FcFontList(nullptr, pattern, objects) : nullptr;
    bool found = false;
    for (int i = 0; fonts != nullptr && i < fonts->nfont && !found; ++i) {
        FcChar8* name = nullptr;
        // A font may carry its family under several names; any of them counts.
        for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch;
             ++n) {
            // Exact, case-sensitive comparison: "dejavu sans" doesn't match "DejaVu Sans".
            if (family == reinterpret_cast<const char*>(name)) {
                found = true;
                break;
            }
        }
    }
    // The name strings belong to the set's patterns, so it is destroyed only after the
    // comparisons.
    if (fonts != nullptr)
        FcFontSetDestroy(fonts);
    if (objects != nullptr)
        FcObjectSetDestroy(objects);
    if (pattern != nullptr)
        FcPatternDestroy(pattern);
    return found;
}

std::string ScreenResourceName(const std::string& screen) {
    // "install" gives "screen.install"; a name whose hash matches no label gives "screen.error".
    switch (Hash(screen.c_str())) {
        case Hash("bootstrap"):
            return "screen.bootstrap";
        case Hash("install"):
            return "screen.install";
        case Hash("splash"):
            return "screen.splash";
        case Hash("interstitial"):
            return "screen.interstitial";
        case Hash("options"):
            return "screen.options";
        default:
            return "screen.error";
    }
}

}  // namespace Bootstrapper
