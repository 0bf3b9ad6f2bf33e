/*
 * Tears down an archive context: the extended tables go first, then the stream, then the write
 * journal if the change completed, and last the context itself.
 */
#include "archive/open/archive_context.h"

#include "archive/journal/write_journal.h"
#include "archive/open/archive_open.h"
#include "core/string/string_util.h"

namespace Corvalen::Kovex {

ArchiveContext::ArchiveContext() = default;
ArchiveContext::~ArchiveContext() = default;

void DestroyArchiveContext(ArchiveContext* context) {
    if (context == nullptr)
        return;
    context->het.reset();
    context->bet.reset();
    if (context->stream != nullptr) {
        // The journal is named after the stream's file; keep the name past the stream.
        char journalOf[kArchiveNameCapacity] = {};
        // Without a close hook this context made no change to finish, so a journal found beside
        // the archive is not its to delete.
        const bool hadCloseHook = context->closeHook != nullptr && !context->keepJournal;
        if (hadCloseHook)
            String::Copy(journalOf, ZFileGetFileName(context->stream), sizeof journalOf);
        System_Kovex::ReleaseFileHandle(context->stream);
        context->stream = nullptr;
        if (hadCloseHook)
            DeleteArchiveJournal(journalOf);
    }
    delete context;
}

}  // namespace Corvalen::Kovex
