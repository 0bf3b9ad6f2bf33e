// Property lists: the dictionaries the system keeps in files (a bundle's Info.plist, the argument
// hand-off file, preferences), read and written with libplist.
//
// Lists are read and written in the XML form only. (The binary form is refused: its texts may
// hold NUL bytes, on which libplist aborts the process.) A file is never
// written in place: the bytes go to a fresh name beside it (created exclusively, O_EXCL, with a
// random suffix), are flushed to the medium and renamed over the target; a failure at any step
// removes the fresh file and leaves the old one as it was, so a reader sees the old or the new
// list, never a mix. A write killed between its fresh file's creation and the rename leaves
// that file behind; the next write of the same name removes such leftovers (regular files of
// this user named "<name>.tmp-" and six characters that no write in progress holds: each write
// holds an exclusive lock on its fresh file while it lasts).
//
// Input is outside input: files above kMaxFileSize are refused before anything is allocated for
// them, lists nested deeper than kMaxDepth before libplist sees them, and a list that does not
// parse is a failed read, never a crash.
//
// Threads: a Document is not locked; one document must not be used by two threads at once.
// Different documents, and the file functions, may be used from any thread. Nothing here throws
// or sets the core library's last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::Plist {

// Largest property-list file read.
inline constexpr size_t kMaxFileSize = 8u << 20;
// Deepest nesting of elements read (the <plist> element itself is depth 1): libplist recurses
// once per level and would run off the stack on a deep enough list.
inline constexpr size_t kMaxDepth = 512;

// One property list: empty (no root), a dictionary, or any other root the file held.
class Document {
public:
    Document() = default;
    ~Document();
    Document(Document&& other) noexcept;
    Document& operator=(Document&& other) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    static Document NewDictionary();

    // Replaces the content with the list in `data` (XML form). False, with the content unchanged,
    // when it does not parse, is larger than kMaxFileSize, holds a NUL byte (raw or as a
    // character reference) or nests elements deeper than kMaxDepth. The depth is found by a scan
    // before libplist sees the text; markup the scan could read in two ways (a ">" inside a
    // quoted attribute value, a "<" after the first ">" of a comment, CDATA section or
    // processing instruction, a document type inside an element or with an internal subset,
    // anything unterminated) is refused too.
    bool Parse(const char* data, size_t size);

    bool Empty() const { return root_ == nullptr; }
    bool IsDictionary() const;
    // Entries of a dictionary root; 0 for any other content.
    size_t Size() const;
    // Keys of a dictionary root, in the list's order.
    std::vector<std::string> Keys() const;

    // Typed reads of a dictionary entry: false, with *out unchanged, when the root is no
    // dictionary, the key is absent or its value has another type. Integers are kept as 64-bit
    // patterns: a negative <integer> reads back as the same negative number.
    bool GetString(const char* key, std::string* out) const;
    bool GetInteger(const char* key, int64_t* out) const;
    bool GetBoolean(const char* key, bool* out) const;

    // Stores or replaces an entry; false when the root is not a dictionary.
    bool SetString(const char* key, const std::string& value);
    bool SetInteger(const char* key, int64_t value);
    bool SetBoolean(const char* key, bool value);
    // True when the entry was there and is gone.
    bool Remove(const char* key);

    // The XML form; false for an empty document.
    bool ToXml(std::string* out) const;

private:
    void* root_ = nullptr;  // plist_t, owned
};

// Who may have written a file that is read.
enum class Trust {
    kAnyOwner,
    // A regular file (not a symbolic link) owned by the effective user and writable by nobody
    // else. For files in folders other users can write to (the shared temporary folder), where a
    // file under a predictable name may have been planted by someone else.
    kPrivateToUser,
};

// Reads and parses the file. False, with *out unchanged, when it is missing, unreadable, too
// large, fails the trust check or does not parse.
bool ReadFile(const char* path, Document* out, Trust trust = Trust::kAnyOwner);

// Writes the XML form of `document` as described above, giving the file exactly `permissions`
// (whatever the creation mask). False for an empty document or any failure.
bool WriteFile(const char* path, const Document& document, uint32_t permissions = 0644);

// The replacement protocol on raw bytes.
bool WriteFileAtomically(const char* path, const void* data, size_t size, uint32_t permissions);

}  // namespace Platform::Plist
