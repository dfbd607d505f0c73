// The registry of the correlation structures, filled as the library loads and read only after.
#include "corstruct/registry.h"

#include <vector>

#include "host/host.h"

namespace quor {

namespace {

// Made on first use, so that a registration in any file finds it made.
std::vector<const CorrelationKind*>& registered() {
    static std::vector<const CorrelationKind*> kinds;
    return kinds;
}

}  // namespace

// Only the address is stored, so the kind must outlive every lookup.
CorrelationRegistration::CorrelationRegistration(const CorrelationKind& kind) { registered().push_back(&kind); }

const CorrelationKind& correlation_kind(const std::string& name) {
    // Compares the names' characters, in order of registration; of two kinds with one name, the
    // first registered is found.
    for (const CorrelationKind* kind : registered())
        if (name == kind->name) return *kind;
    raise_error("no correlation structure is called '%s'", name.c_str());
}

void check_counts(const CorrelationInput& in, int count, long integers, long reals) {
    if (in.npar != count) raise_error("the structure takes %d parameters, not %d", count, in.npar);
    // The counts must match exactly, so surplus values are refused as well as missing ones.
    if (in.integer_count != integers)
        raise_error("the structure takes %ld integers, not %ld", integers, in.integer_count);
    if (in.real_count != reals) raise_error("the structure takes %ld reals, not %ld", reals, in.real_count);
}

void check_contiguous_groups(const CorrelationInput& in, int N) {
    const int* g = in.groups;
    // The length is tested before g[1] is read, and 2L keeps the sum in long. Three groups need 10
    // values.
    if (in.groups_length < 4 || g[1] < 0 || in.groups_length != 4 + 2L * g[1])
        raise_error("'groups' must hold 4 + 2 M values for its M groups");
    if (g[0] != N) raise_error("'groups' describes %d rows, 'X' has %d", g[0], N);
    long row = 0;
    for (int i = 0; i < g[1]; ++i) {
        // Each start must equal the total of the lengths before it: lengths 2, 0, 3 need starts 0,
        // 2, 2. Empty groups are allowed.
        if (g[4 + i] < 0 || g[4 + g[1] + i] != row) raise_error("group %d does not follow the one before it", i + 1);
        row += g[4 + i];
    }
    if (row != N) raise_error("the groups hold %ld rows, not %d", row, N);
}

}  // namespace quor
