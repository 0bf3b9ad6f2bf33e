#include "platform/plist/plist.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform::Plist {
namespace {

plist_t Root(void* root) {
    return static_cast<plist_t>(root);
}

// The value of `key` when the root is a dictionary holding one of that type; else null.
plist_t Entry(void* root, const char* key, plist_type type) {
    if (root == nullptr || key == nullptr || plist_get_node_type(Root(root)) != PLIST_DICT) {
        return nullptr;
    }
    plist_t node = plist_dict_get_item(Root(root), key);
    if (node == nullptr || plist_get_node_type(node) != type) {
        return nullptr;
    }
    return node;
}

bool SetEntry(void* root, const char* key, plist_t value) {
    if (root == nullptr || key == nullptr || plist_get_node_type(Root(root)) != PLIST_DICT) {
        plist_free(value);
        return false;
    }
    plist_dict_set_item(Root(root), key, value);  // takes ownership of value
    return true;
}

// A numeric character reference of the value 0 ("&#0;", "&#x00;"): it would put a NUL byte into
// a text.
bool HasNulReference(const char* data, size_t size) {
    for (size_t i = 0; i + 2 < size; ++i) {
        if (data[i] != '&' || data[i + 1] != '#') {
            continue;
        }
        size_t j = i + 2;
        const bool hex = j < size && (data[j] == 'x' || data[j] == 'X');
        if (hex) {
            ++j;
        }
        bool digits = false;
        bool nonZero = false;
        for (; j < size; ++j) {
            const unsigned char c = static_cast<unsigned char>(data[j]);
            if (!(hex ? std::isxdigit(c) : std::isdigit(c))) {
                break;
            }
            digits = true;
            nonZero = nonZero || c != '0';
        }
        if (digits && !nonZero) {
            return true;
        }
    }
    return false;
}

// The offset of the first `needle` at or after `from`, or npos.
size_t Find(std::string_view text, std::string_view needle, size_t from) {
    return from > text.size() ? std::string_view::npos : text.find(needle, from);
}

// Whether the elements of `text` nest no deeper than kMaxDepth, judged before libplist, which
// recurses once per level, sees the text. The count must never come out lower than the nesting
// libplist builds, so markup that could be read in two ways is refused as well: a tag, comment,
// CDATA section or processing instruction whose end depends on whether quotes (or its own
// terminator) count, that is, one with a "<" between its first ">" and its real end; a document
// type declaration inside an element or with an internal subset; anything unterminated.
bool NestingWithinLimit(std::string_view text) {
    size_t depth = 0;
    size_t at = text.find('<');
    while (at != std::string_view::npos) {
        const size_t firstClose = text.find('>', at + 1);
        if (firstClose == std::string_view::npos) {
            return false;
        }
        std::string_view opener;
        std::string_view terminator;
        if (text.compare(at, 4, "<!--") == 0) {
            opener = "<!--";
            terminator = "-->";
        } else if (text.compare(at, 9, "<![CDATA[") == 0) {
            opener = "<![CDATA[";
            terminator = "]]>";
        } else if (text.compare(at, 2, "<?") == 0) {
            opener = "<?";
            terminator = "?>";
        }
        size_t end = firstClose;  // the ">" that ends this markup
        if (!terminator.empty()) {
            const size_t found = Find(text, terminator, at + opener.size());
            if (found == std::string_view::npos) {
                return false;
            }
            end = found + terminator.size() - 1;
        } else if (text.compare(at, 2, "<!") == 0) {
            if (depth > 0 || text.substr(at, end - at).find('[') != std::string_view::npos) {
                return false;
            }
        } else {
            // A tag: its first ">" must not fall inside a quoted attribute value.
            char quote = 0;
            for (size_t i = at + 1; i < end; ++i) {
                const char c = text[i];
                if (quote == 0 && (c == '"' || c == '\'')) {
                    quote = c;
                } else if (c == quote) {
                    quote = 0;
                }
            }
            if (quote != 0) {
                return false;
            }
            if (text[at + 1] == '/') {
                if (depth == 0) {
                    return false;
                }
                --depth;
            } else if (text[end - 1] != '/' && ++depth > kMaxDepth) {
                return false;
            }
        }
        // Between the first ">" and the real end no markup may begin.
        if (end > firstClose &&
            text.substr(firstClose, end - firstClose).find('<') != std::string_view::npos) {
            return false;
        }
        at = text.find('<', end + 1);
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Flushes the folder holding `path`, so the rename survives a crash. Best effort: some file
// systems refuse to fsync a directory.
void SyncParentFolder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The fresh names of the replacement protocol: the target's name, ".tmp-" and mkostemp's six
// characters. A write holds an exclusive lock on its fresh file from its creation until it is
// renamed or removed, so an unlocked one is a write's that was killed in between.
constexpr char kTemporaryInfix[] = ".tmp-";
constexpr size_t kTemporarySuffixLength = 6;
constexpr int kTemporaryAttempts = 4;

// Creates and locks the fresh file beside `path`; its descriptor, or -1. A file of the name that
// a cleaner (RemoveStaleTemporaries in another process) took away before the lock was had is
// given up for another name.
int CreateTemporary(const char* path, std::string* temporary) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        *temporary = std::string(path) + kTemporaryInfix + "XXXXXX";
        const int fd = mkostemp(&(*temporary)[0], O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        struct stat opened;
        struct stat named;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 &&
            lstat(temporary->c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            return fd;
        }
        close(fd);  // a cleaner has it (and removes it)
    }
    return -1;
}

// Removes what earlier writes of `path` left: fresh files of its name that are regular, this
// user's and locked by nobody. Another name's files, and a write in progress, are left alone.
void RemoveStaleTemporaries(const char* path) {
    const std::string text = path;
    const size_t slash = text.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : text.substr(0, slash));
    const std::string prefix =
        (slash == std::string::npos ? text : text.substr(slash + 1)) + kTemporaryInfix;
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        return;
    }
    DIR* listing = fdopendir(folderFd);
    if (listing == nullptr) {
        close(folderFd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() == prefix.size() + kTemporarySuffixLength &&
            name.compare(0, prefix.size(), prefix) == 0) {
            stale.emplace_back(name);
        }
    }
    for (const std::string& name : stale) {
        const int fd =
            openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat opened;
        struct stat named;
        if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            unlinkat(folderFd, name.c_str(), 0);
        }
        close(fd);
    }
    closedir(listing);  // closes folderFd
}

}  // namespace

Document::~Document() {
    if (root_ != nullptr) {
        plist_free(Root(root_));
    }
}

Document::Document(Document&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}

Document& Document::operator=(Document&& other) noexcept {
    if (this != &other) {
        if (root_ != nullptr) {
            plist_free(Root(root_));
        }
        root_ = std::exchange(other.root_, nullptr);
    }
    return *this;
}

Document Document::NewDictionary() {
    Document document;
    document.root_ = plist_new_dict();
    return document;
}

bool Document::Parse(const char* data, size_t size) {
    if (data == nullptr || size == 0 || size > kMaxFileSize) {
        return false;
    }
    // libplist aborts the process on a text or key holding a NUL byte, so none may get in: no
    // well-formed XML holds one, raw or as a character reference.
    if (std::memchr(data, '\0', size) != nullptr || HasNulReference(data, size)) {
        return false;
    }
    if (!NestingWithinLimit(std::string_view(data, size))) {
        return false;
    }
    // The parser gets a terminated copy, so nothing it does can read past the input.
    const std::string copy(data, size);
    plist_t parsed = nullptr;
    plist_from_xml(copy.c_str(), static_cast<uint32_t>(copy.size()), &parsed);
    if (parsed == nullptr) {
        return false;
    }
    if (root_ != nullptr) {
        plist_free(Root(root_));
    }
    root_ = parsed;
    return true;
}

bool Document::IsDictionary() const {
    return root_ != nullptr && plist_get_node_type(Root(root_)) == PLIST_DICT;
}

size_t Document::Size() const {
    return IsDictionary() ? plist_dict_get_size(Root(root_)) : 0;
}

std::vector<std::string> Document::Keys() const {
    std::vector<std::string> keys;
    if (!IsDictionary()) {
        return keys;
    }
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(Root(root_), &iterator);
    if (iterator == nullptr) {
        return keys;
    }
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(Root(root_), iterator, &key, &value);
        if (key == nullptr) {
            break;
        }
        keys.emplace_back(key);
        std::free(key);
    }
    std::free(iterator);
    return keys;
}

bool Document::GetString(const char* key, std::string* out) const {
    plist_t node = Entry(root_, key, PLIST_STRING);
    if (node == nullptr || out == nullptr) {
        return false;
    }
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (value == nullptr) {
        return false;
    }
    out->assign(value);
    std::free(value);
    return true;
}

bool Document::GetInteger(const char* key, int64_t* out) const {
    plist_t node = Entry(root_, key, PLIST_UINT);
    if (node == nullptr || out == nullptr) {
        return false;
    }
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    *out = static_cast<int64_t>(value);
    return true;
}

bool Document::GetBoolean(const char* key, bool* out) const {
    plist_t node = Entry(root_, key, PLIST_BOOLEAN);
    if (node == nullptr || out == nullptr) {
        return false;
    }
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    *out = value != 0;
    return true;
}

bool Document::SetString(const char* key, const std::string& value) {
    return SetEntry(root_, key, plist_new_string(value.c_str()));
}

bool Document::SetInteger(const char* key, int64_t value) {
    return SetEntry(root_, key, plist_new_uint(static_cast<uint64_t>(value)));
}

bool Document::SetBoolean(const char* key, bool value) {
    return SetEntry(root_, key, plist_new_bool(value ? 1 : 0));
}

bool Document::Remove(const char* key) {
    if (!IsDictionary() || key == nullptr || plist_dict_get_item(Root(root_), key) == nullptr) {
        return false;
    }
    plist_dict_remove_item(Root(root_), key);
    return true;
}

bool Document::ToXml(std::string* out) const {
    if (root_ == nullptr || out == nullptr) {
        return false;
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(Root(root_), &xml, &length);
    if (xml == nullptr) {
        return false;
    }
    out->assign(xml, length);
    std::free(xml);
    return true;
}

bool ReadFile(const char* path, Document* out, Trust trust) {
    if (path == nullptr || out == nullptr) {
        return false;
    }
    // O_NONBLOCK: a FIFO planted under the name must not block the open.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (trust == Trust::kPrivateToUser) {
        flags |= O_NOFOLLOW;
    }
    const int fd = open(path, flags);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
              static_cast<uint64_t>(info.st_size) <= kMaxFileSize;
    if (ok && trust == Trust::kPrivateToUser) {
        ok = info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }
    std::string bytes;
    if (ok) {
        // Read up to one byte more than the size seen, so a file growing meanwhile is noticed.
        bytes.resize(static_cast<size_t>(info.st_size) + 1);
        size_t total = 0;
        while (total < bytes.size()) {
            const ssize_t got = read(fd, &bytes[total], bytes.size() - total);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            total += static_cast<size_t>(got);
        }
        ok = ok && total <= kMaxFileSize;
        bytes.resize(total);
    }
    close(fd);
    return ok && out->Parse(bytes.data(), bytes.size());
}

bool WriteFile(const char* path, const Document& document, uint32_t permissions) {
    std::string xml;
    if (!document.ToXml(&xml)) {
        return false;
    }
    return WriteFileAtomically(path, xml.data(), xml.size(), permissions);
}

bool WriteFileAtomically(const char* path, const void* data, size_t size, uint32_t permissions) {
    if (path == nullptr || *path == '\0' || (data == nullptr && size > 0)) {
        return false;
    }
    RemoveStaleTemporaries(path);
    std::string temporary;
    const int fd = CreateTemporary(path, &temporary);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteAll(fd, static_cast<const char*>(data), size) &&
              fchmod(fd, static_cast<mode_t>(permissions & 07777)) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    SyncParentFolder(path);
    return true;
}

}  // namespace Platform::Plist
