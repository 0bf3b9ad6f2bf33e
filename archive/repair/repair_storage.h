// What repair on demand asks of the storage under an archive's file: whether a stream's bytes
// can be fetched again (it is streamed and its storage keeps a backing store), and clearing a
// range so that the next read fetches it again ("making it remote").
//
// Streaming storage sits above the archive engine, so the engine owns this table and streaming
// storage sets it when it starts (and clears it when it shuts down). While none is set no
// storage can be written: every repair ends with the "readonly" repair line.
//
// Threads: any thread. The table is not copied: it must stay alive and unchanged while set.
#pragma once

#include <cstdint>

#include "core/file/file_types.h"

namespace Corvalen::Kovex {

struct RepairStorage {
    bool (*canBeWritten)(File::StreamRecord* stream);
    bool (*clearRange)(File::StreamRecord* stream, uint64_t offset, uint32_t length);
};

// Makes `storage` the table repair asks; null clears it.
void SetRepairStorage(const RepairStorage* storage);

// False for a null stream and without a table.
bool StorageCanBeWritten(File::StreamRecord* stream);
bool ClearStorageRange(File::StreamRecord* stream, uint64_t offset, uint32_t length);

}  // namespace Corvalen::Kovex
