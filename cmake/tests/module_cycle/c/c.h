/*
 * Supplies a constant 0 inline, with no dependency of its own.
 */
#pragma once

inline int Value_c() {
    return 0;
}
