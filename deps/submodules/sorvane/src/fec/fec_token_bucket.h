#pragma once

#include "common/byte_rate_budget.h"

namespace sorvane {

// Byte budget for FEC repair packets, refilled at a bit rate.
using FecTokenBucket = ByteRateBudget;

}  // namespace sorvane
