# make demo   installs what is missing, builds the package and runs the demonstration fits
# make test   installs what is missing and runs every test (R, C++ and the site's), closing with a count
# make site   the documentation site (pkgdown) in build/site
# make bench  the benchmarks: each figure a ratio of times measured in one run
# make check  R CMD build and R CMD check --no-manual, failing on any ERROR or WARNING
# make check-cran        R CMD check --as-cran on the built tarball: no ERROR, WARNING or unexpected NOTE
# make check-memory      every R test file under valgrind memcheck
# make check-sanitizers  every test with the package built with AddressSanitizer and UBSan

BUILD := build
LIB := $(BUILD)/lib
CPP := $(BUILD)/cpp
SANITIZE ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

R_HOME = $(shell R RHOME)
R_CPPFLAGS = $(shell R CMD config --cppflags)
R_LDFLAGS = $(shell R CMD config --ldflags)

CXXFLAGS_TEST = -std=c++17 -O2 -g -Wall -Wextra -fPIC -pthread -Isrc $(R_CPPFLAGS) -MMD -MP $(SANITIZE)
LDLIBS_TEST = -lgtest -pthread $(R_LDFLAGS) -llapack -lblas -lgfortran $(SANITIZE)

CORE_SOURCES := $(wildcard src/*.cpp src/*/*.cpp)
TEST_SOURCES := $(wildcard tests/cpp/*.cpp)
CORE_OBJECTS := $(CORE_SOURCES:src/%.cpp=$(CPP)/core/%.o)
TEST_OBJECTS := $(TEST_SOURCES:tests/cpp/%.cpp=$(CPP)/tests/%.o)

export R_LIBS := $(abspath $(LIB))

.PHONY: deps install test site demo check check-cran check-memory check-sanitizers bench clean

deps:
	@tools/install-deps.sh

install: deps
	@tools/check-makevars.sh
	@mkdir -p $(LIB)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --preclean --no-multiarch -l $(LIB) . >$(BUILD)/install.log 2>&1 \
	  || { cat $(BUILD)/install.log; exit 1; }

demo: install
	Rscript demo/quor-fits.R

test: install site
	@$(MAKE) --no-print-directory -j$(JOBS) $(CPP)/quor-tests
	@R_HOME=$(R_HOME) SITE=$(BUILD)/site tools/run-tests.sh

site: install
	@tools/install-deps.sh r-cran-pkgdown chromium
	@JOBS=$(JOBS) tools/build-site.sh

check: deps
	@tools/check-package.sh

check-cran: deps
	@tools/install-deps.sh qpdf
	@tools/check-package.sh --as-cran

check-memory: install
	@tools/install-deps.sh valgrind
	@$(MAKE) --no-print-directory -j$(JOBS) $(CPP)/quor-tests
	@R_HOME=$(R_HOME) tools/check-memory.sh

check-sanitizers: deps
	@tools/check-sanitizers.sh

$(CPP)/quor-tests: $(CORE_OBJECTS) $(TEST_OBJECTS)
	$(CXX) -o $@ $^ $(LDLIBS_TEST)

$(CPP)/core/%.o: src/%.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(CXXFLAGS_TEST) -fvisibility=hidden -c $< -o $@

$(CPP)/tests/%.o: tests/cpp/%.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(CXXFLAGS_TEST) -c $< -o $@

BENCH_OBJECTS := $(CORE_OBJECTS) $(CPP)/bench/core_bench.o

bench: install
	@tools/install-deps.sh python3-statsmodels
	@$(MAKE) --no-print-directory -j$(JOBS) $(CPP)/quor-bench
	$(CPP)/quor-bench
	Rscript bench/scaling.R
	Rscript bench/gls.R
	Rscript bench/gls_structures.R
	Rscript bench/residual.R
	Rscript bench/frontend.R
	Rscript bench/mixed.R
	Rscript bench/small_sample.R
	Rscript bench/sources.R
	Rscript bench/around.R

$(CPP)/quor-bench: $(BENCH_OBJECTS)
	$(CXX) -o $@ $^ -lbenchmark -lpthread $(R_LDFLAGS) -llapack -lblas -lgfortran

$(CPP)/bench/%.o: bench/%.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(CXXFLAGS_TEST) -c $< -o $@

clean:
	rm -rf $(BUILD)
	find src -name '*.o' -delete; rm -f src/quor.so

-include $(CORE_OBJECTS:.o=.d) $(TEST_OBJECTS:.o=.d)
