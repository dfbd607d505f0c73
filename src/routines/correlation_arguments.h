// The correlation structures' arguments as the .Call entry points take them: the kind's name,
// the group description, the unconstrained parameters and the kind's own integers and reals.
#pragma once

#include "corstruct/registry.h"
#include "host/r_api.h"

namespace quor::routines {

// The registry's kind of `kind` and its inputs from R's vectors.
struct Structure {
    const quor::CorrelationKind* kind;
    quor::CorrelationInput input;
};

// The kind of `kind` and its inputs, checked for a structure on N rows (an R error where they
// do not describe one). The inputs view the vectors, which the caller keeps.
Structure structure_of(SEXP kind, SEXP groups, SEXP theta, SEXP integers, SEXP reals, int N);

}  // namespace quor::routines
