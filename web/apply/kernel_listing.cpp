// SPDX-License-Identifier: GPL-3.0-or-later
#include "kernel_listing.h"

#include "failure.h"
#include "fd.h"
#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>

namespace fenceloom {

namespace {

using nlohmann::json;

// nft nests a rule's expressions a dozen levels at most; far deeper text
// is damage, and is refused before anything walks it.
constexpr int max_depth = 64;

// Shared by parse_listing's refusals: nesting too deep, text that does not parse, and items of the
// wrong form.
const std::string not_json = "The kernel's listing is damaged: it is not nft's JSON.";

// Counts open brackets without parsing. Brackets inside strings are skipped, so a comment such as
// "[[[" adds no depth; level 64 passes and level 65 is refused. The limit also bounds shape,
// readable and dump, which go down the same nesting.
bool too_deep(std::string_view text)
{
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if ((c == '[' || c == '{') && ++depth > max_depth) {
            return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// A string comes back without its JSON quotes, anything else as compact JSON. With the `replace`
// handler, dump substitutes bytes that are not valid UTF-8, where the default would throw.
std::string text_of(const json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing key and a null both read as empty, so callers need not tell them apart; a number comes
// back as its digits.
std::string field(const json& object, const char* key)
{
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? "" : text_of(*found);
}

// Declared ahead because joined and readable call each other for nested lists.
std::string readable(const json& value);

std::string joined(const json& values, const char* between)
{
    std::string out;
    for (const json& one : values)
        out += (out.empty() ? "" : between) + readable(one);
    return out;
}

// An operand of a match as nft writes it; what is not known here stays
// nft's JSON, which is still exact.
std::string readable(const json& value)
{
    if (value.is_array())
        return joined(value, ", ");
    // The forms below are objects whose single key names the kind of operand, so any other size
    // falls back to JSON.
    if (!value.is_object() || value.size() != 1)
        return text_of(value);
    const std::string& key = value.begin().key();
    const json& inner = value.begin().value();
    // {"payload": {"protocol": "tcp", "field": "dport"}} becomes "tcp dport". A payload without a
    // protocol falls through to JSON.
    if (key == "payload" && inner.is_object() && inner.contains("protocol"))
        return field(inner, "protocol") + " " + field(inner, "field");
    if ((key == "meta" || key == "ct") && inner.is_object() && inner.contains("key"))
        return key + " " + field(inner, "key");
    if (key == "set" && inner.is_array())
        return "{ " + joined(inner, ", ") + " }";
    if (key == "prefix" && inner.is_object())
        return readable(inner.value("addr", json())) + "/" + field(inner, "len");
    if (key == "range" && inner.is_array() && inner.size() == 2)
        return readable(inner[0]) + "-" + readable(inner[1]);
    return text_of(value);
}

// One statement of a rule: verdicts and counters as their word, a match
// as "left op right", anything else as its name and its JSON.
std::string statement(const json& expr)
{
    if (!expr.is_object() || expr.size() != 1)
        return text_of(expr);
    const std::string& key = expr.begin().key();
    const json& inner = expr.begin().value();
    if (key == "match" && inner.is_object()) {
        // Equality and membership are left unwritten: "==" with tcp dport and 22 gives "tcp dport
        // 22", while "!=" gives "tcp dport != 22".
        const std::string op = field(inner, "op");
        return readable(inner.value("left", json())) + (op == "==" || op == "in" ? " " : " " + op + " ") +
               readable(inner.value("right", json()));
    }
    // {"accept": null} becomes "accept". A counter loses its packet and byte numbers, so the
    // rule's text stays the same while traffic runs.
    if (inner.is_null() || key == "counter")
        return key;
    if ((key == "jump" || key == "goto") && inner.is_object())
        return key + " " + field(inner, "target");
    return key + " " + text_of(inner);
}

std::string rule_text(const json& rule)
{
    std::string out;
    if (const auto expr = rule.find("expr"); expr != rule.end() && expr->is_array())
        for (const json& one : *expr)
            out += (out.empty() ? "" : " ") + statement(one);
    if (const std::string comment = field(rule, "comment"); !comment.empty())
        out += " comment \"" + comment + "\"";
    return out;
}

// What can change without anyone changing the ruleset's shape: handles,
// counters' and quotas' running numbers, and the elements of sets and maps.
json shape(const json& value)
{
    if (value.is_array()) {
        json out = json::array();
        for (const json& one : value)
            out.push_back(shape(one));
        return out;
    }
    if (!value.is_object())
        return value;
    json out = json::object();
    // The keys are dropped at every depth, not just at the top of an item. Arrays keep their
    // order, so moving a rule still changes the result.
    for (const auto& [key, inner] : value.items())
        if (key != "handle" && key != "elem" && key != "packets" && key != "bytes" && key != "used")
            out[key] = shape(inner);
    return out;
}

// A table is known by family and name together, as "ip filter" and "inet filter" may both exist.
// The pointer goes into the vector and holds only until a table is added; parse_listing uses it
// within one item.
KernelTable* table_of(std::vector<KernelTable>& tables, const json& object)
{
    const std::string family = field(object, "family");
    const std::string name = field(object, object.contains("table") ? "table" : "name");
    for (KernelTable& table : tables)
        if (table.family == family && table.name == name)
            return &table;
    return nullptr;
}

KernelChain* chain_of(KernelTable& table, const std::string& name)
{
    for (KernelChain& chain : table.chains)
        if (chain.name == name)
            return &chain;
    return nullptr;
}

// A listing with `problem` set and nothing else filled in; an empty `problem` is how read_listing
// recognises success.
KernelListing refused(std::string sentence)
{
    KernelListing listing;
    listing.problem = std::move(sentence);
    return listing;
}

}  // namespace

// Builds two views in one pass: the tables with their chains, rules and sets as readable text, and
// `structure`, the items as JSON without their changing parts. Items are taken in order, so a
// table must precede its chains and a chain its rules to appear in the tables. One malformed item
// refuses the whole listing.
KernelListing parse_listing(std::string_view json_text)
{
    if (too_deep(json_text))
        return refused(not_json);
    // With exceptions off, bad text gives a discarded value. The checks below keep their order
    // because indexing a const object by a key it lacks is undefined.
    const json parsed = json::parse(json_text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("nftables") ||
        !parsed["nftables"].is_array())
        return refused(not_json);

    KernelListing listing;
    json structure = json::array();
    for (const json& item : parsed["nftables"]) {
        if (!item.is_object() || item.size() != 1)
            return refused(not_json);
        const std::string& kind = item.begin().key();
        const json& object = item.begin().value();
        // Skipped before `structure` is touched, so what nft says about itself does not count as
        // part of the ruleset.
        if (kind == "metainfo")
            continue;
        if (!object.is_object())
            return refused(not_json);
        // Added before the table lookup, so kinds that get no place in the tables, such as a
        // flowtable, still show up in `structure`.
        structure.push_back({{kind, shape(object)}});
        if (kind == "table") {
            listing.tables.push_back({field(object, "family"), field(object, "name"), {}, {}});
            continue;
        }
        KernelTable* table = table_of(listing.tables, object);
        if (table == nullptr)
            continue;
        if (kind == "chain") {
            // A chain without a priority, or with one that is not an integer, gets 0; its type,
            // hook and policy are empty when absent.
            const json prio = object.value("prio", json(0));
            table->chains.push_back({field(object, "name"),
                                     field(object, "type"),
                                     field(object, "hook"),
                                     prio.is_number_integer() ? prio.get<long long>() : 0,
                                     field(object, "policy"),
                                     {}});
        } else if (kind == "rule") {
            if (KernelChain* chain = chain_of(*table, field(object, "chain")))
                chain->rules.push_back(rule_text(object));
        } else if (kind == "set" || kind == "map") {
            // A set whose type is a list keeps it as JSON, as in ["ipv4_addr","inet_service"].
            table->sets.push_back({field(object, "name"), field(object, "type")});
        }
    }
    listing.structure = structure.dump(-1, ' ', false, json::error_handler_t::replace);
    return listing;
}

KernelListing read_listing(const std::string& path, std::size_t max_bytes)
{
    // O_NOFOLLOW makes the open fail when the last name is a symbolic link; that is reported as
    // unreadable, not as missing.
    const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0)
        return refused(errno == ENOENT
                           ? "There is no listing of the kernel's ruleset yet."
                           : "The kernel's listing cannot be read: " + describe_errno(errno) + ".");
    // Asked of the open descriptor, so type, size and time belong to the file being read even if
    // the path is replaced meanwhile.
    struct stat seen {};
    if (fstat(file.get(), &seen) != 0 || !S_ISREG(seen.st_mode))
        return refused("The kernel's listing is not a regular file.");
    // Checked before the buffer is made, so the size of the file cannot set how much memory is
    // taken. The shift turns bytes into whole MiB, rounded down: 16777216 gives 16.
    if (static_cast<unsigned long long>(seen.st_size) > max_bytes)
        return refused("The kernel's listing is larger than " + std::to_string(max_bytes >> 20) +
                       " MiB, more than this server reads.");
    // The spare byte reveals growth after fstat: with a limit and a size of 10, reading 11 bytes
    // shows the file went over, and the check after the loop refuses it.
    std::string text(static_cast<std::size_t>(seen.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read_some(file.get(), text.data() + got, text.size() - got);
        if (n < 0)
            return refused("The kernel's listing cannot be read: " + describe_errno(errno) + ".");
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes)
        return refused("The kernel's listing is larger than " + std::to_string(max_bytes >> 20) +
                       " MiB, more than this server reads.");
    text.resize(got);
    KernelListing listing = parse_listing(text);
    // The times are set only for a listing that parsed, from the modification time seen before
    // reading. Seconds are multiplied as long long: 5 s and 250 ns give 5000000250.
    if (listing.problem.empty()) {
        listing.taken = seen.st_mtim.tv_sec;
        listing.taken_ns = seen.st_mtim.tv_sec * 1'000'000'000LL + seen.st_mtim.tv_nsec;
    }
    return listing;
}

}  // namespace fenceloom
