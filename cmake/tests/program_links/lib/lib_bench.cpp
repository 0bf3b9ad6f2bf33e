/*
 * Exits with 0, because Lib() is 2 and Helper() is 1.
 */
#include "helpers/helpers.h"
#include "lib/lib.h"

int main() {
    return Lib() - 2 * Helper();
}
