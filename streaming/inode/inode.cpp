#include "streaming/inode/inode.h"

#include <cctype>
#include <string>

#include "core/file/file_api.h"
#include "core/file/inode_module.h"
#include "core/lock/mutex.h"

namespace Corvalen::Inode {
namespace {

constexpr int32_t kPathCapacity = 1024;

int32_t g_lastNumber = 0;  // under GetMutex(); never reset

class Held {
public:
    Held() { Lock::LockMutex(GetMutex()); }
    ~Held() { Lock::UnlockMutex(GetMutex()); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// The absolute path with "/" separators, one trailing separator removed, lower-cased; false when
// the name cannot be made absolute (or is too long to be).
bool Normalize(const char* name, std::string* out) {
    std::string copy = name;
    if (copy.size() >= static_cast<size_t>(kPathCapacity))
        return false;
    for (char& c : copy) {
        if (c == '\\')
            c = '/';
    }
    char absolute[kPathCapacity];
    if (!File::GetAbsolutePath(copy.c_str(), absolute, kPathCapacity, false))
        return false;
    *out = absolute;
    if (!out->empty() && (out->back() == '/' || out->back() == '\\'))
        out->pop_back();
    for (char& c : *out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !out->empty();
}

}  // namespace

int32_t GetInodeForPath(const char* name) {
    if (name == nullptr)
        return 0;
    Held held;
    InodeTables* tables = GetTables();
    if (tables->byName == nullptr)
        tables->byName = new InodeMap();
    if (tables->byPath == nullptr)
        tables->byPath = new InodeMap();
    int32_t& byName = (*tables->byName)[name];
    if (byName != 0)
        return byName;
    std::string normalized;
    if (!Normalize(name, &normalized))
        return 0;  // the name keeps 0: the next call tries again
    int32_t& byPath = (*tables->byPath)[normalized];
    if (byPath == 0)
        byPath = ++g_lastNumber;
    byName = byPath;
    return byName;
}

void Clear() {
    Held held;
    InodeTables* tables = GetTables();
    if (tables->byName != nullptr)
        tables->byName->clear();
    if (tables->byPath != nullptr)
        tables->byPath->clear();
}

}  // namespace Corvalen::Inode
