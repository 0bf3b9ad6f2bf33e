/*
 * Declares High() only, so callers must link its definition.
 */
#pragma once

int High();
