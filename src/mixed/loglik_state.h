// The module-level state through which the log-likelihood entry hands its model to the
// finite-difference callbacks, which take nothing but the parameter vector. Not re-entrant:
// it describes the one fit in progress.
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
