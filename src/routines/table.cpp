// The routine table that R registers when it loads the library.
#include "host/r_api.h"
#include "routines/routines.h"

// R calls every routine through its own prototype; the table stores them type-erased.
#define ROUTINE(name, args) \
    {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&name)), args, nullptr}

// Rows in the package's fixed order; R checks each call's argument count against them.
extern "C" {
QUOR_VISIBLE R_CMethodDef CEntries[] = {
    ROUTINE(corStruct_factList, 4),
    ROUTINE(corStruct_recalc, 4),
    ROUTINE(symm_factList, 6),
    ROUTINE(symm_matList, 5),
    ROUTINE(symm_fullCorr, 3),
    ROUTINE(symm_recalc, 7),
    ROUTINE(nat_factList, 6),
    ROUTINE(nat_matList, 5),
    ROUTINE(nat_fullCorr, 3),
    ROUTINE(nat_recalc, 7),
    ROUTINE(AR1_factList, 4),
    ROUTINE(AR1_matList, 3),
    ROUTINE(AR1_recalc, 5),
    ROUTINE(CAR1_factList, 5),
    ROUTINE(CAR1_matList, 4),
    ROUTINE(CAR1_recalc, 6),
    ROUTINE(ARMA_constCoef, 3),
    ROUTINE(ARMA_unconstCoef, 3),
    ROUTINE(ARMA_factList, 8),
    ROUTINE(ARMA_matList, 7),
    ROUTINE(ARMA_recalc, 9),
    ROUTINE(compSymm_factList, 5),
    ROUTINE(compSymm_matList, 4),
    ROUTINE(compSymm_recalc, 6),
    ROUTINE(spatial_factList, 7),
    ROUTINE(spatial_matList, 6),
    ROUTINE(spatial_recalc, 8),
    ROUTINE(gls_loglik, 4),
    ROUTINE(gls_estimate, 8),
    ROUTINE(fit_gnls, 10),
    ROUTINE(inner_perc_table, 6),
    ROUTINE(mixed_loglik, 6),
    ROUTINE(mixed_decomp, 2),
    ROUTINE(mixed_EM, 9),
    ROUTINE(quor_one_comp_first, 3),
    ROUTINE(quor_one_comp_open, 3),
    ROUTINE(fit_quor, 13),
    ROUTINE(matrixLog_pd, 3),
    ROUTINE(logChol_pd, 3),
    ROUTINE(natural_pd, 3),
    ROUTINE(compSymm_pd, 3),
    ROUTINE(mixed_estimate, 7),
    ROUTINE(mixed_combined, 10),
    {nullptr, nullptr, 0, nullptr},
};

// These rows have three fields, as R's .Call table has no slot for argument types; each routine
// must inspect the SEXPs it receives. The name is typed separately from the function pointer here,
// so a string that differs from its symbol still compiles, and R then knows the routine only by
// the string. The count is the number of SEXP parameters: quor_mixed_model takes rows, dims, reml
// and keep_factors, hence 4.
QUOR_VISIBLE R_CallMethodDef CallEntries[] = {
    {"quor_mixed_model", reinterpret_cast<DL_FUNC>(&quor_mixed_model), 4},
    {"quor_mixed_evaluate", reinterpret_cast<DL_FUNC>(&quor_mixed_evaluate), 3},
    {"quor_mixed_moments", reinterpret_cast<DL_FUNC>(&quor_mixed_moments), 1},
    {"quor_group_means", reinterpret_cast<DL_FUNC>(&quor_group_means), 3},
    {"quor_group_starts", reinterpret_cast<DL_FUNC>(&quor_group_starts), 3},
    {"quor_grouped_dims", reinterpret_cast<DL_FUNC>(&quor_grouped_dims), 4},
    {"quor_group_rows", reinterpret_cast<DL_FUNC>(&quor_group_rows), 3},
    {"quor_factor_checks", reinterpret_cast<DL_FUNC>(&quor_factor_checks), 2},
    {"quor_decomposed_dims", reinterpret_cast<DL_FUNC>(&quor_decomposed_dims), 1},
    {"quor_column_squares", reinterpret_cast<DL_FUNC>(&quor_column_squares), 1},
    {"quor_all_finite", reinterpret_cast<DL_FUNC>(&quor_all_finite), 1},
    {"quor_mixed_decompose", reinterpret_cast<DL_FUNC>(&quor_mixed_decompose), 3},
    {"quor_block_factors", reinterpret_cast<DL_FUNC>(&quor_block_factors), 4},
    {"quor_linear_predictor", reinterpret_cast<DL_FUNC>(&quor_linear_predictor), 4},
    {"quor_marginal_terms", reinterpret_cast<DL_FUNC>(&quor_marginal_terms), 4},
    {"quor_arma_whiten", reinterpret_cast<DL_FUNC>(&quor_arma_whiten), 5},
    {"quor_exchangeable_whiten", reinterpret_cast<DL_FUNC>(&quor_exchangeable_whiten), 3},
    {"quor_stacked_crossproduct", reinterpret_cast<DL_FUNC>(&quor_stacked_crossproduct), 4},
    {"quor_stacked_triangle", reinterpret_cast<DL_FUNC>(&quor_stacked_triangle), 3},
    {"quor_column_triangle", reinterpret_cast<DL_FUNC>(&quor_column_triangle), 3},
    {"quor_neighbour_products", reinterpret_cast<DL_FUNC>(&quor_neighbour_products), 3},
    {"quor_weighted_crossproduct", reinterpret_cast<DL_FUNC>(&quor_weighted_crossproduct), 3},
    {"quor_markov_crossproduct", reinterpret_cast<DL_FUNC>(&quor_markov_crossproduct), 5},
    {nullptr, nullptr, 0},
};
}
