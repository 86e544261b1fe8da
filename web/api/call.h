// SPDX-License-Identifier: GPL-3.0-or-later
// What a handler of the route table is given: the request, the accounts as
// read for it, who is asking (checked before the handler runs) and the
// number the path names.
#pragma once

#include "accounts.h"
#include "http_message.h"
#include "identify.h"

#include <vector>

namespace fenceloom {

struct Call {
    const HttpRequest& request;
    const std::vector<Account>& accounts;
    const Caller& caller;  // empty on routes open to anyone
    long long id = 0;      // the {id} of the route's path, 0 when it has none
};

}  // namespace fenceloom
