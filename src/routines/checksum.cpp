// A checksum of rows read from a source: a fit keeps its blocks' checksums and every later read
// of the blocks must find them unchanged. A 64-bit FNV-1a hash, taken a word at a time over each
// column's values (their bits: the same values give the same sum) and a byte at a time over
// its strings, with each column's type and length mixed in first.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "routines/routines.h"

namespace {

constexpr std::uint64_t fnv_offset = 14695981039346656037ULL;
constexpr std::uint64_t fnv_prime = 1099511628211ULL;

struct Checksum {
    std::uint64_t h = fnv_offset;
    void word(std::uint64_t w) { h = (h ^ w) * fnv_prime; }
    void bytes(const char* s, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * fnv_prime;
    }
};

void add_column(Checksum& sum, SEXP column) {
    const R_xlen_t n = XLENGTH(column);
    sum.word(static_cast<std::uint64_t>(TYPEOF(column)));
    sum.word(static_cast<std::uint64_t>(n));
    switch (TYPEOF(column)) {
    case REALSXP: {
        const double* x = REAL(column);
        for (R_xlen_t i = 0; i < n; ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, &x[i], sizeof bits);
            sum.word(bits);
        }
        break;
    }
    case INTSXP:
    case LGLSXP: {
        const int* x = TYPEOF(column) == INTSXP ? INTEGER(column) : LOGICAL(column);
        for (R_xlen_t i = 0; i < n; ++i) sum.word(static_cast<std::uint32_t>(x[i]));
        break;
    }
    case STRSXP:
        for (R_xlen_t i = 0; i < n; ++i) {
            SEXP s = STRING_ELT(column, i);
            if (s == NA_STRING) {
                sum.word(~std::uint64_t{0});
                continue;
            }
            const size_t length = std::strlen(CHAR(s));
            sum.word(length);
            sum.bytes(CHAR(s), length);
        }
        break;
    case RAWSXP:
        sum.bytes(reinterpret_cast<const char*>(RAW(column)), static_cast<size_t>(n));
        break;
    default:
        Rf_error("a checksum takes double, integer, logical, character or raw columns, not %s",
                 Rf_type2char(TYPEOF(column)));
    }
}

}  // namespace

QUOR_API SEXP quor_rows_checksum(SEXP columns) {
    if (TYPEOF(columns) != VECSXP) Rf_error("'columns' must be a list of columns");
    Checksum sum;
    for (R_xlen_t k = 0; k < XLENGTH(columns); ++k) add_column(sum, VECTOR_ELT(columns, k));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(sum.h));
    return Rf_mkString(text);
}
