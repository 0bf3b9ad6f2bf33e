/*
 * Downloads one range of a file by combining its manifest entry with the transport, and feeds a
 * failure back into the manifest's choice of servers.
 */
#include "streaming/store/sources.h"

#include "streaming/manifest/manifest_api.h"
#include "streaming/transport/transport.h"

namespace Corvalen::Storage {

bool HttpSource::Fetch(void* buffer, int64_t offset, int64_t length) {
    Streaming::ManifestInfo* manifest = Streaming::GetManifest();
    URL::ServerList* servers = manifest->serverList();
    // Each path below reaches the single Release, so an early return added here would leak this
    // reference.
    servers->AddRef();
    bool fetched = false;
    Streaming::Manifests::FileItem* file = manifest->FindFile(inode_);
    if (file != nullptr && file->enabled && !Streaming::AreDownloadsDisabled()) {
        Streaming::Transport::TransferContext context;
        context.transportItem = file->transport;
        // Kept in the context so that the retry count and any deactivation concern the same URL
        // that was fetched.
        context.url = manifest->GetFileURL(inode_);
        context.path = file->path + file->remoteName;
        context.attempts = manifest->GetRetryCount(context.url, inode_);
        context.servers = servers;
        fetched = Streaming::Transport::FetchRange(context, buffer, dataSize_, offset, length);
        if (!fetched && manifest->HasOtherActiveServer(context.url, inode_))
            manifest->DeactivateServersForURL(context.url, inode_);
    }
    servers->Release();
    return fetched;
}

}  // namespace Corvalen::Storage
