// Which files a candidate ruleset may include. nft runs as root, so an
// include would otherwise let a signed-in user have any file on the host
// read and quoted back (a private key, the accounts file), or hang nft on
// a device that never ends. Only regular files inside the allowed
// directories pass, after symbolic links and ".." are resolved; a glob
// passes when its directory is inside them and every file it matches now
// does.
//
// Checked as the web user, who may not see every path: every refusal of a
// path outside the directories reads the same, whether or not something is
// there, so that the check tells nothing about the rest of the host.
#pragma once

#include "failure.h"

#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

// The sentence refusing the first include of `text` that does not pass,
// or nothing when all pass.
Failure check_includes(std::string_view text, const std::vector<std::string>& include_dirs);

}  // namespace fenceloom
