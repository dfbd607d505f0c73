// The relative precision factors of all levels and their unconstrained parameters: walks over
// the levels of a model applying each level's parametrization to its block.
#include "mixed/mixed.h"
#include "pdmat/pdmat.h"

QUOR_API int count_DmHalf_pars(DimsInfo* dd, int* pdClass) {
    int count = 0;
    for (int i = 0; i < dd->Q; ++i) count += quor::pd_parameter_count(pdClass[i], dd->q[i]);
    return count;
}

QUOR_API double* generate_DmHalf(double* DmHalf, DimsInfo* dd, int* pdClass, double* theta) {
    for (int i = 0; i < dd->Q; ++i) {
        quor::pd_generate_block(pdClass[i], DmHalf + dd->DmOff[i], dd->q[i], theta);
        theta += quor::pd_parameter_count(pdClass[i], dd->q[i]);
    }
    return DmHalf;
}

QUOR_API double* generate_theta(double* theta, DimsInfo* dd, int* pdClass, double* DmHalf) {
    for (int i = 0; i < dd->Q; ++i) theta = quor::pd_block_theta(pdClass[i], theta, DmHalf + dd->DmOff[i], dd->q[i]);
    return theta;
}

namespace quor {

void check_pd_kinds(const int* pdClass, int Q) {
    for (int i = 0; i < Q; ++i)
        if (!is_pd_kind(pdClass[i]))
            raise_error("unknown covariance kind %d for level %d: the kinds are 0 to 4", pdClass[i], i);
}

}  // namespace quor
