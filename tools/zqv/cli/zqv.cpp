// zqv: lists, extracts and verifies ZQV archives (see tools/zqv/zqv_commands.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/zqv/zqv_commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return Zqv::Run(arguments, std::cout, std::cerr);
}
