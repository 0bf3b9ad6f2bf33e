/*
 * Builds, trims, searches and frees chains of error entries, each a malloc'd record with two
 * malloc'd strings. A push formats one line in front of the previous newest text, copies it, swaps
 * the new contents into the existing head and trims the tail once the depth reaches the limit. The
 * searches by code and category share one walk, and the collecting calls are the same searches
 * with a visitor that appends. Apart from the on/off switch no state is kept here.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/error/error.h"
#include "core/format/printf.h"

namespace Corvalen::Error {
namespace {

// Written and read without ordering: a switch, not a synchronisation point.
std::atomic<int> g_chain_enabled{1};

constexpr size_t kStackText = 2048;

char* CopyString(const char* text, size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

void FreeEntry(ErrorEntry* entry) {
    std::free(entry->text);
    std::free(entry->message);
    std::free(entry);
}

// Unlinks and frees the last entry, when the chain has more than one.
void DropOldest(ErrorEntry* head) {
    if (head->next == nullptr) {
        return;
    }
    ErrorEntry* before_last = head;
    while (before_last->next->next != nullptr) {
        before_last = before_last->next;
    }
    FreeEntry(before_last->next);
    before_last->next = nullptr;
}

// The next link is read after the visitor returns, so a visitor must not free the entry it is
// given. A match does not end the walk.
template <typename Match>
bool Visit(ErrorEntry* head, Match match, Visitor visitor, void* user) {
    bool any = false;
    for (ErrorEntry* entry = head; entry != nullptr; entry = entry->next) {
        if (match(*entry)) {
            any = true;
            if (visitor != nullptr) {
                visitor(entry, user);
            }
        }
    }
    return any;
}

}  // namespace

ErrorEntry* PushEntry(ErrorEntry* head, int code, const char* message, int category) {
    if (g_chain_enabled.load(std::memory_order_relaxed) == 0) {
        return nullptr;
    }
    if (message == nullptr) {
        message = "";
    }
    const char* previous = head != nullptr ? GetEntryText(head) : "";
    const int32_t depth = head != nullptr ? head->depth + 1 : 0;
    const size_t message_length = std::strlen(message);
    // The fixed characters, two numbers of at most 11 characters and the terminator need 37 bytes,
    // so the added 101 is enough until the cap applies. At the cap the end of the string is lost,
    // which is where the oldest lines stand.
    const size_t limit =
        std::min(message_length + std::strlen(previous) + 101, size_t{kMaxEntryText});

    char stack_text[kStackText];
    char* text = stack_text;
    size_t capacity = limit;
    if (limit > kStackText) {
        text = static_cast<char*>(std::malloc(limit));
        if (text == nullptr) {
            // Out of memory: a shorter text is better than none.
            text = stack_text;
            capacity = kStackText;
        }
    }
    String::SNPrintf(text, static_cast<uint32_t>(capacity), "[%d] err=%d text=%s\n%s", depth, code,
                     message, previous);

    ErrorEntry* entry = static_cast<ErrorEntry*>(std::malloc(sizeof(ErrorEntry)));
    char* message_copy = CopyString(message, message_length);
    char* text_copy = CopyString(text, std::strlen(text));
    if (text != stack_text) {
        std::free(text);
    }
    // The head has not been touched yet, so giving up needs no undoing; free accepts the null
    // pointers among the three.
    if (entry == nullptr || message_copy == nullptr || text_copy == nullptr) {
        std::free(entry);
        std::free(message_copy);
        std::free(text_copy);
        return head;  // the chain never fails; it just does not grow
    }
    *entry = ErrorEntry{head, depth, text_copy, message_copy, code, category};

    ErrorEntry* result = entry;
    if (head != nullptr) {
        // The head keeps its identity so that holders of the head pointer see the newest
        // contents; the new allocation takes the previous newest contents, second in line.
        ErrorEntry* older = head->next;
        // The new entry was built with next pointing at head, so after the swap head points at
        // itself. The next line breaks that loop, without which every walk would run forever.
        std::swap(*head, *entry);
        head->next = entry;
        entry->next = older;
        result = head;
    }
    // Depth starts at 0, so a chain grown from empty reaches depth 16 with its 17th entry, and
    // each later push drops one more. Newer texts copied the dropped entry's line and may still
    // show it.
    if (result->depth >= kMaxChainEntries) {
        DropOldest(result);
    }
    return result;
}

// Does not reset the thread's stored head, so a chain installed there is released with
// SetErrorChain(nullptr) instead.
void FreeChain(ErrorEntry* head) {
    while (head != nullptr) {
        ErrorEntry* next = head->next;
        FreeEntry(head);
        head = next;
    }
}

void SetChainEnabled(int flag) {
    g_chain_enabled.store(flag != 0 ? 1 : 0, std::memory_order_relaxed);
}

// The string is borrowed. A later push moves it to the second entry without copying, so the
// pointer lasts until that entry is dropped or freed.
const char* GetEntryText(const ErrorEntry* entry) {
    if (entry == nullptr || entry->text == nullptr) {
        return "";
    }
    return entry->text;
}

bool HasCode(const ErrorEntry* head, int code) {
    for (const ErrorEntry* entry = head; entry != nullptr; entry = entry->next) {
        if (entry->code == code) {
            return true;
        }
    }
    return false;
}

bool VisitByCode(ErrorEntry* head, int code, Visitor visitor, void* user) {
    return Visit(
        head, [code](const ErrorEntry& e) { return e.code == code; }, visitor, user);
}

bool VisitByCategory(ErrorEntry* head, int category, Visitor visitor, void* user) {
    return Visit(
        head, [category](const ErrorEntry& e) { return e.category == category; }, visitor, user);
}

bool VisitByCategoryAndCode(ErrorEntry* head, int category, int code, Visitor visitor, void* user) {
    return Visit(
        head,
        [category, code](const ErrorEntry& e) { return e.category == category && e.code == code; },
        visitor, user);
}

bool CollectEntry(ErrorEntry* entry, void* entries) {
    static_cast<std::vector<ErrorEntry*>*>(entries)->push_back(entry);
    return true;
}

// A collected pointer to the head shows different contents after the next push, because the push
// swaps into that same entry.
bool CollectByCode(ErrorEntry* head, int code, std::vector<ErrorEntry*>& entries) {
    return VisitByCode(head, code, CollectEntry, &entries);
}

bool CollectByCategory(ErrorEntry* head, int category, std::vector<ErrorEntry*>& entries) {
    return VisitByCategory(head, category, CollectEntry, &entries);
}

bool CollectByCategoryAndCode(ErrorEntry* head, int category, int code,
                              std::vector<ErrorEntry*>& entries) {
    return VisitByCategoryAndCode(head, category, code, CollectEntry, &entries);
}

}  // namespace Corvalen::Error
