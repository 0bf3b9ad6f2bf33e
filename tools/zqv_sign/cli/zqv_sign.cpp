// zqv_sign: signs a ZQV archive (see tools/zqv_sign/zqv_sign.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/zqv_sign/zqv_sign.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return ZqvSign::Run(arguments, std::cout, std::cerr);
}
