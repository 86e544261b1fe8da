// SPDX-License-Identifier: GPL-3.0-or-later
#include "key_table.h"
#include "settings_document.h"

#include <cstdio>

namespace fenceloom {

namespace {

// The row's own sentence for every refusal when it has one: it says what
// the key wants better than a generic one can.
std::string refused(const KeyRule& rule, std::string generic)
{
    return rule.refusal.empty() ? generic : std::string(rule.refusal);
}

// as_string, as_integer and as_array match the exact TOML kind: value<T>()
// would also convert, letting a whole-numbered float through as a port.
Failure take_text(const KeyRule& rule, const toml::node& node, std::string& text)
{
    const toml::value<std::string>* taken = node.as_string();
    if (taken == nullptr)
        return refused(rule, "must be a string, not " + toml_kind_name(node));
    // Without a valid function, every string passes, the empty one included.
    if (rule.valid != nullptr && !rule.valid(taken->get()))
        return refused(rule, "is not a value this key takes");
    text = taken->get();
    return std::nullopt;
}

// Judges each item by the same rule as a single text and stops at the first refusal, leaving the
// items before it in the list. An empty array is accepted.
Failure take_texts(const KeyRule& rule, const toml::node& node, std::vector<std::string>& texts)
{
    const toml::array* list = node.as_array();
    if (list == nullptr)
        return refused(rule, "must be an array of strings, not " + toml_kind_name(node));
    for (const toml::node& item : *list) {
        std::string text;
        // Without a refusal of its own, the rule nests the item's reason: "must be an array of
        // strings, and an item must be a string, not an integer". With one, that sentence appears
        // once.
        if (Failure f = take_text(rule, item, text))
            return refused(rule, "must be an array of strings, and an item " + *f);
        texts.push_back(std::move(text));
    }
    return std::nullopt;
}

Failure take_integer(const KeyRule& rule, const toml::node& node, std::int64_t& number)
{
    const toml::value<std::int64_t>* taken = node.as_integer();
    if (taken == nullptr)
        return refused(rule, "must be an integer, not " + toml_kind_name(node));
    // Both bounds are allowed. With 1 to 65535, the value 70000 gives "is 70000, outside 1 to
    // 65535". A rule that sets no range takes only 0.
    if (taken->get() < rule.low || taken->get() > rule.high)
        return "is " + std::to_string(taken->get()) + ", outside " + std::to_string(rule.low) + " to " +
               std::to_string(rule.high);
    number = taken->get();
    return std::nullopt;
}

}  // namespace

// Emplacing first selects the alternative that the row's set will later read, and discards the old
// value. After a refusal the value is therefore empty, zero or a partial list, and must not be
// stored.
Failure take_key_value(KeyKind kind, const KeyRule& rule, const toml::node& node, KeyValue& value)
{
    switch (kind) {
    case KeyKind::text:
        return take_text(rule, node, value.emplace<std::string>());
    case KeyKind::integer:
        return take_integer(rule, node, value.emplace<std::int64_t>());
    case KeyKind::texts:
        return take_texts(rule, node, value.emplace<std::vector<std::string>>());
    }
    return "has a kind no row declares";
}

// The article is part of the name, so that it fits straight into "must be a string, not ...".
std::string toml_kind_name(const toml::node& node)
{
    switch (node.type()) {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a float";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::date:
        return "a date";
    case toml::node_type::time:
        return "a time";
    case toml::node_type::date_time:
        return "a date-time";
    default:
        return "nothing";
    }
}

std::string key_value_toml(const KeyValue& value)
{
    if (const std::string* text = std::get_if<std::string>(&value))
        return toml_quote(*text);
    if (const std::int64_t* number = std::get_if<std::int64_t>(&value))
        return std::to_string(*number);
    std::string text = "[";
    // A size above 1 means an item already follows the bracket, since even an empty text adds two
    // quotes. No items give "[]".
    for (const std::string& item : std::get<std::vector<std::string>>(value))
        text += (text.size() > 1 ? ", " : "") + toml_quote(item);
    return text + "]";
}

std::string toml_quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and be escaped;
        // unsigned, UTF-8 text passes through unchanged.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace fenceloom
