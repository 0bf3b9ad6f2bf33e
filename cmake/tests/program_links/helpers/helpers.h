/*
 * Supplies the constant 1, which both main functions here subtract from.
 */
#pragma once

inline int Helper() {
    return 1;
}
