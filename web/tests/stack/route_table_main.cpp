// SPDX-License-Identifier: GPL-3.0-or-later
// Prints the web server's route table, one "METHOD PATH" line per row, for
// the check that docs/openapi.yaml describes the same routes.
#include "routes.h"

#include <iostream>

int main()
{
    for (const fenceloom::Route& route : fenceloom::route_table())
        std::cout << route.method << ' ' << route.path << '\n';
    return std::cout.good() ? 0 : 1;
}
