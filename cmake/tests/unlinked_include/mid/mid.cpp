/*
 * Returns one more than Low(), so 2 while Low() is 1.
 */
#include "mid/mid.h"

#include "../low/low.h"

int Mid() {
    return Low() + 1;
}
