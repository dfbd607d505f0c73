// The number of threads of the loops over groups, and the workers that run them.
#include "host/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include "host/host.h"
#include "host/r_api.h"

namespace quor {
namespace {

// R's convention for packages: at most two threads unless the user asks for more.
constexpr int default_threads = 2;

// Chunks per thread of a loop.
constexpr int chunks_per_thread = 8;

// The work a worker must be given for its waking to pay, in seconds of the calling thread's:
// the wake-up itself (tens of microseconds on Linux, more where it waits for a core), and the
// rows it then reads from the calling thread's cache. At a quarter of this a fit of 1,000
// groups, whose loops take 0.1 to 0.3 ms, ran a third slower on two threads than on one.
constexpr double seconds_worth_a_thread = 200e-6;

int threads = 1;

// The cores this process may run on (its affinity mask), within OMP_THREAD_LIMIT where set:
// the limit users set for the threads of a process's libraries.
int cores_and_limit() {
    int cores = 0;
#ifdef CPU_COUNT
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
#endif
    if (cores < 1) cores = static_cast<int>(std::thread::hardware_concurrency());
    cores = std::max(cores, 1);
    if (const char* limit = std::getenv("OMP_THREAD_LIMIT")) {
        char* end = nullptr;
        const long value = std::strtol(limit, &end, 10);
        if (end != limit && *end == '\0' && value >= 1) cores = static_cast<int>(std::min<long>(cores, value));
    }
    return cores;
}

// The cores not running anything else now, the caller's own counted free: threads_available()
// less the other threads that are running or ready to run (Linux's /proc/loadavg counts them,
// the reader included). Where that is not known, all of them. Read at most every 50 ms: a fit
// makes many calls in a row, and the load does not change that fast.
int idle_cores() {
    using clock = std::chrono::steady_clock;
    static clock::time_point read_at;
    static int idle = 0;
    const auto now = clock::now();
    if (idle > 0 && now - read_at < std::chrono::milliseconds(50)) return idle;
    const int cores = threads_available();
    idle = cores;
    read_at = now;
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr) return idle;
    double one, five, fifteen;
    int running = 0, total = 0;
    const int read = std::fscanf(file, "%lf %lf %lf %d/%d", &one, &five, &fifteen, &running, &total);
    std::fclose(file);
    if (read == 5 && running >= 1) idle = std::max(1, std::min(cores, cores - (running - 1)));
    return idle;
}

// The count asked for within the idle cores; one thread needs no look at the load.
int within_idle(int n) { return n <= 1 ? 1 : std::min(n, idle_cores()); }

// One loop handed to the workers. Its chunks are dealt out in runs, one run of consecutive
// chunks to each thread: a thread takes its own run's chunks in order, then, once they are
// gone, what is left of the others' runs. Two loops over the same n deal the same runs, so
// that where the machine keeps every thread going, each thread's second loop reads the rows
// its first loop wrote, from its own cache; a thread the machine leaves waiting holds a loop
// up by at most a chunk.
struct alignas(64) Run {
    std::atomic<int> next{0};
    int end = 0;
};

struct Job {
    int n = 0, chunk = 1, runs = 0;
    std::vector<Run> run;
    const std::function<void(int, int, int)>* task = nullptr;
    const std::function<void(int)>* finish = nullptr;
};

// Set on a thread while it runs a loop's task: a loop inside it runs serially.
thread_local bool inside_loop = false;

// Runs the next chunk of `run` on worker; false where the run has none left.
bool take_chunk(Job& job, int worker, Run& run) {
    const int chunk = run.next.fetch_add(1);
    if (chunk >= run.end) return false;
    const int first = chunk * job.chunk;
    inside_loop = true;
    (*job.task)(worker, first, std::min(job.n, first + job.chunk));
    inside_loop = false;
    return true;
}

// Takes the chunks of worker's own run, then of the other runs, until none is left; then,
// where it took any (`took`: before this call too), finishes.
void take_chunks(Job& job, int worker, bool took = false) {
    for (int k = 0; k < job.runs; ++k) {
        Run& run = job.run[static_cast<size_t>((worker + k) % job.runs)];
        while (take_chunk(job, worker, run)) took = true;
    }
    if (took) {
        inside_loop = true;
        (*job.finish)(worker);
        inside_loop = false;
    }
}

// Every signal blocked on the calling thread while it lives, the mask before restored after:
// a thread started meanwhile inherits the blocked mask. The workers start so, and the process's
// signals go to R's thread alone. R's handlers are not safe on another thread: SIGCHLD's, which
// parallel's forks install, walks and edits the list of children while R's thread (with SIGCHLD
// blocked, and so passed over by the kernel) edits it too.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// Workers that sleep on a condition variable between jobs. A job is open to the workers it
// names until its chunks are all taken; the caller then closes it and waits only for the
// workers that joined it, so that a worker the machine has not yet woken never holds a loop up.
class WorkerPool {
public:
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        for (auto& wake : wake_) wake->notify_one();
        for (auto& worker : workers_) worker.join();
    }

    // Runs the job on the calling thread, which has taken a chunk where `took`, and `helpers`
    // workers.
    void run(Job& job, int helpers, bool took) {
        helpers = grow(helpers);
        {
            std::lock_guard<std::mutex> hold(lock_);
            job_ = &job;
            helpers_ = helpers;
            ++generation_;
        }
        for (int k = 0; k < helpers; ++k) wake_[static_cast<size_t>(k)]->notify_one();
        take_chunks(job, 0, took);
        std::unique_lock<std::mutex> hold(lock_);
        job_ = nullptr;
        finished_.wait(hold, [&] { return joined_ == 0; });
    }

private:
    // Starts workers until there are `wanted` (fewer where the system refuses a thread);
    // returns how many there are.
    int grow(int wanted) {
        while (static_cast<int>(workers_.size()) < wanted) {
            const int index = static_cast<int>(workers_.size()) + 1;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (static_cast<int>(wake_.size()) < index) wake_.push_back(std::make_unique<std::condition_variable>());
            }
            try {
                const SignalsBlocked blocked;
                workers_.emplace_back([this, index] { serve(index); });
            } catch (const std::system_error&) {
                break;
            }
        }
        return std::min(wanted, static_cast<int>(workers_.size()));
    }

    void serve(int index) {
        unsigned long seen = 0;
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_[static_cast<size_t>(index - 1)]->wait(
                hold, [&] { return stopping_ || (generation_ != seen && index <= helpers_); });
            if (stopping_) return;
            seen = generation_;
            if (job_ == nullptr) continue;
            Job* job = job_;
            ++joined_;
            hold.unlock();
            take_chunks(*job, index);
            hold.lock();
            if (--joined_ == 0) finished_.notify_one();
        }
    }

    std::mutex lock_;
    // A worker's own wake-up: a loop wakes the workers it names and no others.
    std::vector<std::unique_ptr<std::condition_variable>> wake_;
    std::condition_variable finished_;
    std::vector<std::thread> workers_;
    Job* job_ = nullptr;
    int helpers_ = 0, joined_ = 0;
    unsigned long generation_ = 0;
    bool stopping_ = false;
};

// The pool, made at the first threaded loop and closed (its workers joined) when the library
// is unloaded or the process ends. A process forked from this one (parallel's mclapply) has
// none of its threads: the child forgets the pool, without touching its lock, and makes its own.
WorkerPool* pool = nullptr;

void forget_pool_in_child() { pool = nullptr; }

struct PoolOwner {
    ~PoolOwner() {
        delete pool;
        pool = nullptr;
    }
} pool_owner;

WorkerPool& the_pool() {
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
    (void)registered;
    if (pool == nullptr) pool = new WorkerPool;
    return *pool;
}

}  // namespace

namespace detail {

int chunk_length(int n, int threads) { return std::max(1, n / (std::max(threads, 1) * chunks_per_thread)); }

void run_chunks(int n, int threads, const std::function<void(int, int, int)>& task,
                const std::function<void(int)>& finish) {
    if (n <= 0) return;
    if (threads <= 1 || n <= 1 || inside_loop) {
        task(0, 0, n);
        finish(0);
        return;
    }
    Job job;
    job.n = n;
    job.chunk = chunk_length(n, threads);
    const int chunks = (n + job.chunk - 1) / job.chunk;
    job.runs = std::min(threads, chunks);
    job.run = std::vector<Run>(static_cast<size_t>(job.runs));
    for (int r = 0; r < job.runs; ++r) {
        job.run[static_cast<size_t>(r)].next = static_cast<int>(static_cast<long>(chunks) * r / job.runs);
        job.run[static_cast<size_t>(r)].end = static_cast<int>(static_cast<long>(chunks) * (r + 1) / job.runs);
    }
    job.task = &task;
    job.finish = &finish;
    // The calling thread takes the first chunk alone, timed; workers join where the rest of the
    // loop gives each of them more than what waking it costs.
    const auto start = std::chrono::steady_clock::now();
    const bool took = take_chunk(job, 0, job.run[0]);
    const double rest = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * (chunks - 1);
    const int helpers = static_cast<int>(std::min<double>(threads - 1, std::floor(rest / seconds_worth_a_thread)));
    if (helpers < 1) return take_chunks(job, 0, took);
    the_pool().run(job, helpers, took);
}

}  // namespace detail

int thread_count() { return threads; }

int threads_available() {
    static const int available = cores_and_limit();
    return available;
}

void set_thread_count(int n) { threads = std::max(1, std::min(n, threads_available())); }

void parallel_copy(const double* from, size_t n, double* to) {
    constexpr size_t chunk = size_t{1} << 18;  // 2 MB of doubles
    const size_t chunks = (n + chunk - 1) / chunk;
    parallel_for<NoScratch>(static_cast<int>(chunks), [&](int k, NoScratch&) {
        const size_t first = static_cast<size_t>(k) * chunk;
        std::copy(from + first, from + std::min(n, first + chunk), to + first);
    });
}

// The count asked for is a ceiling: a call uses no more threads than there are idle cores when
// it starts, since a thread that waits for a core holds up every loop it has a chunk of.
void configure_threads() {
    SEXP option = Rf_GetOption1(Rf_install("quor.threads"));
    if (Rf_isNull(option)) {
        set_thread_count(within_idle(default_threads));
        return;
    }
    const double n = (Rf_isNumeric(option) && Rf_length(option) == 1) ? Rf_asReal(option) : NAN;
    if (!std::isfinite(n) || n < 1 || n != std::floor(n))
        raise_error("options(quor.threads) must be a whole number of threads, at least 1");
    if (n > threads_available())
        raise_error("options(quor.threads) is %.0f, more than the %d threads this machine can run at once (its cores, "
                    "within OMP_THREAD_LIMIT)", n, threads_available());
    set_thread_count(within_idle(static_cast<int>(n)));
}

}  // namespace quor
