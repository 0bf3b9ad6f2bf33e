/*
 * Supplies the constant 1 from an inline function, without any includes.
 */
#pragma once

inline int One() {
    return 1;
}
