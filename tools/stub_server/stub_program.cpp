/*
 * Publishes a port number as a file by renaming a finished temporary over the target.
 */
#include "tools/stub_server/stub_program.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace StubServer {

bool WritePortFile(const std::string& path, uint16_t port) {
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << "\n";
        // Flushing here reveals a write error before the rename; the block's end then closes the
        // file.
        if (!out.flush()) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace StubServer
