/*
 * Supplies the constant 4 inline and depends on no other header.
 */
#pragma once

inline int Middle() {
    return 4;
}
