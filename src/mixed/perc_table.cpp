// At which grouping level each covariate varies: the fraction of each level's groups in
// which the covariate is not constant.
#include <cstddef>

#include "mixed/mixed.h"

namespace quor {

void inner_perc_table(const double* X, const int* grps, const int* p, const int* Q, const int* n,
                      double* pTable) {
    const size_t rows = *n;
    for (int l = 0; l < *Q; ++l) {
        const int* codes = grps + l * rows;
        for (int j = 0; j < *p; ++j) {
            const double* x = X + j * rows;
            double groups = 0.0, varying = 0.0, reference = 0.0;
            bool marked = false;
            for (size_t r = 0; r < rows; ++r) {
                if (r == 0 || codes[r] != codes[r - 1]) {  // a group is a run of equal codes
                    groups += 1.0;
                    reference = x[r];
                    marked = false;
                }
                // A not-a-number compares unequal, even to itself, and marks its group.
                if (!marked && !(x[r] == reference)) {
                    varying += 1.0;
                    marked = true;
                }
            }
            pTable[j + static_cast<size_t>(l) * *p] = varying / groups;
        }
    }
}

}  // namespace quor
