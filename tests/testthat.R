library(testthat)
library(quor)

test_check("quor")
