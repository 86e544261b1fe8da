// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file read and parsed once, for a program that reads a table
// of its own from it beside the supervisor's four: both readings then see
// the same bytes, and take their keys with the same take. The supervisor
// and the checker need only settings.h.
#pragma once

#include "failure.h"
#include "key_table.h"
#include "settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <toml++/toml.h>

namespace fenceloom {

struct SettingsDocument {
    // The supervisor's judgement of its four tables.
    SettingsCheck check;
    // The parsed file; none when it could not be read or is not UTF-8 or
    // not TOML, which leaves every table at its defaults.
    std::optional<toml::table> root;
};

SettingsDocument read_settings_document(const char* path);
SettingsDocument parse_settings_document(std::string_view text);

// Takes `node` as a value of `kind` under `rule`, or says why not.
Failure take_key_value(KeyKind kind, const KeyRule& rule, const toml::node& node, KeyValue& value);

// Takes `node` as the row's value into `record`, which is left as it was
// when the value is refused.
template <class Record> Failure take_key(const KeyRow<Record>& row, const toml::node& node, Record& record)
{
    KeyValue value;
    if (Failure f = take_key_value(row.place.kind, row.rule, node, value))
        return f;
    row.place.set(record, std::move(value));
    return std::nullopt;
}

// "a float", "a table": the kind of a value, as a refusal names it.
std::string toml_kind_name(const toml::node& node);

}  // namespace fenceloom
