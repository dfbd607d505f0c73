// Threads for the loops over groups. Each registered routine reads the number to use when it
// starts (configure_threads, on R's thread); parallel_for runs a loop's iterations on them.
// Workers never call R: they compute, and whatever they throw is rethrown on the calling
// thread once the loop is done. The workers are the package's own and sleep between loops, so
// that threads beyond the free cores of a busy machine cost no more than the work they do.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace quor {

// The threads the loops of the current call may use: options(quor.threads) when set (a whole
// number from 1 to threads_available()), otherwise 2 or the cores there are.
int thread_count();

// The threads this process can run at once: its cores, within OMP_THREAD_LIMIT where set.
int threads_available();

// Sets the count for the calls that follow, at most threads_available(); the C++ tests,
// which have no R options, use it.
void set_thread_count(int n);

// Reads options(quor.threads) into the count; throws quor::Error for a value that is not a
// whole number from 1 to threads_available(). R's thread only.
void configure_threads();

// The scratch of loops that need none.
struct NoScratch {};

namespace detail {
// The length of the chunks of a loop of n iterations on the given threads: a few chunks per
// thread, so that a thread the machine leaves waiting holds up the loop by a small share of it
// and taking a chunk costs nothing.
int chunk_length(int n, int threads);

// Runs task(worker, first, last) over consecutive chunks [first, last) that together cover
// [0, n), on the calling thread (worker 0) and up to threads - 1 of the package's workers,
// each chunk once, and then finish(worker) on each thread that took a chunk, after its last;
// returns when every chunk and finish is done. A call from within a task runs serially.
void run_chunks(int n, int threads, const std::function<void(int, int, int)>& task,
                const std::function<void(int)>& finish);

// A thread's scratch, alone on its cache lines: what one thread writes there never takes a
// line from another.
template <class Scratch>
struct alignas(64) ScratchSlot {
    Scratch scratch;
};
}  // namespace detail

// Runs body(j, scratch) for j = 0 ... n - 1 on up to thread_count() threads, each thread with
// its own Scratch. The iterations must be independent: each writes only its own results, so
// that they are the same for every number of threads and every assignment of iterations to
// threads. Where iterations throw, the exception of the lowest of them is rethrown here, after
// all have run.
//
// Each thread releases its scratch itself once it has taken its last chunk. The allocator
// keeps what a thread frees for that thread's next allocations: scratch a worker allocated and
// the calling thread freed would become the calling thread's scratch in the next loop, on the
// cache lines of the worker's own, and both threads would write them group after group.
template <class Scratch, class Body>
void parallel_for(int n, Body&& body) {
    if (n <= 0) return;
    const int threads = thread_count() < n ? thread_count() : n;
    std::vector<detail::ScratchSlot<Scratch>> slots(static_cast<size_t>(threads));
    std::mutex failure_lock;
    std::exception_ptr failure;
    int failed_at = n;
    detail::run_chunks(
        n, threads,
        [&](int worker, int first, int last) {
            for (int j = first; j < last; ++j) {
                try {
                    body(j, slots[static_cast<size_t>(worker)].scratch);
                } catch (...) {
                    std::lock_guard<std::mutex> hold(failure_lock);
                    if (j < failed_at) {
                        failed_at = j;
                        failure = std::current_exception();
                    }
                }
            }
        },
        [&](int worker) { slots[static_cast<size_t>(worker)].scratch = Scratch(); });
    if (failure) std::rethrow_exception(failure);
}

// The values a thread takes at a time in the passes over long vectors and columns, whose
// results are summed over these fixed stretches: the same for every number of threads.
constexpr std::ptrdiff_t values_per_stretch = 65536;

// The stretches of n values.
inline int stretch_count(std::ptrdiff_t n) { return static_cast<int>((n + values_per_stretch - 1) / values_per_stretch); }

// body(k, first, last) for each stretch k of the values [0, n), [first, last) its values, on
// the call's threads.
template <class Body>
void for_each_stretch(std::ptrdiff_t n, Body&& body) {
    parallel_for<NoScratch>(stretch_count(n), [&](int k, NoScratch&) {
        const std::ptrdiff_t first = k * values_per_stretch;
        body(k, first, first + values_per_stretch < n ? first + values_per_stretch : n);
    });
}

// Copies the n values at from to to (the ranges do not overlap) in chunks on the loop's
// threads: a copy of a model matrix is memory-bound, and one thread does not fill the bus.
void parallel_copy(const double* from, size_t n, double* to);

}  // namespace quor
