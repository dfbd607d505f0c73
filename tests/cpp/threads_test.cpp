// The threaded loop over groups: every iteration runs once with its own thread's scratch, and
// the exception of the lowest failing iteration reaches the calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "host/threads.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

struct Counter {
    int iterations = 0;
};

class ThreadsTest : public ::testing::Test {
protected:
    void TearDown() override { quor::set_thread_count(1); }
};

TEST_F(ThreadsTest, EveryIterationRunsOnceOnEachThreadCount) {
    for (int threads : {1, 2, 7}) {
        quor::set_thread_count(threads);
        std::vector<int> runs(1000, 0);
        quor::parallel_for<Counter>(1000, [&](int j, Counter& scratch) {
            ++scratch.iterations;
            ++runs[j];
        });
        for (int j = 0; j < 1000; ++j) ASSERT_EQ(runs[j], 1) << "iteration " << j << ", " << threads << " threads";
    }
}

TEST_F(ThreadsTest, TheLowestFailingIterationsExceptionIsRethrown) {
    for (int threads : {1, 4}) {
        quor::set_thread_count(threads);
        std::vector<int> runs(200, 0);
        try {
            quor::parallel_for<Counter>(200, [&](int j, Counter&) {
                runs[j] = 1;
                if (j == 37 || j == 150) throw std::runtime_error("failed at " + std::to_string(j));
            });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed at 37");
        }
        // The other iterations still ran: their results are whole.
        int ran = 0;
        for (int r : runs) ran += r;
        EXPECT_EQ(ran, 200);
    }
}

TEST_F(ThreadsTest, ManyShortLoopsInTurnEachRunEveryIterationOnce) {
    // Loops follow one another as a fit's evaluations do: the sleeping workers must wake for
    // each (the first iteration takes long enough to call them), and a worker that wakes late
    // must not run a loop that is over.
    quor::set_thread_count(7);
    std::vector<std::atomic<int>> runs(37);
    for (int loop = 0; loop < 300; ++loop) {
        const int n = 1 + loop % 37;
        quor::parallel_for<quor::NoScratch>(n, [&](int j, quor::NoScratch&) {
            if (j == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++runs[j];
        });
    }
    int total = 0;
    for (auto& r : runs) total += r.load();
    int expected = 0;
    for (int loop = 0; loop < 300; ++loop) expected += 1 + loop % 37;
    EXPECT_EQ(total, expected);
}

// The threads that ran a loop of n iterations, each taking `each`.
int threads_used(int n, std::chrono::microseconds each) {
    std::vector<std::thread::id> ran_on(static_cast<size_t>(n));
    quor::parallel_for<quor::NoScratch>(n, [&](int j, quor::NoScratch&) {
        if (each.count() > 0) std::this_thread::sleep_for(each);
        ran_on[static_cast<size_t>(j)] = std::this_thread::get_id();
    });
    return static_cast<int>(std::set<std::thread::id>(ran_on.begin(), ran_on.end()).size());
}

TEST_F(ThreadsTest, ALoopTooShortToShareRunsOnTheCallingThreadAlone) {
    // Waking a worker costs tens of microseconds: a loop of less work than that runs where it
    // was called; a loop of milliseconds takes the workers the machine gives.
    // The loop times its first chunk, so a try in which the calling thread lost its core for a
    // moment may wake a worker: of five tries, the one least held up is the measure. Under a
    // memory checker every instruction runs some fifty times slower and no timing means this.
    quor::set_thread_count(4);
    if (quor::thread_count() < 2) GTEST_SKIP() << "one core: no worker to wake";
    EXPECT_GT(threads_used(64, std::chrono::microseconds(2000)), 1);
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "timings under the memory checker are not the machine's";
    int fewest = 4;
    for (int attempt = 0; attempt < 5; ++attempt)
        fewest = std::min(fewest, threads_used(64, std::chrono::microseconds(0)));
    EXPECT_EQ(fewest, 1);
}

// Whether the calling thread has `signal` blocked.
bool blocked_here(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

TEST_F(ThreadsTest, WorkersBlockEverySignalAndTheCallingThreadKeepsItsMask) {
    // A signal handler of R's run on a worker races with R's thread: SIGCHLD's edits the list
    // of forked children that R's thread edits with SIGCHLD blocked. The workers must take no
    // signal, and starting them must leave the calling thread's mask as it was.
    quor::set_thread_count(4);
    if (quor::thread_count() < 2) GTEST_SKIP() << "one core: no worker to start";
    ASSERT_FALSE(blocked_here(SIGCHLD));
    ASSERT_FALSE(blocked_here(SIGINT));
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex lock;
    std::set<std::thread::id> workers;
    bool every_signal_blocked = true;
    quor::parallel_for<quor::NoScratch>(64, [&](int, quor::NoScratch&) {
        std::this_thread::sleep_for(std::chrono::microseconds(2000));
        if (std::this_thread::get_id() == caller) return;
        std::lock_guard<std::mutex> hold(lock);
        workers.insert(std::this_thread::get_id());
        for (int signal : {SIGINT, SIGCHLD, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGWINCH})
            every_signal_blocked = every_signal_blocked && blocked_here(signal);
    });
    EXPECT_FALSE(workers.empty());
    EXPECT_TRUE(every_signal_blocked);
    EXPECT_FALSE(blocked_here(SIGCHLD));
    EXPECT_FALSE(blocked_here(SIGINT));
}

TEST_F(ThreadsTest, AThreadHeldUpInItsOwnRunLeavesTheRestOfItToTheOthers) {
    // The first iteration of the last thread's run waits until every iteration outside its
    // chunk has run: the other threads must take the chunks of its run as well as their own,
    // or it would wait to the timeout. The first chunk's iterations take long enough for the
    // loop to wake the workers. The loop has the threads the machine gives (four at most).
    quor::set_thread_count(4);
    const int threads = quor::thread_count();
    if (threads < 2) GTEST_SKIP() << "one core: no other thread to take the chunks";
    const int n = 400, chunk = quor::detail::chunk_length(n, threads);
    const int chunks = (n + chunk - 1) / chunk;
    const int held = chunks * (threads - 1) / threads * chunk;
    std::vector<std::atomic<int>> runs(n);
    std::atomic<int> others{0};
    bool waited_out = false;
    quor::parallel_for<quor::NoScratch>(n, [&](int j, quor::NoScratch&) {
        if (j < chunk) std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (j == held) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (others.load() < n - chunk && !waited_out) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                waited_out = std::chrono::steady_clock::now() > give_up;
            }
        }
        ++runs[j];
        if (j < held || j >= held + chunk) ++others;
    });
    EXPECT_FALSE(waited_out);
    for (int j = 0; j < n; ++j) ASSERT_EQ(runs[j].load(), 1) << "iteration " << j;
}

// Scratch that notes, when it is released, whether the releasing thread is the one that used it.
struct Release {
    std::mutex lock;
    std::vector<bool> by_user;
    std::set<std::thread::id> users;
};

struct Marker {
    Release* release;
    std::thread::id user = std::this_thread::get_id();
    explicit Marker(Release* r) : release(r) {}
    ~Marker() {
        std::lock_guard<std::mutex> hold(release->lock);
        release->by_user.push_back(user == std::this_thread::get_id());
    }
};

struct MarkedScratch {
    std::unique_ptr<Marker> marker;
};

TEST_F(ThreadsTest, EachThreadReleasesTheScratchItUsed) {
    // Scratch freed by another thread than the one that allocated it ends up as that thread's
    // scratch in a later loop, on the same cache lines as the first thread's.
    for (int threads : {1, 4}) {
        quor::set_thread_count(threads);
        Release release;
        quor::parallel_for<MarkedScratch>(400, [&](int, MarkedScratch& s) {
            if (!s.marker) {
                s.marker = std::make_unique<Marker>(&release);
                std::lock_guard<std::mutex> hold(release.lock);
                release.users.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
        EXPECT_EQ(release.by_user.size(), release.users.size()) << threads << " threads";
        for (bool same : release.by_user) EXPECT_TRUE(same) << threads << " threads";
    }
}

TEST_F(ThreadsTest, ALoopInsideALoopRunsOnItsThread) {
    quor::set_thread_count(4);
    std::vector<int> inner(64 * 8, 0);
    quor::parallel_for<Counter>(64, [&](int j, Counter&) {
        quor::parallel_for<Counter>(8, [&](int k, Counter&) { ++inner[j * 8 + k]; });
    });
    for (int v : inner) ASSERT_EQ(v, 1);
}

TEST_F(ThreadsTest, TheCountIsAtMostWhatTheMachineRuns) {
    quor::set_thread_count(1 << 30);
    EXPECT_EQ(quor::thread_count(), quor::threads_available());
    quor::set_thread_count(0);
    EXPECT_EQ(quor::thread_count(), 1);
}

TEST_F(ThreadsTest, AnEmptyLoopDoesNothing) {
    quor::set_thread_count(4);
    bool called = false;
    quor::parallel_for<Counter>(0, [&](int, Counter&) { called = true; });
    EXPECT_FALSE(called);
}

}  // namespace
