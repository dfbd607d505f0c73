// Threads for the loops over groups. Each registered routine reads the number to use when it
// starts (configure_threads, on R's thread); parallel_for runs a loop's iterations on them.
// Workers never call R: they compute, and whatever they throw is rethrown on the calling
// thread once the loop is done.
#pragma once

#include <cstddef>
#include <exception>

namespace quor {

// The threads the loops of the current call may use: options(quor.threads) when set (a whole
// number, at least 1), otherwise 2; never more than OpenMP allows (OMP_THREAD_LIMIT).
int thread_count();

// Sets the count for the calls that follow; the C++ tests, which have no R options, use it.
void set_thread_count(int n);

// Reads options(quor.threads) into the count; throws quor::Error for a value that is not a
// positive whole number. R's thread only.
void configure_threads();

// The scratch of loops that need none.
struct NoScratch {};

// Runs body(j, scratch) for j = 0 ... n - 1 on up to thread_count() threads, each thread with
// its own Scratch. The iterations must be independent: each writes only its own results, so
// that they are the same for every number of threads. Where iterations throw, the exception of
// the lowest of them is rethrown here, after all have run.
template <class Scratch, class Body>
void parallel_for(int n, Body&& body) {
    std::exception_ptr failure;
    int failed_at = n;
    const int threads = thread_count();
#pragma omp parallel num_threads(threads) if (threads > 1 && n > 1)
    {
        Scratch scratch;
#pragma omp for schedule(static)
        for (int j = 0; j < n; ++j) {
            try {
                body(j, scratch);
            } catch (...) {
#pragma omp critical(quor_parallel_failure)
                if (j < failed_at) {
                    failed_at = j;
                    failure = std::current_exception();
                }
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Copies the n values at from to to (the ranges do not overlap) in chunks on the loop's
// threads: a copy of a model matrix is memory-bound, and one thread does not fill the bus.
void parallel_copy(const double* from, size_t n, double* to);

}  // namespace quor
