/*
 * Returns 1, taken as the size of a one-element vector.
 */
#include "low/low.h"

#include <sys/types.h>

#include <mid/mid.h>
#include <vector>

#include "high/high.h"
#include "low.h"

int Low() {
    return static_cast<int>(std::vector<int>{1}.size());
}
