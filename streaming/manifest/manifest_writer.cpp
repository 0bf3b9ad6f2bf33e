// Writing a manifest object back as manifest text.
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/format/printf.h"
#include "streaming/manifest/manifest_info.h"

namespace Corvalen::Streaming::Manifests {
namespace {

// Adds one item to the text, or pushes an error naming the item and adds nothing when it does not
// fit into kLineCapacity.
bool AppendItem(const ManifestItem& item, std::string* text) {
    char buffer[kLineCapacity];
    // Write may succeed without touching the buffer, as for a file of size 0; the empty string
    // then adds nothing.
    buffer[0] = '\0';
    if (!item.Write(buffer, sizeof buffer)) {
        char message[String::kPrintfCapacity];
        String::Printf(message, "WriteManifest - Item too long to write - %s", item.name.c_str());
        Error::Push(0, message, Error::CATEGORY_MANIFEST);
        return false;
    }
    *text += buffer;
    return true;
}

}  // namespace

// Replaces the text with the whole manifest. The version comes first, so a reader judges it before
// any item. On failure the text keeps the part written so far, so use it only after a true result.
bool FormatManifest(ManifestInfo* info, std::string* text) {
    char line[kLineCapacity];
    std::snprintf(line, sizeof line, "version=%d\r\n", info->version());
    *text = line;
    for (const auto& [name, item] : info->transports()) {
        if (!AppendItem(item, text))
            return false;
    }
    for (const auto& [name, item] : info->servers()) {
        if (!AppendItem(item, text))
            return false;
    }
    for (const auto& [name, item] : info->serverPaths()) {
        if (!AppendItem(item, text))
            return false;
    }
    for (const auto& [inode, item] : info->files()) {
        if (!AppendItem(item, text))
            return false;
    }
    return true;
}

bool WriteManifest(ManifestInfo* info, const char* path) {
    std::string text;
    if (info == nullptr || path == nullptr || !FormatManifest(info, &text))
        return false;
    // Written beside the file and put in its place at the end: a failed write leaves the old
    // manifest as it was.
    const std::string temporary = std::string(path) + ".tmp";
    File::StreamRecord* stream = nullptr;
    if (!File::Open(temporary.c_str(), File::FILE_MODE_REPLACE_READ_WRITE, &stream))
        return false;
    bool written = true;
    // Each call offers at most 1 MiB, which fits the 32-bit count: 2.5 MiB go out as 1, 1 and 0.5.
    // The position moves by the count the call hands back, so a short write continues where it
    // stopped.
    for (size_t at = 0; at < text.size() && written;) {
        int32_t count = static_cast<int32_t>(std::min<size_t>(text.size() - at, 1 << 20));
        // A write that moves nothing counts as failed; otherwise the loop would never end.
        written = File::Write(stream, text.data() + at, &count) && count > 0;
        at += static_cast<size_t>(count);
    }
    // Flush stands first so that it runs even after a failed write.
    written = File::Flush(stream) && written;
    File::Close(stream);
    // The stream is closed before the rename, and the rename happens only when every byte was
    // written and flushed.
    if (written && std::rename(temporary.c_str(), path) == 0)
        return true;
    File::Delete(temporary.c_str());
    return false;
}

}  // namespace Corvalen::Streaming::Manifests
