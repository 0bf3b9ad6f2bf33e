#include "low/low.h"

#include "high/high.h"
#include "low.h"

int Low() {
    return 1;
}
