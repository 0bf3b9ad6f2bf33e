/*
 * Owns the process's one manifest object and forwards queries to it. GetManifest creates the
 * object on first use and DestroyManifest deletes it, so pointers obtained earlier must not be
 * used after that. The lock covers the pointer, not the work done on the manifest.
 */
#include "streaming/manifest/manifest_api.h"

#include <atomic>
#include <mutex>

namespace Corvalen::Streaming {
namespace {

std::mutex g_objectLock;
ManifestInfo* g_object = nullptr;  // under g_objectLock
std::atomic<ThroughputRateSource> g_rateSource{nullptr};

}  // namespace

ManifestInfo* GetManifest() {
    std::lock_guard<std::mutex> hold(g_objectLock);
    if (g_object == nullptr)
        g_object = new ManifestInfo();
    return g_object;
}

void DestroyManifest() {
    ManifestInfo* object = nullptr;
    {
        // Detached under the lock and deleted outside it, so a slow destructor does not block
        // other callers.
        std::lock_guard<std::mutex> hold(g_objectLock);
        object = g_object;
        g_object = nullptr;
    }
    delete object;
}

void CancelManifestLoad() {
    // Held during the cancel so that the object cannot be destroyed meanwhile. LoadManifest does
    // not hold this lock while loading, so a cancel can get through.
    std::lock_guard<std::mutex> hold(g_objectLock);
    if (g_object != nullptr)
        g_object->CancelDownload();
}

bool LoadManifest(const char* path, const char* baseFolder, const char* copyPath) {
    ManifestInfo* manifest = GetManifest();
    if (path == nullptr)
        return true;
    if (!manifest->Load(path, baseFolder, false)) {
        // Drops whatever the failed load left behind before the copy is tried.
        manifest->Clear();
        if (copyPath == nullptr)
            return false;
        return manifest->Load(copyPath, baseFolder, true);
    }
    if (copyPath != nullptr)
        Manifests::WriteManifest(manifest, copyPath);
    return true;
}

bool EnumerateManifestFiles(const std::function<bool(const ManifestFileRecord&)>& callback) {
    return GetManifest()->EnumerateFiles(callback);
}

std::vector<ManifestFileRecord> ListManifestFiles() {
    return GetManifest()->ListFiles();
}

std::vector<std::string> ListManifestFolderFiles(const char* folder) {
    return GetManifest()->ListFolderFiles(folder);
}

std::vector<std::string> ListManifestLocalPaths() {
    return GetManifest()->ListLocalPaths();
}

std::vector<std::string> ListManifestSubfolders(const char* folder) {
    return GetManifest()->ListSubfolders(folder);
}

std::string GetManifestDigests() {
    return GetManifest()->GetDigestText();
}

void SetThroughputRateSource(ThroughputRateSource source) {
    g_rateSource.store(source);
}

std::string GetServerUsage() {
    const ThroughputRateSource source = g_rateSource.load();
    // Without a registered source the rate passed on is 0.
    return GetManifest()->GetServerUsage(source != nullptr ? source() : 0);
}

}  // namespace Corvalen::Streaming
