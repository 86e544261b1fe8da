// SPDX-License-Identifier: GPL-3.0-or-later
// Which files a candidate ruleset may include. nft runs as root, so an
// include would otherwise let a signed-in user have any file on the host
// read and quoted back (a private key, the accounts file), or hang nft on
// a device that never ends. Each include is judged as nft will open it:
// the path as written, every symbolic link and ".." resolved by the file
// system, never by rewriting the text, so that a ".." after a link leads
// where the kernel takes it. Only regular files inside the allowed
// directories pass; a glob passes when its directory resolves inside them
// and every name it matches now does.
//
// A control character other than tab and line feed refuses the whole
// candidate: nft stops reading a file name at a NUL, and the text the
// policy judged would not be the text nft reads.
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

// The sentence refusing the first control character or the first include
// of `text` that does not pass, naming its line; nothing when all pass.
Failure check_includes(std::string_view text, const std::vector<std::string>& include_dirs);

}  // namespace fenceloom
