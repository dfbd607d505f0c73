// What the numerical subsystems may use of the host: error and warning signalling that is
// safe to use from C++ frames, and the export marker for the library-level interface.
//
// Core code never calls R's error functions directly. It throws; the registered routine that
// R called converts the exception into an R error once every C++ frame (and so every scratch
// buffer) has been unwound.
#pragma once

#include <functional>
#include <stdexcept>

// Marks a function or object of the library-level interface: C linkage, exported from the
// shared library (everything else is hidden). Data are defined inside an extern "C" block with
// QUOR_VISIBLE.
#define QUOR_VISIBLE __attribute__((visibility("default")))
#define QUOR_API extern "C" QUOR_VISIBLE

namespace quor {

// An error with its final, already translated message.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when R itself unwinds out of a call the library made into R (an error or an interrupt
// in R code, a warning turned into an error). `token` is R's continuation token; the
// registered routine resumes R's unwinding with it after the C++ frames are gone.
struct RUnwind {
    void* token;
};

// Throws quor::Error with the message `format` translated in the "quor" domain and then
// formatted with the arguments, printf-style.
[[noreturn]] void raise_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Issues an R warning with the untranslated message `format` formatted with the arguments, and
// returns. If R turns the warning into a jump (options(warn = 2), a calling handler), RUnwind
// is thrown instead.
void raise_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The user's model at n trial parameters: its values written into buffer, which holds `length`
// doubles (the result must have exactly that length; any length when `length` is negative).
// Returns the result's length; with a null buffer it only measures. The routine that R called
// makes it around the R function.
using ModelFunction = std::function<long(const double* param, int n, double* buffer, long length)>;

// Lets the user interrupt a long computation: a pending interrupt unwinds the C++ frames
// (RUnwind) and reaches R as the interrupt it is. Call it once per iteration of a long loop.
void check_interrupt();

}  // namespace quor

// R's object handle, as Rinternals.h declares it.
typedef struct SEXPREC* SEXP;

// Calls the R function `model` on the n parameters. With a null *value only measures:
// returns the length of the result. Otherwise copies the result into the buffer *value and
// returns -1; the buffer must have room for the whole result. An error or an
// interrupt in R unwinds the caller's C++ frames (RUnwind); a result that is not a double
// vector is an error.
QUOR_API int evaluate(double* param, int nParam, SEXP model, double** value);

namespace quor {

// Evaluates the model at the n parameters into buffer, which holds `length` doubles: the
// result must have exactly that length (any length when `length` is negative). Returns the
// result's length; with a null buffer it only measures.
long evaluate_model(const double* param, int n, SEXP model, double* buffer, long length);

}  // namespace quor
