/*
 * Supplies the constant 5 inline and includes nothing else itself.
 */
#pragma once

inline int Stray() {
    return 5;
}
