/*
 * Supplies the constant 6 inline, so including it needs no linking.
 */
#pragma once

inline int Helper() {
    return 6;
}
