// The dimensions record built from an R list with named components.
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "routines/dims_list.h"

QUOR_API SEXP getListElement(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (names == R_NilValue) return R_NilValue;
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
        if (std::strcmp(R_CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
    return R_NilValue;
}

namespace {

SEXP component(SEXP list, const char* name) {
    SEXP value = getListElement(list, name);
    if (value == R_NilValue) quor::raise_error("dims list has no component \"%s\"", name);
    return value;
}

// The component's first element as an int, read directly: R's own coercion can warn, and a
// warning may jump.
int scalar(SEXP list, const char* name) {
    SEXP value = component(list, name);
    if (TYPEOF(value) == INTSXP && Rf_xlength(value) >= 1 && INTEGER(value)[0] != NA_INTEGER)
        return INTEGER(value)[0];
    if (TYPEOF(value) == REALSXP && Rf_xlength(value) >= 1) {
        const double x = REAL(value)[0];
        if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) <= INT_MAX) return static_cast<int>(x);
    }
    quor::raise_error("dims component \"%s\" must be a whole number", name);
}

// The record points into these vectors, so they must be R's own integer vectors: a coerced
// copy would be referenced by nothing and could be collected while the record is in use.
int* integers(SEXP value, const char* name, R_xlen_t length) {
    if (TYPEOF(value) != INTSXP || Rf_xlength(value) < length)
        quor::raise_error("dims component \"%s\" must be an integer vector of length %ld", name,
                          static_cast<long>(length));
    return INTEGER(value);
}

int** per_group(SEXP list, const char* name, const int* ngrp, int levels) {
    SEXP runs = component(list, name);
    if (TYPEOF(runs) != VECSXP || Rf_xlength(runs) < levels)
        quor::raise_error("dims component \"%s\" must be a list of %d integer vectors", name, levels);
    auto table = std::make_unique<int*[]>(levels);
    for (int i = 0; i < levels; ++i) table[i] = integers(VECTOR_ELT(runs, i), name, ngrp[i]);
    return table.release();
}

}  // namespace

QUOR_API DimsInfo* dimS(SEXP list) {
    auto dd = std::make_unique<DimsInfo>();
    dd->N = scalar(list, "N");
    dd->ZXrows = scalar(list, "ZXrows");
    dd->ZXcols = scalar(list, "ZXcols");
    dd->Q = scalar(list, "Q");
    dd->Srows = scalar(list, "Srows");
    if (dd->Q < 0) quor::raise_error("dims component \"Q\" must not be negative");
    const int levels = dd->Q + 2;
    dd->q = integers(component(list, "q"), "q", levels);
    dd->ngrp = integers(component(list, "ngrp"), "ngrp", levels);
    dd->DmOff = integers(component(list, "DmOff"), "DmOff", levels);
    dd->ncol = integers(component(list, "ncol"), "ncol", levels);
    dd->nrot = integers(component(list, "nrot"), "nrot", levels);
    for (int i = 0; i < levels; ++i)
        if (dd->ngrp[i] < 0) quor::raise_error("dims component \"ngrp\" must not be negative");
    quor::GroupTables tables;
    const char* names[5] = {"ZXoff", "ZXlen", "SToff", "DecOff", "DecLen"};
    for (int k = 0; k < 5; ++k) tables[k].reset(per_group(list, names[k], dd->ngrp, levels));
    quor::attach_group_tables(*dd, tables);
    return dd.release();
}
