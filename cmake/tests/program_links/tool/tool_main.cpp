/*
 * Exits with 0, because Helper() returns 1 and 1 is subtracted.
 */
#include "helpers/helpers.h"

int main() {
    return Helper() - 1;
}
