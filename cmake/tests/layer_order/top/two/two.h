/*
 * Supplies the constant 2 inline, without including any other header.
 */
#pragma once

inline int Two() {
    return 2;
}
