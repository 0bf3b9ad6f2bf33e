/*
 * Gives an open archive a record of three byte strings and a name, creating it on first use and
 * overwriting its contents on later calls. The record hangs on the archive's context, and the
 * archive lock is held from the lookup to the last copy. Old bytes are zeroed before new ones go
 * in.
 */
#include "archive/signature/archive_key_record.h"

#include <cstring>
#include <memory>

#include "archive/api/archive_handles.h"

namespace Corvalen::Kovex {
namespace {

template <size_t N>
void Clear(Util::InlineByteBuffer<N>& buffer) {
    // Through a volatile pointer, so that the wipe is not left out as a dead store.
    volatile uint8_t* bytes = buffer.data();
    for (size_t i = 0; i < buffer.size(); ++i)
        bytes[i] = 0;
}

template <size_t N>
bool CopyInto(Util::InlineByteBuffer<N>& buffer, const uint8_t* bytes, size_t length) {
    if (bytes == nullptr)
        length = 0;
    // Wiped at the old size, before Resize, so a shorter new string leaves no tail of the old one
    // behind.
    Clear(buffer);
    if (!buffer.Resize(length))
        return false;
    if (length > 0)
        std::memcpy(buffer.data(), bytes, length);
    return true;
}

}  // namespace

ArchiveKeyRecord::ArchiveKeyRecord() {
    first.Resize(4);
    second.Resize(256);
    third.Resize(256);
    // Resize comes first because Wipe covers only the current size; a new record thus starts as
    // zeros at full length.
    Wipe();
}

void ArchiveKeyRecord::Wipe() {
    Clear(first);
    Clear(second);
    Clear(third);
}

}  // namespace Corvalen::Kovex

bool ZFileSetArchiveKeyRecord(HZARCHIVE archive, const uint8_t* first, size_t firstLength,
                              const uint8_t* second, size_t secondLength, const uint8_t* third,
                              size_t thirdLength, const char* name) {
    using Corvalen::Kovex::ArchiveKeyRecord;
    Corvalen::Kovex::ArchiveLock lock(archive);
    Corvalen::Kovex::ArchiveContext* context = lock.context();
    if (context == nullptr)
        return false;
    // The slot can hold another kind of authentication record. The cast then gives null, and that
    // record is wiped before it is replaced.
    auto* record = dynamic_cast<ArchiveKeyRecord*>(context->authentication.get());
    if (record == nullptr) {
        if (context->authentication != nullptr)
            context->authentication->Wipe();
        context->authentication = std::make_unique<ArchiveKeyRecord>();
        record = static_cast<ArchiveKeyRecord*>(context->authentication.get());
    }
    using Corvalen::Kovex::CopyInto;
    if (!CopyInto(record->first, first, firstLength) ||
        !CopyInto(record->second, second, secondLength) ||
        !CopyInto(record->third, third, thirdLength))
        return false;
    record->name = name != nullptr ? name : "";
    return true;
}
