// The key record an archive can be given: three byte strings and a name, kept for the life of
// the open archive (in its context's authentication record) and overwritten with zeros when the
// archive is destroyed.
//
// Threads: ZFileSetArchiveKeyRecord holds the archive's lock for its whole run.
#pragma once

#include <cstdint>
#include <string>

#include "archive/open/archive_context.h"
#include "core/util/inline_byte_buffer.h"

namespace Corvalen::Kovex {

class ArchiveKeyRecord final : public AuthenticationRecord {
public:
    ArchiveKeyRecord();
    void Wipe() override;

    Util::InlineByteBuffer<4> first;
    Util::InlineByteBuffer<256> second;
    Util::InlineByteBuffer<256> third;
    std::string name;
};

}  // namespace Corvalen::Kovex

// Creates the archive's key record on first use and gives it copies of the three strings and the
// name (null parts count as empty). False when the handle does not resolve or memory is short.
bool ZFileSetArchiveKeyRecord(HZARCHIVE archive, const uint8_t* first, size_t firstLength,
                              const uint8_t* second, size_t secondLength, const uint8_t* third,
                              size_t thirdLength, const char* name);
