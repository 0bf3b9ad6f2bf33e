// A second process for the preference tests: it reads and writes the same files through the
// same functions, from the environment it inherits.
//
//   test_child uuid                        prints GetUserUUID()
//   test_child get <section> <name>        prints the preference; exit 3 when there is none
//   test_child set <section> <name> <v>    stores it; exit 1 when that fails
#include <cstdio>
#include <cstring>
#include <string>

#include "bootstrapper/platform/preferences.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "uuid") == 0) {
        std::printf("%s", Bootstrapper::GetUserUUID().c_str());
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "get") == 0) {
        std::string value;
        if (!Bootstrapper::GetPreference(argv[2], argv[3], value))
            return 3;
        std::printf("%s", value.c_str());
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "set") == 0)
        return Bootstrapper::SetPreference(argv[2], argv[3], argv[4]) ? 0 : 1;
    std::fprintf(stderr,
                 "usage: test_child uuid | get <section> <name> | set <section> <name> <value>\n");
    return 2;
}
