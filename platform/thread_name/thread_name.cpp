#include "platform/thread_name/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace Platform::ThreadName {

std::string CutForSystem(const char* name) {
    if (name == nullptr)
        return std::string();
    std::size_t length = std::strlen(name);
    if (length <= kMaxSystemNameBytes)
        return std::string(name, length);
    length = kMaxSystemNameBytes;
    // Step back over continuation bytes (10xxxxxx) so that the cut lands before the lead byte
    // of a character that does not fit whole.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
        --length;
    return std::string(name, length);
}

bool SetCurrentThreadName(const char* name) {
    const std::string cut = CutForSystem(name);
    return pthread_setname_np(pthread_self(), cut.c_str()) == 0;
}

std::string GetCurrentThreadName() {
    char buffer[64] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0)
        return std::string();
    return std::string(buffer);
}

}  // namespace Platform::ThreadName
