// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file read and parsed once, for a program that reads a table
// of its own from it beside the supervisor's four: both readings then see
// the same bytes. The supervisor and the checker need only settings.h.
#pragma once

#include "settings.h"

#include <optional>
#include <string_view>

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

}  // namespace fenceloom
