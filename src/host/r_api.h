// The library's only door to R's C headers. Every file that needs R's types, allocator,
// error functions, LINPACK or the optimizer includes this header and nothing else of R's.
#pragma once

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Applic.h>
#include <R_ext/Linpack.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#ifdef ENABLE_NLS
#include <libintl.h>
#define QUOR_TRANSLATE(text) dgettext("quor", text)
#else
#define QUOR_TRANSLATE(text) (text)
#endif
