/*
 * Declares Low() only; its definition has to be linked in.
 */
#pragma once

int Low();
