// Models shared by the C++ tests. Each dims vector is what the package's R builder
// (quor:::mixed_dims) makes for the grouping named in its comment.
#pragma once

#include <vector>

namespace quor_test {

// Two groups of three observations, one random-effects column and one fixed effect:
// mixed_dims(list(factor(c(1, 1, 1, 2, 2, 2))), q = 1, p = 1). Stored matrix of 4 rows
// (group 0, group 1, fixed effects, response).
inline std::vector<int> intercept_dims() {
    return {6, 6, 3, 1, 4, 1, 0, 0, 2, 1, 1, 0, 1, 1, 1, 1, 1, 2, 1, 0,
            0, 3, 6, 12, 3, 3, 6, 6, 0, 1, 6, 11, 0, 1, 4, 8, 1, 1, 3, 4};
}

// The same groups with a random intercept and slope (q = 2) and one fixed effect:
// mixed_dims(list(factor(c(1, 1, 1, 2, 2, 2))), q = 2, p = 1).
inline std::vector<int> slope_dims() {
    return {6, 6, 4, 1, 6, 2, 0, 0, 2, 1, 1, 0, 4, 4, 2, 1, 1, 2, 1, 0,
            0, 3, 12, 18, 3, 3, 6, 6, 0, 2, 16, 23, 0, 2, 12, 18, 2, 2, 5, 6};
}

// The slope model with data: x = 0, 1, 2 in each group and a response; the matrix has the
// columns intercept and x (random), intercept (fixed), response.
struct SlopeModel {
    std::vector<int> v = slope_dims();
    std::vector<double> x{0, 1, 2, 0, 1, 2};
    std::vector<double> y{1.0, 2.5, 2.9, 0.2, 1.1, 3.3};
    std::vector<double> zx{1, 1, 1, 1, 1, 1, 0, 1, 2, 0, 1, 2, 1, 1, 1, 1, 1, 1, 1.0, 2.5, 2.9, 0.2, 1.1, 3.3};
};

}  // namespace quor_test
