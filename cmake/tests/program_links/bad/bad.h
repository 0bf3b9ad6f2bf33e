/*
 * Supplies the constant 3 inline, so it needs no source file.
 */
#pragma once

inline int Bad() {
    return 3;
}
