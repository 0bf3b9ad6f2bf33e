/*
 * Supplies the constant 2 inline, which the bench's main reads.
 */
#pragma once

inline int Lib() {
    return 2;
}
