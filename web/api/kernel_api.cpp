// SPDX-License-Identifier: GPL-3.0-or-later
#include "kernel_api.h"

#include "file_crypto.h"
#include "journal.h"
#include "json_io.h"
#include "state_store.h"

namespace fenceloom {

namespace {

using nlohmann::json;

// The tables the live file defines, or nothing when it cannot be read.
std::optional<RulesetTables> live_tables(WebApp& app)
{
    std::string text;
    // A Failure that is set holds the reason, which goes to the log only; callers see just the
    // missing value and choose their own answer.
    if (Failure f = read_live_ruleset(app.applier, text)) {
        log_warning(*f);
        return std::nullopt;
    }
    return scan_ruleset_tables(text, app.applier.include_dirs);
}

// `defined` comes from the caller, because a table in the listing does not carry whether the live
// file defines it.
json table_json(const KernelTable& table, bool defined)
{
    json chains = json::array();
    for (const KernelChain& chain : table.chains) {
        json one = {{"name", chain.name}, {"rule_count", chain.rules.size()}, {"rules", chain.rules}};
        // A chain without a hook gets no type, hook, priority or policy keys at all, so a client
        // must test for their presence rather than for null.
        if (!chain.hook.empty()) {
            one["type"] = chain.type;
            one["hook"] = chain.hook;
            one["priority"] = chain.priority;
            one["policy"] = chain.policy;
        }
        chains.push_back(std::move(one));
    }
    json sets = json::array();
    for (const KernelSet& set : table.sets)
        sets.push_back({{"name", set.name}, {"type", set.type}});
    return {{"family", table.family},
            {"name", table.name},
            {"defined_by_live", defined},
            {"chains", chains},
            {"sets", sets}};
}

}  // namespace

// An unreadable live file also gives nothing: a 0 would claim that the live file defines every
// table in the kernel.
std::optional<long long> foreign_table_count(WebApp& app)
{
    const KernelListing listing = watched_listing(app.kernel).listing;
    const std::optional<RulesetTables> live = live_tables(app);
    if (!listing.problem.empty() || !live)
        return std::nullopt;
    long long foreign = 0;
    // Family and name are looked up as a pair, so a table the file defines under another family
    // still counts as foreign.
    for (const KernelTable& table : listing.tables)
        foreign += names(live->defines, {table.family, table.name}) ? 0 : 1;
    return foreign;
}

HttpAnswer get_kernel(WebApp& app, const Call&)
{
    const WatchedListing watched = watched_listing(app.kernel);
    const KernelListing& listing = watched.listing;
    // Without the live file no table could be marked, so the whole request fails; a listing
    // problem, in contrast, still answers 200 and is told in "listing".
    const std::optional<RulesetTables> live = live_tables(app);
    if (!live)
        return error_answer(500, "internal error");
    json tables = json::array();
    for (const KernelTable& table : listing.tables)
        tables.push_back(table_json(table, names(live->defines, {table.family, table.name})));
    // An empty problem means the listing worked and reads "ok". json() is null: "taken" is null
    // after a failed listing, "changed" while no change is known.
    json body = {{"listing", listing.problem.empty() ? "ok" : listing.problem},
                 {"taken", listing.problem.empty() ? json(iso_time(listing.taken)) : json()},
                 {"changed", watched.changed ? json(*watched.changed) : json()},
                 {"live_flushes", live->flushes},
                 {"tables", tables}};
    return json_answer(200, body);
}

HttpAnswer post_kernel_removals(WebApp& app, const Call& call)
{
    std::string text;
    const JsonBody body = read_ruleset_body(call.request, text);
    if (body.refusal)
        return *body.refusal;
    // The candidate is only scanned here, with the same include directories as the live file;
    // nothing is installed.
    const RulesetTables candidate = scan_ruleset_tables(text, app.applier.include_dirs);
    const KernelListing listing = watched_listing(app.kernel).listing;
    json removes = json::array();
    // An empty "removes" says something only when "listing" is "ok", which is why both go out
    // together.
    for (const TableName& table : removed_tables(listing, candidate))
        removes.push_back({{"family", table.family}, {"name", table.name}});
    return json_answer(200, {{"flushes", candidate.flushes},
                             {"removes", removes},
                             {"listing", listing.problem.empty() ? "ok" : listing.problem}});
}

}  // namespace fenceloom
