/*
 * Supplies a constant 0 under its own distinct function name.
 */
#pragma once

inline int Value_b() {
    return 0;
}
