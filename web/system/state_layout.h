// SPDX-License-Identifier: GPL-3.0-or-later
// What the web side keeps under paths.savepath, named in one place:
//
//     savepath/           root's, 0755
//         accounts        root's, group the web user, 0640: written by fenceloom-user
//         tokens          likewise
//         state/          the web user's own, 0700: the history and the pending apply
//             history.db  with its -wal and -shm files beside it
//             pending     what a rollback of the pending apply needs
#pragma once

#include <string>
#include <string_view>

namespace fenceloom {

inline constexpr std::string_view accounts_file_name = "accounts";
inline constexpr std::string_view tokens_file_name = "tokens";
inline constexpr std::string_view state_directory_name = "state";
inline constexpr std::string_view history_database_name = "history.db";
inline constexpr std::string_view pending_file_name = "pending";

inline std::string accounts_file(const std::string& savepath)
{
    return savepath + "/" + std::string(accounts_file_name);
}

inline std::string tokens_file(const std::string& savepath)
{
    return savepath + "/" + std::string(tokens_file_name);
}

inline std::string state_directory(const std::string& savepath)
{
    return savepath + "/" + std::string(state_directory_name);
}

}  // namespace fenceloom
