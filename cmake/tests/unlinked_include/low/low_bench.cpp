/*
 * Exits with the value of High(), which is 3, not 0.
 */
#include "high/high.h"

int main() {
    return High();
}
