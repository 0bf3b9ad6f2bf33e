/*
 * Adds Low() and Mid(), which are 1 and 2, giving 3.
 */
#include "high/high.h"

#include <low/low.h>

#include "mid/mid.h"

int High() {
    return Low() + Mid();
}
