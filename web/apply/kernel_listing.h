// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's ruleset as the root listing step wrote it (nft's JSON, in
// the runtime folder): read bounded, checked, and cut down to what the
// page shows: tables with their chains, rules and sets, never a set's
// elements. Its structure (tables, chains, rules, set declarations; not
// counters, elements or handles) is kept as one string, so that two
// listings compare equal exactly when nobody changed the ruleset's shape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

inline constexpr std::string_view kernel_listing_name = "kernel.json";
inline constexpr std::size_t max_listing_bytes = 16 << 20;

struct KernelChain {
    std::string name;
    std::string type;  // empty for a chain without a hook
    std::string hook;
    long long priority = 0;
    std::string policy;
    std::vector<std::string> rules;  // each in a compact readable form
};

struct KernelSet {
    std::string name;
    std::string type;
};

struct KernelTable {
    std::string family;
    std::string name;
    std::vector<KernelChain> chains;
    std::vector<KernelSet> sets;
};

struct KernelListing {
    // Empty when the listing is usable; otherwise the plain sentence that
    // says why not, and nothing below holds anything.
    std::string problem;
    long long taken = 0;     // Unix seconds: when the step wrote it
    long long taken_ns = 0;  // the same in nanoseconds, to order it against an install
    std::vector<KernelTable> tables;
    std::string structure;
};

KernelListing parse_listing(std::string_view json_text);
// The listing at `path`, at most `max_bytes` of it.
KernelListing read_listing(const std::string& path, std::size_t max_bytes = max_listing_bytes);

}  // namespace fenceloom
