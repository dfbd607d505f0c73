// The model callback: lengths, empty vectors, and errors in the model.
#include <gtest/gtest.h>

#include <vector>

#include "host/boundary.h"
#include "r_session.h"

namespace {

// Evaluates the text to a closure and preserves it, because nothing in R refers to it and a later
// allocation could collect it. The caller must pair each call with R_ReleaseObject.
SEXP function(const char* code) {
    SEXP f = quor_test::evaluate_text(const_cast<char*>(code));
    R_PreserveObject(f);
    return f;
}

TEST(Evaluate, MeasuresThenCopies) {
    SEXP model = function("function(x) c(x * 2, length(x))");
    std::vector<double> params{1.5, -2.0};
    double* buffer = nullptr;
    // A null buffer asks for the length alone: two doubled values plus the count make 3.
    EXPECT_EQ(evaluate(params.data(), 2, model, &buffer), 3);
    std::vector<double> values(3);
    buffer = values.data();
    // With a buffer set, the same call copies the values and returns -1 in place of a length.
    EXPECT_EQ(evaluate(params.data(), 2, model, &buffer), -1);
    EXPECT_EQ(values, (std::vector<double>{3.0, -4.0, 2.0}));
    R_ReleaseObject(model);
}

TEST(Evaluate, EmptyParametersAndEmptyResults) {
    SEXP counts = function("function(x) as.double(length(x))");
    double* buffer = nullptr;
    EXPECT_EQ(evaluate(nullptr, 0, counts, &buffer), 1);
    double value = -1;
    buffer = &value;
    EXPECT_EQ(evaluate(nullptr, 0, counts, &buffer), -1);
    EXPECT_EQ(value, 0.0);  // the function received numeric(0)

    SEXP empty = function("function(x) numeric(0)");
    buffer = nullptr;
    double one = 1;
    // An empty result measures as 0, which differs from the -1 that signals a copy, and the
    // copying call then leaves the buffer alone.
    EXPECT_EQ(evaluate(&one, 1, empty, &buffer), 0);
    double untouched = 5;
    buffer = &untouched;
    EXPECT_EQ(evaluate(&one, 1, empty, &buffer), -1);
    EXPECT_EQ(untouched, 5);
    R_ReleaseObject(counts);
    R_ReleaseObject(empty);
}

TEST(Evaluate, WrongLengthOrTypeIsAnErrorBeforeAnyCopy) {
    SEXP model = function("function(x) c(1, 2, 3)");
    std::vector<double> buffer(2, 9.0);
    // The model returns 3 values where 2 are expected; the intact 9s show that the length is
    // checked before copying.
    EXPECT_THROW(quor::evaluate_model(nullptr, 0, model, buffer.data(), 2), quor::Error);
    EXPECT_EQ(buffer, (std::vector<double>{9.0, 9.0}));
    // 1:2 has the expected length but is an integer vector, so the type alone causes the refusal.
    SEXP integers = function("function(x) 1:2");
    EXPECT_THROW(quor::evaluate_model(nullptr, 0, integers, buffer.data(), 2), quor::Error);
    R_ReleaseObject(model);
    R_ReleaseObject(integers);
}

TEST(Evaluate, AnErrorInTheModelUnwindsTheCaller) {
    SEXP model = function("function(x) stop('bad parameters')");
    struct Call {
        SEXP model;
        bool unwound = false;
    } call{model};
    // R_ToplevelExec stops the R error here, so the test can go on and inspect the flag.
    R_ToplevelExec(
        [](void* data) {
            auto* c = static_cast<Call*>(data);
            quor::host::guarded([&] {
                // Its destructor runs only if the C++ frame is unwound; a plain longjmp past it
                // would leave unwound false.
                struct Flag {
                    bool* set;
                    ~Flag() { *set = true; }
                } flag{&c->unwound};
                quor::evaluate_model(nullptr, 0, c->model, nullptr, 0);
            });
        },
        &call);
    EXPECT_TRUE(call.unwound);
    EXPECT_NE(std::string(R_curErrorBuf()).find("bad parameters"), std::string::npos);
    R_ReleaseObject(model);
}

}  // namespace
