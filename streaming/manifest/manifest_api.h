// The process-wide manifest object and the queries the rest of the system puts to it. Every
// function creates the object when there is none yet.
//
// Threads: streaming initialisation creates and loads the object on its controlling thread
// before other threads use it, and destroys it at shutdown when nothing uses it any more;
// creation itself is guarded, so two first uses still make one object.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "streaming/manifest/manifest_info.h"

namespace Corvalen::Streaming {

ManifestInfo* GetManifest();
// Destroys the object; the next use makes a new one.
void DestroyManifest();
// From any thread: the download of the manifest being loaded, when there is an object, is given
// up (its tries and the pauses between them end). Never makes an object, and never races its
// destruction.
void CancelManifestLoad();

// A null path succeeds at once. Otherwise loads the manifest (ManifestInfo::Load); when that
// fails the object is emptied and, with a copy path, loaded from the copy (setting the
// from-copy flag) instead. A manifest that loads is saved to the copy path, when one is given
// (the result of that write does not count).
bool LoadManifest(const char* path, const char* baseFolder, const char* copyPath);

bool EnumerateManifestFiles(const std::function<bool(const ManifestFileRecord&)>& callback);
std::vector<ManifestFileRecord> ListManifestFiles();
std::vector<std::string> ListManifestFolderFiles(const char* folder);
std::vector<std::string> ListManifestLocalPaths();
std::vector<std::string> ListManifestSubfolders(const char* folder);
std::string GetManifestDigests();

// GetServerUsage reports the rate of this source (bytes per second); the storage's throughput
// meter installs it, and without one the rate is 0.
using ThroughputRateSource = uint32_t (*)();
void SetThroughputRateSource(ThroughputRateSource source);
std::string GetServerUsage();

}  // namespace Corvalen::Streaming
