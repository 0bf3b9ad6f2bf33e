#pragma once

#include "low/low.h"

int Mid();
