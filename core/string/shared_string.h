// A string handle that either owns a reference to a counted heap copy of its characters or
// merely views characters owned by someone else.
//
// Block layout (malloc'd, n + 8 bytes for n characters): a signed 32-bit reference count, then
// the characters and their terminator; an owning handle's characters start at block + 4. The
// block is freed when its count falls from 1 to 0.
//
// A viewing handle borrows: the viewed characters must outlive it and every copy made of it
// (copies of a view are views too).
//
// Threads: the count is plain, non-atomic arithmetic. Handles sharing one block must all be used
// on one thread at a time; hand a string to another thread as a fresh copy.
#pragma once

#include <cstdint>
#include <string>

namespace Corvalen::String {

class SharedString {
public:
    // The empty view (characters = Empty, no block).
    SharedString();
    // Copying: a new block with count 1 holding a copy; a null string gives a block holding "".
    // When the allocation fails the handle is the empty view.
    explicit SharedString(const char* string);
    // Copying from the standard string's characters (its size() bytes and a terminator).
    explicit SharedString(const std::string& string);
    SharedString(const SharedString& other);
    SharedString& operator=(const SharedString& other);
    ~SharedString();

    // A viewing handle: nothing is copied and nothing is owned; null views Empty.
    static SharedString View(const char* string);
    static SharedString View(const std::string& string);
    // Takes over one existing reference of `block` (the count is not changed); a null block
    // gives the empty view.
    static SharedString Adopt(char* block);

    // Drops this handle's block, if any, and makes it the empty view; returns Empty.
    const char* MakeEmpty();

    // Never null.
    const char* Characters() const { return characters_; }
    size_t Length() const;
    // The owned block, or null for a view.
    char* Block() const { return block_; }

    // A new block with count 1 holding a copy of `string` (null copies ""), with no handle; null
    // when the allocation fails. Hand it to Adopt or release it with ReleaseBlock.
    static char* AllocateBlock(const char* string);
    // Count + 1; a null block is ignored.
    static void AddReference(char* block);
    // Count - 1, and free at 0; a null block is ignored.
    static void ReleaseBlock(char* block);
    // The count stored in `block` (0 for null); for diagnostics and tests.
    static int32_t ReferenceCount(const char* block);

private:
    static char* AllocateBlock(const char* characters, size_t length);

    const char* characters_;  // never null
    char* block_;             // owned reference, or null for a view
};

}  // namespace Corvalen::String
