// The number of threads of the loops over groups.
#include "host/threads.h"

#include <algorithm>
#include <cmath>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "host/host.h"
#include "host/r_api.h"

namespace quor {
namespace {

// R's convention for packages: at most two threads unless the user asks for more.
constexpr int default_threads = 2;

int threads = 1;

// At most what OpenMP allows this process (OMP_THREAD_LIMIT).
int within_limit(int n) {
#ifdef _OPENMP
    return std::max(1, std::min(n, omp_get_thread_limit()));
#else
    (void)n;
    return 1;
#endif
}

}  // namespace

int thread_count() { return threads; }

void set_thread_count(int n) { threads = within_limit(n); }

void parallel_copy(const double* from, size_t n, double* to) {
    constexpr size_t chunk = size_t{1} << 18;  // 2 MB of doubles
    const size_t chunks = (n + chunk - 1) / chunk;
    parallel_for<NoScratch>(static_cast<int>(chunks), [&](int k, NoScratch&) {
        const size_t first = static_cast<size_t>(k) * chunk;
        std::copy(from + first, from + std::min(n, first + chunk), to + first);
    });
}

void configure_threads() {
    SEXP option = Rf_GetOption1(Rf_install("quor.threads"));
    if (Rf_isNull(option)) {
        set_thread_count(default_threads);
        return;
    }
    const double n = (Rf_isNumeric(option) && Rf_length(option) == 1) ? Rf_asReal(option) : NAN;
    if (!std::isfinite(n) || n < 1 || n != std::floor(n) || n > 1e6)
        raise_error("options(quor.threads) must be a whole number of threads, at least 1");
    set_thread_count(static_cast<int>(n));
}

}  // namespace quor
