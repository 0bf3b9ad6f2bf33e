/*
 * Serves manifest-listed files through the core file stack, by pushing a node whose slots answer
 * for streamed files and dispatch requests about other files to the layers below. An open turns
 * the path into an inode number, finds or creates the one shared record for it and gives its
 * storage a partial file, a cache source and an http source. Later calls recognise a stream by its
 * address in the registry's record set, and reads go through FetchData, which works through local
 * and remote pieces in turn. Where both locks are needed, the registry's is taken before the
 * record set's, never the other way round.
 */
#include "streaming/front/streaming_layer.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "streaming/file_stack_streaming.h"
#include "streaming/front/streaming_init.h"
#include "streaming/inode/inode.h"
#include "streaming/manifest/manifest_api.h"
#include "streaming/storage/partial_file.h"
#include "streaming/stream_extension.h"

namespace Corvalen::Streaming {
namespace {

using File::FileRequest;
using File::LayerRef;
using File::StreamRecord;

// One open streamed file. The record comes first: the stream pointer handed out is the
// object's.
struct StreamedFile {
    StreamRecord record{};
    StreamExtension extension{};  // the record's extension: what the core's hooks read
    int32_t inode = 0;
    // Opens not yet matched by a close; the record is freed when this falls to 0.
    int32_t openCount = 0;
    Storage::StorageHandle storage;
    // record.path points into this string, so it must not change once the open has set that
    // pointer.
    std::string path;
};

struct Registry {
    // Recursive, so that code reached from within an open may take it again on the same thread.
    std::recursive_mutex mutex;  // the files and their open counts; held across an open
    std::map<int32_t, StreamedFile*> files;
    // Which records are ours: asked by every operation on any stream, also by the storage
    // thread's writes to partial files while it holds the storage lock, so it has a lock of its
    // own that is never held while another is taken.
    std::mutex recordsMutex;
    std::unordered_set<const StreamRecord*> records;
};

Registry& GetRegistry() {
    static Registry* registry = new Registry();  // lives as long as the process's file stack
    return *registry;
}

// Tells a streamed record from any other stream by address alone, without reading through the
// pointer, so a stream of another layer can be passed in. The lock ends with the call: the result
// stays valid only while the caller's own open keeps the record alive.
StreamedFile* FindRecord(const StreamRecord* stream) {
    if (stream == nullptr)
        return nullptr;
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.recordsMutex);
    if (registry.records.count(stream) == 0)
        return nullptr;
    // Valid only because `record` is the first member of StreamedFile; moving it would break every
    // lookup.
    return reinterpret_cast<StreamedFile*>(const_cast<StreamRecord*>(stream));
}

// The enabled manifest entry of the path, or null.
Manifests::FileItem* EntryOf(const char* path, int32_t* inode) {
    if (path == nullptr)
        return nullptr;
    const int32_t number = Inode::GetInodeForPath(path);
    if (inode != nullptr)
        *inode = number;
    // 0 is the number of a path that could not be made absolute, so it can never stand for a
    // manifest entry.
    if (number == 0)
        return nullptr;
    // GetManifest makes an empty manifest when there is none; the lookup then finds nothing and
    // the request goes to the layers below.
    Manifests::FileItem* entry = GetManifest()->FindFile(number);
    return entry != nullptr && entry->enabled ? entry : nullptr;
}

void FillInfo(File::FileInfo* info, const char* name, int64_t size) {
    info->name = name;
    info->size = size;
    info->size2 = 0;
    info->attributes = File::FILE_ATTR_NORMAL;
    info->time = 0;
    info->modifiedTime = 0;
    info->reservedTime = 0;
    info->type = size < 1 ? File::FILE_TYPE_DIRECTORY : File::FILE_TYPE_FILE;
    info->regular = 1;
}

// Takes the record out of the set before deleting it, so that FindRecord cannot return a freed
// object. The set's lock is released before the delete, because the destructor drops a storage
// reference and that work must not run under this lock. The caller removes the entry in `files`
// itself.
void FreeRecord(StreamedFile* file) {
    {
        std::lock_guard<std::mutex> lock(GetRegistry().recordsMutex);
        GetRegistry().records.erase(&file->record);
    }
    delete file;
}

bool StreamingOpen(LayerRef* link, FileRequest* request) {
    int32_t inode = 0;
    Manifests::FileItem* entry = EntryOf(request->path, &inode);
    if (entry == nullptr)
        return File::DispatchBelow(link, request);
    Registry& registry = GetRegistry();
    // Held to the end of the open: two threads opening the same file at once would otherwise both
    // miss in `files` and each build a record.
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    auto open = registry.files.find(inode);
    if (open != registry.files.end()) {
        ++open->second->openCount;
        request->stream = &open->second->record;
        return true;
    }
    Storage::StorageHandle storage(inode, false);
    if (!storage) {
        Error::Push(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
                    Error::CATEGORY_MANIFEST);
        return false;
    }
    std::string path = request->path;
    std::replace(path.begin(), path.end(), '\\', '/');
    // A storage that already matches path, size and version keeps its backing store and sources;
    // only a new or outdated one is given fresh ones here.
    if (!storage->Matches(path.c_str(), entry->size, entry->fileVersion)) {
        // Always the one-file layout: the open-mode bit that would choose the split one means
        // "regular files only" to this file layer.
        Storage::PartialFile* store =
            Storage::PartialFile::Open(path.c_str(), entry->size, entry->fileVersion, nullptr);
        if (store == nullptr) {
            Error::Push(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
                        Error::CATEGORY_MANIFEST);
            return false;
        }
        storage->SetBackingStore(store, entry->size);
        storage->CreateCacheSource();
        storage->CreateHttpSource(inode, entry->size);
    }
    // On the heap and never moved, so the record's address can serve as the stream pointer and the
    // pointers between its members hold.
    auto* file = new StreamedFile();
    file->path = std::move(path);
    file->inode = inode;
    file->storage = storage;
    file->record.fd = -1;  // no descriptor: anything that reaches a lower layer fails there
    file->record.mode = 0;
    // Taken after the move into file->path; a pointer into the local `path` would not outlive this
    // call.
    file->record.path = file->path.data();
    FillInfo(&file->record.info, file->record.path, entry->size);
    file->record.infoValid = 1;
    file->extension.layerOwnsSizes = 1;
    file->extension.info = file->record.info;
    file->record.extension = &file->extension;
    file->openCount = 1;
    registry.files.emplace(inode, file);
    {
        std::lock_guard<std::mutex> records(registry.recordsMutex);
        // Done last, once the record is filled in: from here on the other operations accept it as
        // a streamed one.
        registry.records.insert(&file->record);
    }
    request->stream = &file->record;
    return true;
}

bool StreamingClose(LayerRef* link, FileRequest* request) {
    // Runs before the ownership check, so the setting covers streams of the lower layers as well
    // as streamed ones.
    if (GetFlushOnClose() && request->stream != nullptr)
        File::Flush(request->stream);
    StreamedFile* file = FindRecord(request->stream);
    if (file == nullptr)
        return File::DispatchBelow(link, request);
    Registry& registry = GetRegistry();
    std::unique_lock<std::recursive_mutex> lock(registry.mutex);
    // Other opens share this record, so it stays until the last of them is closed.
    if (--file->openCount > 0)
        return true;
    registry.files.erase(file->inode);
    FreeRecord(file);  // its storage reference goes with it
    return true;
}

bool StreamingReadAt(LayerRef* link, FileRequest* request) {
    StreamedFile* file = FindRecord(request->stream);
    if (file == nullptr)
        return File::DispatchBelow(link, request);
    // A reference of its own for the length of the read; the registry lock is not held, so reads
    // do not wait for opens.
    Storage::StorageHandle storage(file->inode, true);
    if (!storage)
        return false;
    int64_t count = request->count;
    if (!FetchData(storage.get(), request->offset, &count, request->buffer))
        return false;
    // FetchData only ever lowers the count, so the narrowing loses nothing. For a file of 1000
    // bytes, a read of 200 at offset 900 ends with a count of 100.
    request->count = static_cast<int32_t>(count);
    return true;
}

// Streamed files are read by offset only and never written through the stack.
bool RefuseStreamed(LayerRef* link, FileRequest* request) {
    if (FindRecord(request->stream) != nullptr)
        return false;
    return File::DispatchBelow(link, request);
}

bool StreamingFlush(LayerRef* link, FileRequest* request) {
    // A null stream counts as flushed too and goes no further down.
    if (request->stream == nullptr || FindRecord(request->stream) != nullptr)
        return true;  // the storage thread writes what was fetched
    return File::DispatchBelow(link, request);
}

bool StreamingGetFileType(LayerRef* link, FileRequest* request) {
    if (request->path == nullptr) {
        request->info->type = File::FILE_TYPE_NONE;
        return true;
    }
    Manifests::FileItem* entry = EntryOf(request->path, nullptr);
    if (entry == nullptr)
        return File::DispatchBelow(link, request);
    request->info->type = entry->size == 0 ? File::FILE_TYPE_DIRECTORY : File::FILE_TYPE_FILE;
    return true;
}

bool StreamingGetFileInfo(LayerRef* link, FileRequest* request) {
    if (request->stream == nullptr && request->path != nullptr) {
        Manifests::FileItem* entry = EntryOf(request->path, nullptr);
        if (entry == nullptr)
            return File::DispatchBelow(link, request);
        // The partial file on disk is longer than the data and may not exist yet: the entry
        // says what the file is.
        File::FileInfo* info = request->info != nullptr ? request->info : &request->infoBuffer;
        request->info = info;
        FillInfo(info, request->path, entry->size);
        return true;
    }
    // Neither stream nor path was given: the request succeeds with nothing filled in.
    if (request->stream == nullptr)
        return true;
    StreamedFile* file = FindRecord(request->stream);
    if (file == nullptr)
        return File::DispatchBelow(link, request);
    // The manifest may have changed since the open, so the size is taken from it again, for the
    // record and for the extension the core's hooks read. If the entry is gone or disabled, the
    // last known size stays.
    if (Manifests::FileItem* entry = GetManifest()->FindFile(file->inode);
        entry != nullptr && entry->enabled) {
        file->record.info.size = entry->size;
        file->extension.info.size = entry->size;
    }
    request->info = &file->record.info;
    return true;
}

bool StreamingDelete(LayerRef* link, FileRequest* request) {
    // Reports success without removing anything, so a caller cannot tell this from a real
    // deletion.
    if (EntryOf(request->path, nullptr) != nullptr)
        return true;  // the manifest keeps the file; its storage stays
    return File::DispatchBelow(link, request);
}

struct Listing {
    std::map<std::string, bool> entries;
};

bool CollectEntry(File::DirEntry* entry) {
    auto* listing = static_cast<Listing*>(entry->userData);
    listing->entries.emplace(entry->name, entry->isDirectory != 0);
    return true;
}

// Merges what the layers below list with the manifest's files and subfolders, then calls the
// caller's callback once for each name, in the map's sorted order. Nothing reaches the callback
// until the merge is done.
bool StreamingProcessDirFast(LayerRef* link, FileRequest* request) {
    Listing listing;
    FileRequest below = *request;
    below.userData = &listing;
    below.callback = &CollectEntry;
    // The result is ignored: a folder that exists only in the manifest may fail below and must
    // still be listed.
    File::DispatchBelow(link, &below);
    for (const std::string& name : ListManifestFolderFiles(request->path))
        listing.entries.emplace(name, false);
    // The trailing separator is cut so that "sub/" from the manifest and "sub" from below become
    // one entry. As emplace keeps what is already there, the kind reported by the lower layers
    // wins.
    for (std::string name : ListManifestSubfolders(request->path)) {
        if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
            name.pop_back();
        listing.entries.emplace(name, true);
    }
    if (request->callback == nullptr)
        return true;
    for (const auto& [name, directory] : listing.entries) {
        std::string copy = name.substr(0, 1023);
        File::DirEntry entry{request->path, copy.c_str(), request->userData,
                             static_cast<uint8_t>(directory ? 1 : 0)};
        // A callback that returns false ends the listing, and the request then fails.
        if (!request->callback(&entry))
            return false;
    }
    return true;
}

bool StreamingShutdown(LayerRef* link, FileRequest* request) {
    ShutdownStreaming();
    // Catches records that are still registered after the shutdown; with an empty registry it does
    // nothing.
    ShutdownStreamingFiles();
    return File::DispatchBelow(link, request);
}

// Pushes the node first and then sets the slots on it through a reference to the new top.
// FileStack_Streaming is the identity by which RemoveStreamingLayer finds it again.
void PushStreamingNode(LayerRef* stack) {
    File::PushLayer(stack, &FileStack_Streaming);
    LayerRef top(*stack);
    File::FileSystemLayer* node = top.Get();
    File::SetSlot(node, File::FILE_OP_OPEN, &StreamingOpen);
    File::SetSlot(node, File::FILE_OP_CLOSE, &StreamingClose);
    File::SetSlot(node, File::FILE_OP_READ, &RefuseStreamed);
    File::SetSlot(node, File::FILE_OP_READ_AT, &StreamingReadAt);
    File::SetSlot(node, File::FILE_OP_WRITE_AT, &RefuseStreamed);
    File::SetSlot(node, File::FILE_OP_WRITE, &RefuseStreamed);
    File::SetSlot(node, File::FILE_OP_TELL, &RefuseStreamed);
    File::SetSlot(node, File::FILE_OP_SEEK, &RefuseStreamed);
    File::SetSlot(node, File::FILE_OP_SET_SIZE, &RefuseStreamed);
    File::SetSlot(node, File::FILE_OP_ZERO_RANGE, &RefuseStreamed);
    File::SetSlot(node, File::FILE_OP_SET_SPARSE, &RefuseStreamed);
    File::SetSlot(node, File::FILE_OP_SET_CACHE_MODE, &RefuseStreamed);
    File::SetSlot(node, File::FILE_OP_SET_FILE_INFO, &RefuseStreamed);
    File::SetSlot(node, File::FILE_OP_FLUSH, &StreamingFlush);
    File::SetSlot(node, File::FILE_OP_GET_FILE_TYPE, &StreamingGetFileType);
    File::SetSlot(node, File::FILE_OP_GET_FILE_INFO, &StreamingGetFileInfo);
    File::SetSlot(node, File::FILE_OP_DELETE, &StreamingDelete);
    File::SetSlot(node, File::FILE_OP_PROCESS_DIR_FAST, &StreamingProcessDirFast);
    File::SetSlot(node, File::FILE_OP_SHUTDOWN, &StreamingShutdown);
}

}  // namespace

void InstallStreamingLayer() {
    PushStreamingNode(File::GetGlobalStack());
}

void RemoveStreamingLayer() {
    // The layer comes off before the records are freed, so that new opens no longer arrive through
    // it while the registry is emptied.
    File::PopLayer(File::GetGlobalStack(), &FileStack_Streaming);
    ShutdownStreamingFiles();
}

void ShutdownStreamingFiles() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    // Open counts are ignored here. FreeRecord leaves `files` alone, which keeps the loop valid;
    // the map is cleared afterwards under the same lock.
    for (auto& [inode, file] : registry.files) {
        if (file->storage && file->storage->backingStore() != nullptr)
            file->storage->FlushAll();
        FreeRecord(file);
    }
    registry.files.clear();
}

bool IsStreamedRecord(const File::StreamRecord* stream) {
    return FindRecord(stream) != nullptr;
}

Storage::StorageHandle StorageOfStream(const File::StreamRecord* stream) {
    StreamedFile* file = FindRecord(stream);
    return file != nullptr ? Storage::StorageHandle(file->inode, true) : Storage::StorageHandle();
}

size_t OpenStreamedFiles() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    // Counts files, not opens: one file opened three times counts as 1.
    return registry.files.size();
}

bool FetchData(Storage::FileStorage* storage, int64_t offset, int64_t* count, void* buffer) {
    if (buffer == nullptr || offset < 0 || offset >= storage->dataSize() || *count < 0)
        return false;
    if (offset + *count > storage->dataSize())
        *count = storage->dataSize() - offset;
    int64_t remaining = *count;
    auto* out = static_cast<uint8_t*>(buffer);
    Storage::PartialFileBase* backing = storage->backingStore();
    if (backing == nullptr)
        return storage->FetchRemote(buffer, offset, remaining);
    const int64_t blockSize = storage->blockSize();
    // Ends at -1, below every accepted offset, so the first pass of the loop always measures a
    // window.
    Storage::StorageRange window{-1, 0, 0, false};
    // Captures `offset` by reference, so the message names the start of the piece that failed, not
    // of the whole read.
    auto fail = [&](const char* what, int64_t length) {
        char message[256];
        std::snprintf(message, sizeof message, "%s - %s: offset %lld amount %lld", "FetchData",
                      what, static_cast<long long>(offset), static_cast<long long>(length));
        Error::Push(104, message, Error::CATEGORY_ARCHIVE);
        return false;
    };
    while (remaining > 0) {
        // The window is the next missing stretch at or after `offset`. It is kept until the read
        // has passed its end, so one measurement can serve a local piece and several remote ones.
        if (offset >= window.offset + window.length) {
            window = Storage::StorageRange{offset, remaining, 0, false};
            backing->SkipPresentPrefix(&window);
            backing->MeasureMissingPrefix(&window);
            backing->AlignToBlocks(&window);
            window.complete = window.offset + window.length >= offset + remaining;
        }
        int64_t piece = 0;
        bool ok = false;
        const char* what = "fail to fetch local data";
        if (window.offset > offset || window.length == 0) {
            // Bytes before the window are present, and an empty window means that all the
            // remaining ones are.
            piece = window.length == 0 ? remaining : std::min(remaining, window.offset - offset);
            ok = backing->Fetch(out, offset, piece);
        } else {
            const int64_t n = std::min(remaining, window.offset + window.length - offset);
            // Whole blocks can be read only from a block boundary, so ragged ends go separately.
            // With blocks of 1000 and 2200 missing bytes from offset 300, the pieces are 700
            // unaligned, 1000 aligned and 500 unaligned.
            if (n < blockSize || offset % blockSize != 0) {
                piece = std::min(n, blockSize - offset % blockSize);
                what = "fail to fetch remote unaligned data";
                ok = storage->ReadRemoteUnaligned(out, offset, piece);
            } else {
                piece = n / blockSize * blockSize;
                what = "fail to fetch remote aligned data";
                ok = storage->ReadRemoteAligned(out, offset, piece);
            }
        }
        // Pieces already copied stay in the buffer, and *count keeps its cut value, so neither
        // says how far a failed read got.
        if (!ok)
            return fail(what, piece);
        offset += piece;
        out += piece;
        remaining -= piece;
    }
    return true;
}

}  // namespace Corvalen::Streaming
