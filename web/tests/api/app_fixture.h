// SPDX-License-Identifier: GPL-3.0-or-later
// What the in-process tests of the API share: an app with one account and
// two of its sessions, asked through the dispatcher.
#pragma once

#include "accounts.h"
#include "harness.h"
#include "password.h"
#include "routes.h"
#include "sessions.h"
#include "web_app.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenceloom {

// A route's path with its slots filled in.
inline std::string concrete(std::string_view pattern)
{
    std::string path(pattern);
    for (const auto& [slot, value] : {std::pair{"{id}", "1"}, std::pair{"{file}", "index.html"}})
        if (const std::size_t at = path.find(slot); at != std::string::npos)
            path.replace(at, std::string_view(slot).size(), value);
    return path;
}

// An app with one account and two of its sessions, nothing installed.
struct Fixture {
    TempDir dir;
    WebApp app;
    std::string hash = hash_password("right horse battery");
    std::string token_a, token_b;
    Session a, b;

    Fixture()
    {
        app.settings.paths.savepath = dir.path;
        app.settings.paths.htmlpath = dir.path;
        app.settings.files.conf = dir.file("live.nft");
        app.applier.live_path = app.settings.files.conf;
        write_file(dir.file("live.nft"), "flush ruleset\n");
        write_file(dir.file("index.html"), "<!doctype html>\n");
        EXPECT_FALSE(write_accounts(accounts_path(app.settings), {Account{"admin", hash}}, getgid()));
        new_sessions();
    }

    // Fresh ones, since a route may end the session it was called with.
    void new_sessions()
    {
        EXPECT_FALSE(start_session(app.sessions, "admin", hash, token_a, a));
        EXPECT_FALSE(start_session(app.sessions, "admin", hash, token_b, b));
    }

    HttpAnswer call(const Route& route, std::vector<std::pair<std::string, std::string>> headers,
                    const std::string& address = "127.0.0.9")
    {
        HttpRequest request;
        request.method = std::string(route.method);
        request.path = concrete(route.path);
        request.headers = std::move(headers);
        request.client_address = address;
        return dispatch(app, request);
    }
};

// The first header named `name`; "" when there is none.
inline std::string header_value(const HttpAnswer& answer, std::string_view name)
{
    for (const auto& [key, value] : answer.headers)
        if (key == name)
            return value;
    return "";
}

}  // namespace fenceloom
