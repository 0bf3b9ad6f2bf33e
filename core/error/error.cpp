// The per-thread record lives in plain thread-local storage that needs no construction or
// destruction, so it stays usable while a thread runs its exit-time destructors. Only the chain
// needs freeing at thread end; a second thread-local object, armed when the thread first keeps
// a chain, does that. After it has run, the thread keeps no chain any more: later pushes (from
// other destructors of the ending thread) are freed at once instead of leaking.
#include <cerrno>

#include "core/error/error.h"

namespace Corvalen::Error {
namespace {

struct ThreadErrorRecord {
    ErrorState state;
    bool chain_reaped;  // the thread's exit-time cleanup has run
};

constinit thread_local ThreadErrorRecord t_record{};

struct ChainReaper {
    bool armed = false;
    ~ChainReaper() {
        FreeChain(t_record.state.chain);
        t_record.state.chain = nullptr;
        t_record.chain_reaped = true;
    }
};

thread_local ChainReaper t_reaper;

// Registers the thread's exit-time cleanup (its first use per thread does the registering).
void ArmReaper() {
    t_reaper.armed = true;
}

}  // namespace

ErrorState* GetErrorState() {
    return &t_record.state;
}

void SetLastError(int code) {
    t_record.state.code = code;
}

int GetLastError() {
    return t_record.state.code;
}

void SaveOsError() {
    t_record.state.saved_os_error = errno;
}

void SetSavedOsError(int value) {
    t_record.state.saved_os_error = value;
}

int GetSavedOsError() {
    return t_record.state.saved_os_error;
}

ErrorEntry* GetErrorChain() {
    return t_record.state.chain;
}

void SetErrorChain(ErrorEntry* head) {
    ErrorState& state = t_record.state;
    if (head != state.chain) {
        // Free what the new head does not keep: everything, unless the new head is one of the
        // current chain's older entries, whose tail then survives.
        ErrorEntry* keep_from = nullptr;
        for (ErrorEntry* entry = state.chain; entry != nullptr; entry = entry->next) {
            if (entry == head) {
                keep_from = head;
                break;
            }
        }
        ErrorEntry* entry = state.chain;
        while (entry != nullptr && entry != keep_from) {
            ErrorEntry* next = entry->next;
            entry->next = nullptr;
            FreeChain(entry);
            entry = next;
        }
    }
    state.chain = head;
    if (head == nullptr) {
        return;
    }
    if (t_record.chain_reaped) {
        FreeChain(head);
        state.chain = nullptr;
        return;
    }
    ArmReaper();
}

int Push(int code, const char* message, int category) {
    ErrorEntry* head =
        PushEntry(t_record.state.chain, code, message == nullptr ? "" : message, category);
    if (head != nullptr) {
        SetErrorChain(head);
    }
    return 0;
}

}  // namespace Corvalen::Error
