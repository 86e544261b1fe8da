// SPDX-License-Identifier: GPL-3.0-or-later
// Which of the kernel's tables a ruleset text touches as a whole: whether
// it flushes the whole ruleset, which tables it defines and which it
// deletes. Only top-level statements count; what stands inside a table's
// braces never adds or removes a table. Included files are read when the
// include policy lets the text include them, and scanned the same way.
#pragma once

#include "kernel_listing.h"

#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

struct TableName {
    std::string family;  // "ip" when the text names none, as nft takes it
    std::string name;

    bool operator==(const TableName&) const = default;
};

struct RulesetTables {
    // "flush ruleset", also with a family: a warning too many is better
    // than a table lost without one.
    bool flushes = false;
    std::vector<TableName> defines;  // "table F N", "add table", "create table"; each once
    std::vector<TableName> deletes;  // "delete table", "destroy table"; each once
};

// `include_dirs` as the include policy takes them; a text the policy
// refuses is scanned without its includes.
RulesetTables scan_ruleset_tables(std::string_view text, const std::vector<std::string>& include_dirs);

bool names(const std::vector<TableName>& tables, const TableName& table);

// The kernel's tables that `candidate` would remove: all it does not
// define when it flushes the whole ruleset, and those it deletes without
// defining them again.
std::vector<TableName> removed_tables(const KernelListing& listing, const RulesetTables& candidate);

}  // namespace fenceloom
