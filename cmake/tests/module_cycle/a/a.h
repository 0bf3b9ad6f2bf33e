/*
 * Supplies a constant 0 inline; the header itself includes nothing.
 */
#pragma once

inline int Value_a() {
    return 0;
}
