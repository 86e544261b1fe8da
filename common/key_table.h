// SPDX-License-Identifier: GPL-3.0-or-later
// A settings table as rows of keys. A row names a key, says what its value
// must be and where the value lives in the table's record; one take (in
// settings_document.h, beside the parsed file) and one printer serve every
// table, so the supervisor's four tables and the web server's [web] judge
// and write their values alike.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace fenceloom {

// A key's value apart from the record, as the take yields it and the
// printer writes it.
using KeyValue = std::variant<std::string, std::int64_t, std::vector<std::string>>;

enum class KeyKind { text, integer, texts };

// What a taken value must also be. An integer must lie in low to high; a
// text, and every text of a list, must pass `valid` when there is one.
// `refusal`, when given, is the one sentence for every value refused but
// an integer out of its range, wrong kind included, in place of the
// generic ones.
struct KeyRule {
    std::int64_t low = 0;
    std::int64_t high = 0;
    bool (*valid)(const std::string&) = nullptr;
    std::string_view refusal = {};
};

// Where a value lives in a record of type Record. The kind follows from
// the member's type; `at` below makes one from a path of members.
template <class Record> struct KeyPlace {
    KeyKind kind = KeyKind::text;
    // What an integer member can hold; ranges_fit holds each row's rule to it.
    std::int64_t lowest = 0;
    std::int64_t highest = 0;
    KeyValue (*get)(const Record&) = nullptr;
    void (*set)(Record&, KeyValue&&) = nullptr;
};

template <class Record> struct KeyRow {
    std::string_view table = {};
    std::string_view name = {};
    KeyPlace<Record> place = {};
    KeyRule rule = {};
    // What the key is for, in one line, as the manual page gives it.
    std::string_view meaning = {};
};

namespace key_place {

template <class Member> struct member_of;
template <class Owner, class Type> struct member_of<Type Owner::*> {
    using owner = Owner;
};

template <auto first, auto... rest> struct first_member {
    using owner = typename member_of<decltype(first)>::owner;
};

template <auto... path> using owner_of = typename first_member<path...>::owner;

// The member at the end of the path: record.*first.*second...
template <auto... path> auto& reach(auto& record)
{
    return (record.*....*path);
}

template <auto... path>
using type_of = std::remove_cvref_t<decltype(reach<path...>(std::declval<owner_of<path...>&>()))>;

template <class Type> constexpr KeyKind kind_of()
{
    if constexpr (std::is_same_v<Type, std::string>)
        return KeyKind::text;
    else if constexpr (std::is_same_v<Type, std::vector<std::string>>)
        return KeyKind::texts;
    else {
        static_assert(std::is_integral_v<Type>, "a key holds text, a list of texts or an integer");
        return KeyKind::integer;
    }
}

template <class Type> constexpr std::int64_t lowest()
{
    if constexpr (kind_of<Type>() == KeyKind::integer)
        return std::in_range<std::int64_t>(std::numeric_limits<Type>::lowest())
                   ? static_cast<std::int64_t>(std::numeric_limits<Type>::lowest())
                   : std::numeric_limits<std::int64_t>::lowest();
    return 0;
}

template <class Type> constexpr std::int64_t highest()
{
    if constexpr (kind_of<Type>() == KeyKind::integer)
        return std::in_range<std::int64_t>(std::numeric_limits<Type>::max())
                   ? static_cast<std::int64_t>(std::numeric_limits<Type>::max())
                   : std::numeric_limits<std::int64_t>::max();
    return 0;
}

template <auto... path> KeyValue get(const owner_of<path...>& record)
{
    const auto& value = reach<path...>(record);
    if constexpr (kind_of<type_of<path...>>() == KeyKind::integer)
        return static_cast<std::int64_t>(value);
    else
        return value;
}

template <auto... path> void set(owner_of<path...>& record, KeyValue&& value)
{
    using Type = type_of<path...>;
    if constexpr (kind_of<Type>() == KeyKind::integer)
        reach<path...>(record) = static_cast<Type>(std::get<std::int64_t>(value));
    else
        reach<path...>(record) = std::get<Type>(std::move(value));
}

}  // namespace key_place

// The place reached from a record through `path`, one member after the
// other: at<&Settings::files, &Files::nft>.
template <auto... path>
inline constexpr KeyPlace<key_place::owner_of<path...>> at{
    key_place::kind_of<key_place::type_of<path...>>(),
    key_place::lowest<key_place::type_of<path...>>(),
    key_place::highest<key_place::type_of<path...>>(),
    key_place::get<path...>,
    key_place::set<path...>,
};

// Whether every integer row's range is a range and fits its member, so that
// no value the rule takes wraps on its way into the record. The tables
// assert it where they are written.
template <class Record> constexpr bool ranges_fit(std::span<const KeyRow<Record>> rows)
{
    for (const KeyRow<Record>& row : rows)
        if (row.place.kind == KeyKind::integer &&
            (row.rule.low > row.rule.high || row.rule.low < row.place.lowest ||
             row.rule.high > row.place.highest))
            return false;
    return true;
}

// "table.name", the name in every reason and printed line.
template <class Record> std::string key_name(const KeyRow<Record>& row)
{
    return std::string(row.table) + "." + std::string(row.name);
}

// A value as TOML: an integer, a basic string or an array of them.
std::string key_value_toml(const KeyValue& value);

// The row's value in `record` as TOML; only that one value is read.
template <class Record> std::string key_toml(const KeyRow<Record>& row, const Record& record)
{
    return key_value_toml(row.place.get(record));
}

// Every row as a line `table.name = value`, in row order.
template <class Record> std::string keys_toml(std::span<const KeyRow<Record>> rows, const Record& record)
{
    std::string text;
    for (const KeyRow<Record>& row : rows)
        text += key_name(row) + " = " + key_toml(row, record) + "\n";
    return text;
}

// A TOML basic string that holds `text` exactly (control characters
// escaped), for writing a settings value back out or showing it.
std::string toml_quote(std::string_view text);

}  // namespace fenceloom
