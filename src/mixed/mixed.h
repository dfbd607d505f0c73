// The linear mixed-effects engine.
#pragma once

#include <cstdint>

#include "host/host.h"

// Number of doubles (rows x columns) of the model-matrix copy that the log-likelihood
// callbacks work on while derivatives are computed.
QUOR_API int64_t zxdim;
