// Benchmarks of the core's hot paths against floor loops in the same binary: each figure is
// a ratio of times measured in one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corstruct/corstruct.h"
#include "host/r_api.h"
#include "linalg/linalg.h"
#include "mixed/mixed.h"

namespace {

// A random-intercept-and-slope model: `groups` groups of `size` rows, q = 2, p = 3.
struct Model {
    // The constructor's x[6] writes one value per column, so q + p + 1 must stay 6 while these
    // defaults hold.
    int groups, size, q = 2, p = 3;
    std::vector<int> dims;
    std::vector<double> zx;  // full matrix
    std::vector<double> reduced;
    std::vector<int> reduced_dims;
    // Column-major 2 x 2 and upper triangular: the first column is (1.3, 0), the second (0.2,
    // 0.7). BM_LoglikFloor reads it as factor[r + c * q].
    std::vector<double> factor{1.3, 0.0, 0.2, 0.7};

    Model(int m, int n) : groups(m), size(n) {
        const int N = m * n, cols = q + p + 1, Srows = m * q + p + 1;
        std::mt19937 rng(1);
        std::normal_distribution<double> normal;
        zx.resize(static_cast<size_t>(N) * cols);
        for (int r = 0; r < N; ++r) {
            const double t = r % n;
            const double x[6] = {1, t, 1, t, normal(rng), 2 + 0.5 * t + normal(rng)};
            // Column-major with N rows: columns 0 and 1 are the random intercept and slope, 2 to 4
            // the fixed effects, 5 the response.
            for (int c = 0; c < cols; ++c) zx[r + static_cast<size_t>(c) * N] = x[c];
        }
        // Levels: groups, fixed effects, response; each group's stored rows in order.
        dims = {N, N, cols, 1, Srows, q, 0, 0, m, 1, 1, 0, q * q, q * q, q, p, 1, p + 1, 1, 0};
        std::vector<int> zxoff, zxlen, stoff, decoff, declen;
        // One entry per group in each table. Group 3 with n = 10 and q = 2 starts at input row 30
        // and at stored row 6.
        for (int j = 0; j < m; ++j) {
            zxoff.push_back(j * n);
            zxlen.push_back(n);
            stoff.push_back(j * q);
            decoff.push_back(j * q);
            declen.push_back(q);
        }
        // Offsets count doubles from the start of a column-major matrix, so a later column adds
        // whole columns: N apiece for the input, Srows apiece for the stored result.
        auto level = [&](int off, int len, int st, int dec, int dlen) {
            zxoff.push_back(off);
            zxlen.push_back(len);
            stoff.push_back(st);
            decoff.push_back(dec);
            declen.push_back(dlen);
        };
        // With 20000 groups Srows is 40004, so the fixed effects are stored from 40000 + 40004 * 2
        // = 120008, just below the groups' 40000 rows in column 2.
        level(N * q, N, m * q + Srows * q, Srows * q, m * q + p);
        level(N * (q + p), N, m * q + p + Srows * (q + p), Srows * (q + p), Srows);
        // The tables follow the 20 header values in this fixed order, each m + 2 long: the groups,
        // then the two levels added above.
        for (auto* v : {&zxoff, &zxlen, &stoff, &decoff, &declen}) dims.insert(dims.end(), v->begin(), v->end());
        reduced = zx;
        reduced_dims = dims;
        // Decomposes in place, and must run while reduced_dims[1] is still N, the row count of the
        // matrix passed in. Only then are the storage and the row count cut to Srows, which keeps
        // 40004 * 6 doubles of 200000 * 6.
        quor::mixed_decomp(reduced.data(), reduced_dims.data());
        reduced.resize(static_cast<size_t>(Srows) * cols);
        reduced_dims[1] = Srows;
    }
};

// Built on the first call and shared by the four likelihood benchmarks. Each of them asks for it
// before its timed loop, so the simulation and the decomposition stay out of the figures.
Model& loglik_model() {
    static Model model(20000, 10);
    return model;
}

void BM_Loglik(benchmark::State& state) {
    Model& m = loglik_model();
    std::vector<double> work(m.reduced.size());
    std::vector<int> dims = m.reduced_dims;
    // The leading :: is needed because the local vector dims hides the function of that name.
    quor::DimsHandle dd(::dims(dims.data()));
    int reml = 1;
    for (auto _ : state) {
        // Every pass starts from the same reduced rows. The copy is timed here and in the floor
        // alike, so both sides of the ratio carry it.
        std::copy(m.reduced.begin(), m.reduced.end(), work.begin());
        benchmark::DoNotOptimize(internal_loglik(dd.get(), work.data(), m.factor.data(), &reml, nullptr, nullptr));
    }
}

// The same LINPACK decompositions and rotations, on preallocated blocks, and nothing else.
void BM_LoglikFloor(benchmark::State& state) {
    Model& m = loglik_model();
    const int q = m.q, cols = q + m.p + 1, Srows = m.groups * q + m.p + 1;
    // A block is 2q x cols, here 4 x 6: q data rows of a group above q rows for the factor. It is
    // allocated once, so the loop measures no allocation.
    std::vector<double> work(m.reduced.size()), block(static_cast<size_t>(2 * q) * cols), qraux(cols), scratch(2 * cols);
    std::vector<int> pivot(cols);
    double tol = std::ldexp(1.0, -26), unused = 0;
    // Factors the first ndec columns of x by QR in place, then applies Q' to the ntrail columns
    // after them, also in place (job 1000 asks dqrsl for Q'y alone). Returns the sum of log |R(k,
    // k)| over the columns dqrdc2 counts in the rank.
    auto decompose = [&](double* x, int rows, int ndec, int ntrail) {
        int rank = 0, job = 1000, info = 0, ld = rows;
        for (int k = 0; k < ndec; ++k) pivot[k] = k;
        F77_CALL(dqrdc2)(x, &ld, &ld, &ndec, &tol, &rank, qraux.data(), pivot.data(), scratch.data());
        double logdet = 0;
        for (int k = 0; k < rank; ++k) logdet += std::log(std::fabs(x[k + k * ld]));
        for (int c = 0; c < ntrail; ++c)
            F77_CALL(dqrsl)(x, &ld, &ld, &ndec, qraux.data(), x + (ndec + c) * ld, &unused, x + (ndec + c) * ld, &unused,
                            &unused, &unused, &job, &info);
        return logdet;
    };
    for (auto _ : state) {
        std::copy(m.reduced.begin(), m.reduced.end(), work.begin());
        double total = 0;
        for (int j = 0; j < m.groups; ++j) {
            // The block is reused and the last decomposition filled it, so it is cleared first;
            // the factor's rows must be zero in the columns from q on.
            std::fill(block.begin(), block.end(), 0.0);
            for (int c = 0; c < cols; ++c)
                for (int r = 0; r < q; ++r) block[r + c * 2 * q] = work[j * q + r + static_cast<size_t>(c) * Srows];
            for (int c = 0; c < q; ++c)
                for (int r = 0; r < q; ++r) block[q + r + c * 2 * q] = m.factor[r + c * q];
            // Eliminates the group's q random-effect columns and rotates the other four. The upper
            // q rows then belong to this group's triangle, while the lower q rows hold what is
            // left for the fixed effects and the response.
            total += decompose(block.data(), 2 * q, q, cols - q);
            // The remainder replaces the group's own rows in work, so the decompositions after the
            // loop see the rotated values. All groups must be done before those run.
            for (int c = q; c < cols; ++c)
                for (int r = 0; r < q; ++r) work[j * q + r + static_cast<size_t>(c) * Srows] = block[q + r + c * 2 * q];
        }
        // The three fixed-effect columns go first, with the response as their trailing column,
        // because the next call needs the rotated response. For that single column |R(0, 0)| is
        // its length, so the call adds the log of a norm.
        total += decompose(work.data() + static_cast<size_t>(q) * Srows, Srows, m.p, 1);
        total += decompose(work.data() + static_cast<size_t>(q + m.p) * Srows, Srows, 1, 0);
        benchmark::DoNotOptimize(total);
    }
}

void BM_LoglikDerivatives(benchmark::State& state) {
    Model& m = loglik_model();
    std::vector<double> work(m.reduced.size()), result(1 + 3 + 9);
    // Only the third setting differs from BM_LoglikPlain, and result has 1 + 3 + 9 = 13 places
    // where that one passes a single double. Keep theta and the other settings equal in both, or
    // their ratio compares different work.
    std::vector<int> dims = m.reduced_dims, settings{1, 0, 1, 4};
    std::vector<double> theta{0.2, -0.3, 0.1};
    double lrss = 0;
    for (auto _ : state) {
        std::copy(m.reduced.begin(), m.reduced.end(), work.begin());
        quor::mixed_loglik(work.data(), dims.data(), theta.data(), settings.data(), result.data(), &lrss);
    }
}

void BM_LoglikPlain(benchmark::State& state) {
    Model& m = loglik_model();
    std::vector<double> work(m.reduced.size());
    std::vector<int> dims = m.reduced_dims, settings{1, 0, 0, 4};
    std::vector<double> theta{0.2, -0.3, 0.1};
    double value = 0, lrss = 0;
    for (auto _ : state) {
        std::copy(m.reduced.begin(), m.reduced.end(), work.begin());
        quor::mixed_loglik(work.data(), dims.data(), theta.data(), settings.data(), &value, &lrss);
    }
}

// 10^6 rows x 5 columns in groups of 10.
struct Serial {
    static constexpr int N = 1000000, cols = 5, n = 10;
    std::vector<double> X, times;
    std::vector<int> groups;
    Serial() : X(static_cast<size_t>(N) * cols), times(N) {
        std::mt19937 rng(2);
        std::uniform_real_distribution<double> u;
        for (auto& x : X) x = u(rng);
        // Within a group the times lie in [k, k + 0.5) for k = 0 to 9, so they strictly increase,
        // with gaps between 0.5 and 1.5. No two coincide, which would make the CAR(1) matrix
        // singular.
        for (int i = 0; i < N; ++i) times[i] = (i % n) + 0.5 * u(rng);
        // The corGroups layout: four header values, then 100000 lengths of 10, then the starts 0,
        // 10, 20 and so on. serial_floor reads its n from the first length, groups[4].
        groups = {N, N / n, 0, 0};
        groups.insert(groups.end(), N / n, n);
        for (int i = 0; i < N / n; ++i) groups.push_back(i * n);
    }
};

Serial& serial() {
    static Serial s;
    return s;
}

void BM_AR1Recalc(benchmark::State& state) {
    Serial& s = serial();
    std::vector<double> X = s.X;
    int cols = Serial::cols;
    for (auto _ : state) {
        state.PauseTiming();  // every pass whitens the same matrix
        X = s.X;
        state.ResumeTiming();
        // Set anew in every pass, since the routine takes both through non-const pointers; acc
        // must start at zero because it accumulates.
        double par = 0.4, acc = 0;
        quor::AR1_recalc(X.data(), s.groups.data(), &cols, &par, &acc);
        benchmark::DoNotOptimize(acc);
    }
}

void BM_CAR1Recalc(benchmark::State& state) {
    Serial& s = serial();
    std::vector<double> X = s.X;
    int cols = Serial::cols;
    for (auto _ : state) {
        state.PauseTiming();
        X = s.X;
        state.ResumeTiming();
        double par = 0.4, acc = 0;
        quor::CAR1_recalc(X.data(), s.groups.data(), &cols, &par, s.times.data(), &acc);
        benchmark::DoNotOptimize(acc);
    }
}

// The same factors, computed the same way into preallocated blocks, applied by a plain
// product: AR(1) in closed form, CAR(1) by Cholesky and triangular solves.
template <bool continuous>
void serial_floor(benchmark::State& state) {
    Serial& s = serial();
    // Sizes as the data give them at run time, as for any implementation.
    const int n = s.groups[4], cols = static_cast<int>(s.X.size() / Serial::N);
    std::vector<double> X = s.X, F(n * n), solve(n * n), rows(n * cols);
    for (auto _ : state) {
        state.PauseTiming();
        X = s.X;
        state.ResumeTiming();
        // The parameter 0.4 becomes about 0.599 for CAR(1) and 0.197 for AR(1). It must stay equal
        // to par in the two recalc benchmarks.
        const double phi = continuous ? std::exp(0.4) / (1 + std::exp(0.4)) : std::tanh(0.2);
        double acc = 0;
        for (int g = 0; g < Serial::N / n; ++g) {
            std::fill(F.begin(), F.end(), 0.0);
            if (continuous) {
                const double* t = s.times.data() + g * n;
                for (int r = 0; r < n; ++r)
                    for (int c = 0; c < n; ++c) F[r + c * n] = std::pow(phi, std::fabs(t[c] - t[r]));
                int order = n, info = 0, job = 11;
                // Leaves the upper triangular R with R'R = V. Solving R'x = e_j for each j then
                // gives the columns of the lower triangular F, and the logs of R's diagonal sum to
                // half the log-determinant of V.
                F77_CALL(dpofa)(F.data(), &order, &order, &info);
                std::fill(solve.begin(), solve.end(), 0.0);
                for (int j = 0; j < n; ++j) {
                    solve[j + j * n] = 1.0;
                    F77_CALL(dtrsl)(F.data(), &order, &order, solve.data() + j * n, &job, &info);
                    acc -= std::log(F[j + j * n]);
                }
                F = solve;
            } else {
                // Row 0 keeps x_0 and row i becomes (x_i - phi x_{i-1}) / h. With phi = 0.197, h
                // is 0.980, so a group of 10 adds -9 log h = 0.179 to acc.
                const double h = std::sqrt(1 - phi * phi);
                acc -= (n - 1) * std::log(h);
                F[0] = 1;
                for (int i = 1; i < n; ++i) {
                    F[i + i * n] = 1 / h;
                    F[i + (i - 1) * n] = -phi / h;
                }
            }
            double* x = X.data() + g * n;
            // The product is gathered in rows because each output row needs the inputs above it,
            // which writing into x directly would already have replaced.
            std::fill(rows.begin(), rows.end(), 0.0);
            for (int c = 0; c < cols; ++c)
                for (int k = 0; k < n; ++k) {
                    const double v = x[k + static_cast<size_t>(c) * Serial::N];
                    for (int r = 0; r < n; ++r) rows[r + c * n] += F[r + k * n] * v;
                }
            for (int c = 0; c < cols; ++c)
                for (int r = 0; r < n; ++r) x[r + static_cast<size_t>(c) * Serial::N] = rows[r + c * n];
        }
        benchmark::DoNotOptimize(acc);
    }
}

void BM_AR1Floor(benchmark::State& state) { serial_floor<false>(state); }
void BM_CAR1Floor(benchmark::State& state) { serial_floor<true>(state); }

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by function name. The values are in each benchmark's own time unit, so the ratios in
    // main need the same Unit on both sides.
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_Loglik)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoglikFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoglikPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoglikDerivatives)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AR1Recalc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AR1Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CAR1Recalc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CAR1Floor)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The two options follow the caller's, and their strings must outlive Initialize, which gets
    // pointers into them. Repetitions are what make the library compute the median that
    // RatioReporter looks for.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5", only = "--benchmark_report_aggregates_only=true";
    args.push_back(reps.data());
    args.push_back(only.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.seconds;
    // A quadratic in three variables has (4 * 5) / 2 = 10 coefficients, so the derivatives are
    // measured against ten plain evaluations; a ratio of 1.10 means the cost of eleven.
    const double design_points = (3 + 1) * (3 + 2) / 2.0;
    // A benchmark that a filter left out reads as 0 from the map, so its ratio means nothing. The
    // targets are only printed: the exit code is 0 whatever the ratios are.
    std::printf("\nloglik floor: %.3f (target <= 1.25)\n", t["BM_Loglik"] / t["BM_LoglikFloor"]);
    std::printf("derivatives: %.3f (target <= 1.10)\n", t["BM_LoglikDerivatives"] / (design_points * t["BM_LoglikPlain"]));
    std::printf("AR1 recalc: %.3f (target <= 1.50)\n", t["BM_AR1Recalc"] / t["BM_AR1Floor"]);
    std::printf("CAR1 recalc: %.3f (target <= 1.50)\n", t["BM_CAR1Recalc"] / t["BM_CAR1Floor"]);
    return 0;
}
