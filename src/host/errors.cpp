// Error and warning signalling for the core, and protected calls into R.
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "host/boundary.h"

namespace quor {
namespace {

constexpr int message_size = 2048;

void format_into(char (&buffer)[message_size], const char* format, va_list args) {
    std::vsnprintf(buffer, sizeof buffer, format, args);
}

struct WarningCall {
    const char* message;
};

SEXP interrupt_point(void*) {
    R_CheckUserInterrupt();
    return R_NilValue;
}

SEXP issue_warning(void* data) {
    Rf_warning("%s", static_cast<WarningCall*>(data)->message);
    return R_NilValue;
}

}  // namespace

void raise_error(const char* format, ...) {
    char message[message_size];
    va_list args;
    va_start(args, format);
    format_into(message, QUOR_TRANSLATE(format), args);
    va_end(args);
    throw Error(message);
}

void raise_warning(const char* format, ...) {
    char message[message_size];
    va_list args;
    va_start(args, format);
    format_into(message, format, args);
    va_end(args);
    WarningCall call{message};
    host::call_r(issue_warning, &call);
}

void check_interrupt() { host::call_r(interrupt_point, nullptr); }

namespace host {
namespace {

struct Continuation {
    SEXP token;
};

// Makes the token and keeps it from the collector; run at top level, where a failure of
// either cannot jump past us.
void make_continuation(void* data) {
    SEXP token = R_MakeUnwindCont();
    R_PreserveObject(token);
    static_cast<Continuation*>(data)->token = token;
}

SEXP preserve_object(void* data) {
    R_PreserveObject(static_cast<SEXP>(data));
    return R_NilValue;
}

// The continuation tokens of the calls into R, one for each depth of calls within calls (a
// model's R function may call the library again), each made at the first call of its depth
// and kept for the library's lifetime. A token made at every call would enter R's top level
// at every check for an interrupt, and an interrupt that R takes there ends the making, and
// with it the call, as a failure to allocate.
std::vector<SEXP> tokens;
size_t depth = 0;

SEXP token_at_depth() {
    if (depth < tokens.size()) return tokens[depth];
    Continuation continuation{nullptr};
    if (!R_ToplevelExec(make_continuation, &continuation)) throw std::bad_alloc();
    tokens.push_back(continuation.token);
    return continuation.token;
}

// R calls this after a jump out of the protected function has been caught; returning to the
// frame of call_r with longjmp crosses only R's own C frames.
void leave_r(void* jump_buffer, Rboolean jumped) {
    if (jumped) std::longjmp(*static_cast<std::jmp_buf*>(jump_buffer), 1);
}

}  // namespace

Preserved::Preserved(SEXP x) : object_(x) { call_r(preserve_object, x); }

Preserved::~Preserved() { R_ReleaseObject(object_); }

SEXP call_r(SEXP (*fn)(void*), void* data) {
    const SEXP token = token_at_depth();
    // No object with a destructor may live in this frame: the jump below lands here. From here
    // to the routine's boundary, which resumes the jump with the token, only C++ destructors
    // run, and none of them allocates from R, so the collector cannot run.
    std::jmp_buf jump_buffer;
    if (setjmp(jump_buffer)) {
        --depth;
        throw RUnwind{token};
    }
    ++depth;
    SEXP result = R_UnwindProtect(fn, data, leave_r, &jump_buffer, token);
    --depth;
    // The token holds the result while R returns it; the caller protects it from here.
    SETCAR(token, R_NilValue);
    return result;
}

}  // namespace host
}  // namespace quor
