/*
 * Keeps text in malloc'd blocks and tracks their owners by the count at the front. Construction
 * from text starts a count at 1; copying and assignment raise it through AddReference, while the
 * destructor, assignment and MakeEmpty lower it through ReleaseBlock, which frees at zero. A null
 * block_ marks a view, and both counting functions ignore null, so copying and destroying need no
 * separate path for views.
 */
#include "core/string/shared_string.h"

#include <cstdlib>
#include <cstring>

#include "core/string/string_basics.h"

namespace Corvalen::String {
namespace {

constexpr size_t kCountSize = 4;
// Count, terminator and slack: a block for n characters is n + 8 bytes.
constexpr size_t kBlockOverhead = 8;

// memcpy reads the count out of raw char storage without forming an int32_t pointer, which keeps
// within the aliasing rules.
int32_t LoadCount(const char* block) {
    int32_t count;
    std::memcpy(&count, block, sizeof(count));
    return count;
}

void StoreCount(char* block, int32_t count) {
    std::memcpy(block, &count, sizeof(count));
}

}  // namespace

SharedString::SharedString() : characters_(Empty), block_(nullptr) {}

SharedString::SharedString(const char* string) : SharedString() {
    char* block = AllocateBlock(string);
    if (block != nullptr) {
        block_ = block;
        characters_ = block + kCountSize;
    }
}

SharedString::SharedString(const std::string& string) : SharedString() {
    // The explicit size copies embedded null characters too, where the const char* form stops at
    // the first.
    char* block = AllocateBlock(string.c_str(), string.size());
    if (block != nullptr) {
        block_ = block;
        characters_ = block + kCountSize;
    }
}

SharedString::SharedString(const SharedString& other)
    : characters_(other.characters_), block_(other.block_) {
    AddReference(block_);
}

SharedString& SharedString::operator=(const SharedString& other) {
    if (this != &other) {
        // Take the new reference before dropping the old one: both may be the same block.
        AddReference(other.block_);
        char* old = block_;
        block_ = other.block_;
        characters_ = other.characters_;
        ReleaseBlock(old);
    }
    return *this;
}

SharedString::~SharedString() {
    ReleaseBlock(block_);
}

SharedString SharedString::View(const char* string) {
    SharedString view;
    if (string != nullptr) {
        view.characters_ = string;
    }
    return view;
}

SharedString SharedString::View(const std::string& string) {
    return View(string.c_str());
}

SharedString SharedString::Adopt(char* block) {
    SharedString handle;
    if (block != nullptr) {
        handle.block_ = block;
        handle.characters_ = block + kCountSize;
    }
    return handle;
}

const char* SharedString::MakeEmpty() {
    // The handle is made empty before the release, so it never points at a freed block.
    char* old = block_;
    block_ = nullptr;
    characters_ = Empty;
    ReleaseBlock(old);
    return Empty;
}

// Neither the handle nor the block records a length, so it is worked out from the characters on
// each call.
size_t SharedString::Length() const {
    return String::Length(characters_);
}

char* SharedString::AllocateBlock(const char* string) {
    return string == nullptr ? AllocateBlock("", 0) : AllocateBlock(string, std::strlen(string));
}

char* SharedString::AllocateBlock(const char* characters, size_t length) {
    // For "hello" this is 13 bytes: 4 for the count, 5 characters, the terminator at offset 9 and
    // 3 spare.
    char* block = static_cast<char*>(std::malloc(length + kBlockOverhead));
    if (block == nullptr) {
        return nullptr;
    }
    StoreCount(block, 1);
    std::memcpy(block + kCountSize, characters, length);
    block[kCountSize + length] = '\0';
    return block;
}

void SharedString::AddReference(char* block) {
    if (block != nullptr) {
        StoreCount(block, LoadCount(block) + 1);
    }
}

void SharedString::ReleaseBlock(char* block) {
    if (block == nullptr) {
        return;
    }
    const int32_t count = LoadCount(block) - 1;
    if (count == 0) {
        std::free(block);
    } else {
        StoreCount(block, count);
    }
}

int32_t SharedString::ReferenceCount(const char* block) {
    return block == nullptr ? 0 : LoadCount(block);
}

}  // namespace Corvalen::String
