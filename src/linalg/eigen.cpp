// Symmetric eigensolver: Householder reduction to tridiagonal form followed by the QL
// method, after the EISPACK routines of the same names (the versions with pythag and relative
// convergence tests). Every argument is passed by reference and indices reported back are
// 1-based, as in those routines; the bodies keep their 1-based loops, so that they can be
// read against the published algorithms line by line.
#include <cmath>

#include "linalg/linalg.h"
#include "linalg/numbers.h"

namespace {

// Column-major view of an nm x n matrix with 1-based indices.
struct Matrix1 {
    double* data;
    int nm;
    double& operator()(int i, int j) const { return data[(i - 1) + static_cast<long>(j - 1) * nm]; }
};

// Fortran's sign transfer: |a| with the sign of b.
double dsign(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

}  // namespace

QUOR_API double epslon_(double* x) {
    return std::fabs(*x) * quor::machine_eps;
}

QUOR_API double pythag_(double* a, double* b) {
    // The iteration below never ends on a not-a-number or an infinite argument.
    if (std::isnan(*a) || std::isnan(*b)) return std::nan("");
    double p = std::fmax(std::fabs(*a), std::fabs(*b));
    if (p == 0.0 || std::isinf(p)) return p;
    double r = std::fmin(std::fabs(*a), std::fabs(*b)) / p;
    r *= r;
    for (;;) {
        const double t = 4.0 + r;
        if (t == 4.0) return p;
        const double s = r / t;
        const double u = 1.0 + 2.0 * s;
        p = u * p;
        r = (s / u) * (s / u) * r;
    }
}

namespace {

// The update vector of one Householder step of the tridiagonalisations: with u in d[1..l]
// and h = u'u / 2, writes q = p - (u'p / 2h) u into e[1..l], where p = A u / h for the
// symmetric A held in the lower triangle of rows and columns 1..l of a.
void householder_update(const Matrix1& a, const double* d, double* e, int l, double h) {
    for (int j = 1; j <= l; ++j) e[j] = 0.0;
    for (int j = 1; j <= l; ++j) {
        const double f = d[j];
        double g = e[j] + a(j, j) * f;
        for (int k = j + 1; k <= l; ++k) {
            g += a(k, j) * d[k];
            e[k] += a(k, j) * f;
        }
        e[j] = g;
    }
    double f = 0.0;
    for (int j = 1; j <= l; ++j) {
        e[j] /= h;
        f += e[j] * d[j];
    }
    const double hh = f / (h + h);
    for (int j = 1; j <= l; ++j) e[j] -= hh * d[j];
}

}  // namespace

QUOR_API void tred1_(int* nm, int* n_, double* a_, double* d_, double* e_, double* e2_) {
    const int n = *n_;
    const Matrix1 a{a_, *nm};
    double* d = d_ - 1;
    double* e = e_ - 1;
    double* e2 = e2_ - 1;

    for (int i = 1; i <= n; ++i) {
        d[i] = a(n, i);
        a(n, i) = a(i, i);
    }
    for (int i = n; i >= 1; --i) {
        const int l = i - 1;
        double h = 0.0, scale = 0.0;
        if (l >= 1) {
            for (int k = 1; k <= l; ++k) scale += std::fabs(d[k]);
        }
        if (l < 1 || scale == 0.0) {
            for (int j = 1; j <= l; ++j) {
                d[j] = a(l, j);
                a(l, j) = a(i, j);
                a(i, j) = 0.0;
            }
            e[i] = 0.0;
            e2[i] = 0.0;
            continue;
        }
        for (int k = 1; k <= l; ++k) {
            d[k] /= scale;
            h += d[k] * d[k];
        }
        e2[i] = scale * scale * h;
        double f = d[l];
        double g = -dsign(std::sqrt(h), f);
        e[i] = scale * g;
        h -= f * g;
        d[l] = f - g;
        if (l != 1) {
            // q, then the reduced matrix.
            householder_update(a, d, e, l, h);
            for (int j = 1; j <= l; ++j) {
                f = d[j];
                g = e[j];
                for (int k = j; k <= l; ++k) a(k, j) = a(k, j) - f * e[k] - g * d[k];
            }
        }
        for (int j = 1; j <= l; ++j) {
            f = d[j];
            d[j] = a(l, j);
            a(l, j) = a(i, j);
            a(i, j) = f * scale;
        }
    }
}

QUOR_API void tred2_(int* nm, int* n_, double* a_, double* d_, double* e_, double* z_) {
    const int n = *n_;
    const Matrix1 a{a_, *nm}, z{z_, *nm};
    double* d = d_ - 1;
    double* e = e_ - 1;

    for (int i = 1; i <= n; ++i) {
        for (int j = i; j <= n; ++j) z(j, i) = a(j, i);
        d[i] = a(n, i);
    }
    if (n != 1) {
        for (int i = n; i >= 2; --i) {
            const int l = i - 1;
            double h = 0.0, scale = 0.0;
            if (l >= 2) {
                for (int k = 1; k <= l; ++k) scale += std::fabs(d[k]);
            }
            if (l < 2 || scale == 0.0) {
                e[i] = d[l];
                for (int j = 1; j <= l; ++j) {
                    d[j] = z(l, j);
                    z(i, j) = 0.0;
                    z(j, i) = 0.0;
                }
            } else {
                for (int k = 1; k <= l; ++k) {
                    d[k] /= scale;
                    h += d[k] * d[k];
                }
                double f = d[l];
                double g = -dsign(std::sqrt(h), f);
                e[i] = scale * g;
                h -= f * g;
                d[l] = f - g;
                // u is kept in column i for the accumulation; then q and the reduced matrix.
                for (int j = 1; j <= l; ++j) z(j, i) = d[j];
                householder_update(z, d, e, l, h);
                for (int j = 1; j <= l; ++j) {
                    f = d[j];
                    g = e[j];
                    for (int k = j; k <= l; ++k) z(k, j) = z(k, j) - f * e[k] - g * d[k];
                    d[j] = z(l, j);
                    z(i, j) = 0.0;
                }
            }
            d[i] = h;
        }
        // Accumulate the transformation matrices.
        for (int i = 2; i <= n; ++i) {
            const int l = i - 1;
            z(n, l) = z(l, l);
            z(l, l) = 1.0;
            const double h = d[i];
            if (h != 0.0) {
                for (int k = 1; k <= l; ++k) d[k] = z(k, i) / h;
                for (int j = 1; j <= l; ++j) {
                    double g = 0.0;
                    for (int k = 1; k <= l; ++k) g += z(k, i) * z(k, j);
                    for (int k = 1; k <= l; ++k) z(k, j) -= g * d[k];
                }
            }
            for (int k = 1; k <= l; ++k) z(k, i) = 0.0;
        }
    }
    for (int i = 1; i <= n; ++i) {
        d[i] = z(n, i);
        z(n, i) = 0.0;
    }
    z(n, n) = 1.0;
    e[1] = 0.0;
}

QUOR_API void tql2_(int* nm, int* n_, double* d_, double* e_, double* z_, int* ierr) {
    const int n = *n_;
    const Matrix1 z{z_, *nm};
    double* d = d_ - 1;
    double* e = e_ - 1;
    double one = 1.0;

    *ierr = 0;
    if (n == 1) return;
    for (int i = 2; i <= n; ++i) e[i - 1] = e[i];
    double f = 0.0, tst1 = 0.0;
    e[n] = 0.0;

    for (int l = 1; l <= n; ++l) {
        int iterations = 0;
        const double h0 = std::fabs(d[l]) + std::fabs(e[l]);
        if (tst1 < h0) tst1 = h0;
        // Look for a small sub-diagonal element; e(n) is zero, so the search always stops.
        int m = l;
        for (; m <= n; ++m)
            if (tst1 + std::fabs(e[m]) == tst1) break;
        if (m != l) {
            do {
                if (iterations == 30) {
                    *ierr = l;
                    return;
                }
                ++iterations;
                // Form the shift.
                const int l1 = l + 1, l2 = l1 + 1;
                double g = d[l];
                double p = (d[l1] - g) / (2.0 * e[l]);
                double r = pythag_(&p, &one);
                d[l] = e[l] / (p + dsign(r, p));
                d[l1] = e[l] * (p + dsign(r, p));
                const double dl1 = d[l1];
                double h = g - d[l];
                for (int i = l2; i <= n; ++i) d[i] -= h;
                f += h;
                // QL transformation.
                p = d[m];
                double c = 1.0, c2 = c, c3 = c, s = 0.0, s2 = 0.0;
                const double el1 = e[l1];
                for (int i = m - 1; i >= l; --i) {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e[i];
                    h = c * p;
                    r = pythag_(&p, &e[i]);
                    e[i + 1] = s * r;
                    s = e[i] / r;
                    c = p / r;
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    for (int k = 1; k <= n; ++k) {
                        h = z(k, i + 1);
                        z(k, i + 1) = s * z(k, i) + c * h;
                        z(k, i) = c * z(k, i) - s * h;
                    }
                }
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
            } while (tst1 + std::fabs(e[l]) != tst1);  // not negligible; a NaN never is
        }
        d[l] += f;
        e[l] = 0.0;
    }
    // Order eigenvalues and eigenvectors by selection; ties keep their order.
    for (int ii = 2; ii <= n; ++ii) {
        const int i = ii - 1;
        int k = i;
        double p = d[i];
        for (int j = ii; j <= n; ++j)
            if (d[j] < p) {
                k = j;
                p = d[j];
            }
        if (k == i) continue;
        d[k] = d[i];
        d[i] = p;
        for (int j = 1; j <= n; ++j) {
            const double t = z(j, i);
            z(j, i) = z(j, k);
            z(j, k) = t;
        }
    }
}

QUOR_API void tqlrat_(int* n_, double* d_, double* e2_, int* ierr) {
    const int n = *n_;
    double* d = d_ - 1;
    double* e2 = e2_ - 1;
    double one = 1.0;

    *ierr = 0;
    if (n == 1) return;
    for (int i = 2; i <= n; ++i) e2[i - 1] = e2[i];
    double f = 0.0, t = 0.0, b = 0.0, c = 0.0;
    e2[n] = 0.0;

    for (int l = 1; l <= n; ++l) {
        int iterations = 0;
        const double h0 = std::fabs(d[l]) + std::sqrt(e2[l]);
        if (t <= h0) {
            t = h0;
            b = epslon_(&t);
            c = b * b;
        }
        // Look for a small squared sub-diagonal element; e2(n) is zero.
        int m = l;
        for (; m <= n; ++m)
            if (e2[m] <= c) break;
        if (m != l) {
            for (;;) {
                if (iterations == 30) {
                    *ierr = l;
                    return;
                }
                ++iterations;
                // Form the shift.
                const int l1 = l + 1;
                double s = std::sqrt(e2[l]);
                double g = d[l];
                double p = (d[l1] - g) / (2.0 * s);
                double r = pythag_(&p, &one);
                d[l] = s / (p + dsign(r, p));
                double h = g - d[l];
                for (int i = l1; i <= n; ++i) d[i] -= h;
                f += h;
                // Rational QL transformation.
                g = d[m];
                if (g == 0.0) g = b;
                h = g;
                s = 0.0;
                for (int i = m - 1; i >= l; --i) {
                    p = g * h;
                    r = p + e2[i];
                    e2[i + 1] = s * r;
                    s = e2[i] / r;
                    d[i + 1] = h + s * (h + d[i]);
                    g = d[i] - e2[i] / g;
                    if (g == 0.0) g = b;
                    h = g * p / r;
                }
                e2[l] = s * g;
                d[l] = h;
                // Guard against underflow in the convergence test.
                if (h == 0.0) break;
                if (std::fabs(e2[l]) <= std::fabs(c / h)) break;
                e2[l] = h * e2[l];
                if (e2[l] == 0.0) break;
            }
        }
        // Insert the converged eigenvalue into its ascending position.
        const double p = d[l] + f;
        int i = l;
        for (; i >= 2; --i) {
            if (p >= d[i - 1]) break;
            d[i] = d[i - 1];
        }
        d[i] = p;
    }
}

QUOR_API void rs_(int* nm, int* n, double* a, double* w, int* matz, double* z, double* fv1,
                  double* fv2, int* ierr) {
    if (*n > *nm) {
        *ierr = 10 * *n;
        return;
    }
    if (*matz != 0) {
        tred2_(nm, n, a, w, fv1, z);
        tql2_(nm, n, w, fv1, z, ierr);
    } else {
        tred1_(nm, n, a, w, fv1, fv2);
        tqlrat_(n, w, fv2, ierr);
    }
}
