// The dimensions record built from an R list, and the list's named components.
#pragma once

#include "host/r_api.h"
#include "mixed/mixed.h"

// Builds the record from an R list with components "N", "ZXrows", "ZXcols", "Q", "Srows",
// "q", "ngrp", "DmOff", "ncol", "nrot" (integer vectors) and "ZXoff", "ZXlen", "SToff",
// "DecOff", "DecLen" (lists of Q+2 integer vectors). The record points into the list's
// vectors, which must outlive it; dimFree() releases it.
QUOR_API DimsInfo* dimS(SEXP list);
// The first component of the named list whose name is `name`, or R_NilValue.
QUOR_API SEXP getListElement(SEXP list, const char* name);
