// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's ruleset beside the file: what the last listing shows, which
// of its tables the live file does not define, and which of them a
// candidate would remove.
#pragma once

#include "call.h"
#include "kernel_listing.h"
#include "ruleset_tables.h"
#include "web_app.h"

#include <optional>
#include <vector>

namespace fenceloom {

// How many of the kernel's tables the live file does not define; nothing
// without a usable listing.
std::optional<long long> foreign_table_count(WebApp& app);

HttpAnswer get_kernel(WebApp& app, const Call& call);
HttpAnswer post_kernel_removals(WebApp& app, const Call& call);

}  // namespace fenceloom
