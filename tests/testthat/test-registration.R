# The routine table: fixed order and argument counts, forced symbols.

# The complete table, in order.
routine_table <- c(
  corStruct_factList = 4, corStruct_recalc = 4,
  symm_factList = 6, symm_matList = 5, symm_fullCorr = 3, symm_recalc = 7,
  nat_factList = 6, nat_matList = 5, nat_fullCorr = 3, nat_recalc = 7,
  AR1_factList = 4, AR1_matList = 3, AR1_recalc = 5,
  CAR1_factList = 5, CAR1_matList = 4, CAR1_recalc = 6,
  ARMA_constCoef = 3, ARMA_unconstCoef = 3, ARMA_factList = 8, ARMA_matList = 7,
  ARMA_recalc = 9,
  compSymm_factList = 5, compSymm_matList = 4, compSymm_recalc = 6,
  spatial_factList = 7, spatial_matList = 6, spatial_recalc = 8,
  gls_loglik = 4, gls_estimate = 8, fit_gnls = 10, inner_perc_table = 6,
  mixed_loglik = 6, mixed_decomp = 2, mixed_EM = 9,
  quor_one_comp_first = 3, quor_one_comp_open = 3, fit_quor = 13,
  matrixLog_pd = 3, logChol_pd = 3, natural_pd = 3, compSymm_pd = 3,
  mixed_estimate = 7, mixed_combined = 10)

test_that("the registered routines are the table, in order, with its argument counts", {
  registered <- getDLLRegisteredRoutines("quor")$.C
  names <- unname(vapply(registered, function(r) r$name, ""))
  counts <- vapply(registered, function(r) r$numParameters, 0L)
  expect_identical(names, names(routine_table))
  expect_equal(unname(counts), unname(routine_table))
  calls <- getDLLRegisteredRoutines("quor")$.Call
  expect_identical(vapply(calls, function(r) r$numParameters, 0L),
                   c(quor_mixed_model = 4L, quor_mixed_evaluate = 4L, quor_mixed_moments = 1L, quor_builtin_start = 1L, quor_mixed_em = 4L, quor_group_means = 3L, quor_group_remainders = 4L, quor_group_starts = 3L, quor_grouped_dims = 4L, quor_group_rows = 3L, quor_factor_checks = 2L, quor_integer_groups = 1L, quor_decomposed_dims = 1L, quor_mixed_decomposed = 2L,
                     quor_hold_interrupts = 1L, quor_drop_held_interrupt = 0L, quor_take_interrupt = 0L, quor_rows_checksum = 1L,
                     quor_column_squares = 1L, quor_design_columns = 3L, quor_all_finite = 1L,
                     quor_difference = 2L, quor_mixed_decompose = 3L, quor_transformed_model = 5L,
                     quor_transform_rows = 8L, quor_activate_slot = 2L,
                     quor_block_factors = 4L, quor_linear_predictor = 4L, quor_marginal_terms = 4L,
                     quor_prediction_variance = 6L,
                     quor_correlation_whiten = 6L, quor_correlation_matrices = 5L, quor_stacked_crossproduct = 4L,
                     quor_stacked_triangle = 3L, quor_column_triangle = 3L, quor_neighbour_products = 3L,
                     quor_weighted_crossproduct = 3L, quor_markov_crossproduct = 5L))
  for (r in c(".Fortran", ".External"))
    expect_length(getDLLRegisteredRoutines("quor")[[r]], 0)
})

test_that("routines are reachable only through their symbol objects", {
  expect_error(.C("gls_loglik", 0, 0L, 0, 0, PACKAGE = "quor"))
  expect_error(.C("gls_loglik", 0, 0L, 0, 0))
  expect_error(.C(quor:::C_gls_loglik, 1, 2L, 3), "argument")
  expect_error(.C(quor:::C_gls_estimate, 1, 2L, 3, 4, 5, 6, 7L, 8L, 9), "argument")
})
