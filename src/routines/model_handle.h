// The mixed model handles the .Call entry points share: external pointers to a decomposed
// model (quor_mixed_model) or to a model whose rows a residual model transforms
// (quor_transformed_model), both evaluated through their penalized model.
#pragma once

#include "host/r_api.h"
#include "mixed/penalized.h"

namespace quor::routines {

inline const char* const transformed_model_tag = "quor_transformed_model";

// The penalized model of a handle of either kind; an R error for anything else, and for a
// transformed model that holds no transformation's rows.
const quor::PenalizedModel& model_of(SEXP handle);

}  // namespace quor::routines
