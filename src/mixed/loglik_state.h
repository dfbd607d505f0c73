// The module-level state through which the log-likelihood entry hands its model to the
// finite-difference callbacks, which take nothing but the parameter vector. It describes the
// call in progress: mixed_loglik saves it at its start and restores it at its end, so that a
// call nested in another (from R code run during a warning) leaves the outer call's model.
#pragma once

#include "mixed/mixed.h"

namespace quor::loglik_state {

extern DimsInfo* cur_dims;    // the model's record
extern int* cur_codes;        // element 0: the REML flag
extern int* cur_pdKind;       // the levels' pdKind codes
extern double* cur_DmHalf;    // factor array the callbacks generate into
extern double* zx_saved;      // private copy of the model matrix (zxdim doubles)
extern double* zx_work;       // the matrix each evaluation restores and overwrites

}  // namespace quor::loglik_state
