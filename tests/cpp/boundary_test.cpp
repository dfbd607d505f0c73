// The error boundary: exceptions become R errors after the C++ frames are unwound, and jumps
// out of R (errors, warnings turned into errors) unwind C++ frames before R resumes them.
#include <gtest/gtest.h>

#include <string>

#include "host/boundary.h"
#include "r_session.h"

// R's flag of an interrupt it has taken and not yet acted on (R's own headers declare it for
// devices).
extern "C" int R_interrupts_pending;

namespace {

using quor_test::evaluate_text;
using quor_test::run_r;

// Counts destructor runs, to show that C++ frames were unwound.
struct Sentinel {
    int* count;
    ~Sentinel() { ++*count; }
};

struct Routine {
    int destroyed = 0;
    bool finished = false;
};

// A registered routine's shape: the body holds a resource when the failure happens.
void throwing_routine(void* data) {
    auto* state = static_cast<Routine*>(data);
    quor::host::guarded([&] {
        Sentinel held{&state->destroyed};
        quor::raise_error("Singularity in backsolve at level %ld, block %ld", 2L, 7L);
    });
    state->finished = true;
}

void failing_r_call_routine(void* data) {
    auto* state = static_cast<Routine*>(data);
    quor::host::guarded([&] {
        Sentinel held{&state->destroyed};
        quor::host::call_r(evaluate_text, const_cast<char*>("stop('from the model')"));
    });
    state->finished = true;
}

void warning_routine(void* data) {
    auto* state = static_cast<Routine*>(data);
    quor::host::guarded([&] {
        Sentinel held{&state->destroyed};
        quor::raise_warning("Singular precision matrix in level %ld, block %ld", 1L, 3L);
    });
    state->finished = true;
}

// Throws something that is not a std::exception.
void foreign_throw_routine(void* data) {
    auto* state = static_cast<Routine*>(data);
    quor::host::guarded([&] {
        Sentinel held{&state->destroyed};
        throw 42;
    });
    state->finished = true;
}

// Keeps an object across a collection and releases it.
void preserving_routine(void* data) {
    auto* state = static_cast<Routine*>(data);
    quor::host::guarded([&] {
        SEXP x = Rf_allocVector(REALSXP, 3);
        const quor::host::Preserved keep(x);
        R_gc();
        REAL(x)[0] = 1.0;
        state->finished = true;
        quor::raise_error("released on the way out");
    });
}

// Checks for an interrupt, then keeps an object, each with an interrupt pending, while every
// allocation collects: a collection acts on a pending interrupt, which must reach R as the
// interrupt it is, not as a failure to allocate.
void interrupted_routine(void* data) {
    auto* state = static_cast<Routine*>(data);
    SEXP kept = PROTECT(Rf_ScalarReal(1.0));
    quor::host::guarded([&] {
        Sentinel held{&state->destroyed};
        R_interrupts_pending = 1;
        if (state->finished) {
            const quor::host::Preserved keep(kept);
        } else {
            quor::check_interrupt();
        }
    });
    UNPROTECT(1);
    state->destroyed += 100;
}

std::string last_error() { return R_curErrorBuf(); }

TEST(Boundary, ExceptionBecomesAnRErrorAfterUnwinding) {
    Routine state;
    EXPECT_FALSE(R_ToplevelExec(throwing_routine, &state));
    EXPECT_EQ(state.destroyed, 1);
    EXPECT_FALSE(state.finished);
    EXPECT_NE(last_error().find("Singularity in backsolve at level 2, block 7"), std::string::npos);
}

TEST(Boundary, RErrorInsideACallIntoRUnwindsCppFramesFirst) {
    Routine state;
    EXPECT_FALSE(R_ToplevelExec(failing_r_call_routine, &state));
    EXPECT_EQ(state.destroyed, 1);
    EXPECT_FALSE(state.finished);
    EXPECT_NE(last_error().find("from the model"), std::string::npos);
}

TEST(Boundary, AnyOtherThrownValueBecomesAnRError) {
    Routine state;
    EXPECT_FALSE(R_ToplevelExec(foreign_throw_routine, &state));
    EXPECT_EQ(state.destroyed, 1);
    EXPECT_FALSE(state.finished);
    EXPECT_NE(last_error().find("unexpected failure in the native code"), std::string::npos);
}

TEST(Boundary, PreservedObjectsSurviveCollectionAndAreReleasedOnAnError) {
    Routine state;
    EXPECT_FALSE(R_ToplevelExec(preserving_routine, &state));
    EXPECT_TRUE(state.finished);
    EXPECT_NE(last_error().find("released on the way out"), std::string::npos);
}

TEST(Boundary, AnInterruptActedOnInACollectionReachesRAsAnInterrupt) {
    quor::check_interrupt();  // as in a long loop: its checks before this one found none
    for (bool keeping : {false, true}) {
        ASSERT_FALSE(R_ToplevelExec([](void*) { Rf_error("marker"); }, nullptr));
        ASSERT_TRUE(run_r("gctorture(TRUE)"));
        Routine state;
        state.finished = keeping;
        EXPECT_FALSE(R_ToplevelExec(interrupted_routine, &state));
        R_interrupts_pending = 0;
        ASSERT_TRUE(run_r("gctorture(FALSE)"));
        EXPECT_EQ(state.destroyed, 1) << (keeping ? "keeping" : "checking");
        // No error was raised: the last one is still the marker.
        EXPECT_NE(last_error().find("marker"), std::string::npos) << last_error();
    }
}

TEST(Boundary, CallIntoRReturnsItsValue) {
    SEXP value = quor::host::call_r(evaluate_text, const_cast<char*>("sum(1:10)"));
    ASSERT_EQ(TYPEOF(value), INTSXP);
    EXPECT_EQ(INTEGER(value)[0], 55);
}

TEST(Boundary, WarningContinuesNormally) {
    // The warning is handled by an expression that records it instead of printing it.
    ASSERT_TRUE(run_r("warned <- 0"));
    ASSERT_TRUE(run_r("options(warn = 1, warning.expression = quote(warned <<- warned + 1))"));
    Routine state;
    EXPECT_TRUE(R_ToplevelExec(warning_routine, &state));
    EXPECT_TRUE(state.finished);
    EXPECT_EQ(state.destroyed, 1);
    ASSERT_TRUE(run_r("stopifnot(warned == 1)"));
    ASSERT_TRUE(run_r("options(warn = 0, warning.expression = NULL)"));
}

TEST(Boundary, WarningTurnedIntoAnErrorUnwindsCleanly) {
    ASSERT_TRUE(run_r("options(warn = 2)"));
    Routine state;
    EXPECT_FALSE(R_ToplevelExec(warning_routine, &state));
    EXPECT_FALSE(state.finished);
    EXPECT_EQ(state.destroyed, 1);
    EXPECT_NE(last_error().find("Singular precision matrix in level 1, block 3"), std::string::npos);
    ASSERT_TRUE(run_r("options(warn = 0)"));
}

}  // namespace
