/*
 * Returns the constant 3 inline; it writes no output anywhere.
 */
#pragma once

inline int Log() {
    return 3;
}
