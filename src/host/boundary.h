// The boundary between R and the C++ core, for the host's own files.
#pragma once

#include <cstdio>
#include <exception>
#include <new>

#include "host/host.h"
#include "host/r_api.h"
#include "host/threads.h"

namespace quor::host {

// Runs `fn(data)` so that a long jump out of R cannot cross the calling C++ frames: if R
// unwinds (an error, an interrupt, a warning turned into an error), the jump is suspended and
// RUnwind is thrown; `guarded` resumes it. Returns what `fn` returned, unprotected.
SEXP call_r(SEXP (*fn)(void*), void* data);

// Keeps an R object from the collector for the lifetime of the record, however the scope
// ends. R's jump out of the keeping (a failure to allocate, or an interrupt R takes in a
// collection there) is thrown as RUnwind, as call_r throws it.
class Preserved {
public:
    explicit Preserved(SEXP x);
    ~Preserved();
    Preserved(const Preserved&) = delete;
    Preserved& operator=(const Preserved&) = delete;

private:
    SEXP object_;
};

// Runs the body of a registered routine, with the number of threads the user chose. A C++
// exception becomes an R error, a suspended R jump is resumed; both happen only after the
// body's frames, and with them every scratch buffer, are gone.
template <class Body>
void guarded(Body&& body) {
    char message[2048];
    SEXP resume = nullptr;
    bool failed = false;
    try {
        configure_threads();
        body();
    } catch (const RUnwind& jump) {
        resume = static_cast<SEXP>(jump.token);
    } catch (const std::bad_alloc&) {
        std::snprintf(message, sizeof message, "%s",
                      QUOR_TRANSLATE("cannot allocate memory for scratch storage"));
        failed = true;
    } catch (const std::exception& e) {
        std::snprintf(message, sizeof message, "%s", e.what());
        failed = true;
    } catch (...) {
        std::snprintf(message, sizeof message, "%s", QUOR_TRANSLATE("unexpected failure in the native code"));
        failed = true;
    }
    if (resume) R_ContinueUnwind(resume);
    if (failed) Rf_error("%s", message);
}

}  // namespace quor::host
