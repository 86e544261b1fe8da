// SPDX-License-Identifier: GPL-3.0-or-later
// The run's key material: drawn once at start-up, kept on a page of its own
// that no core dump carries and, where allowed, no swap area either, and
// wiped at the end of the run.
#pragma once

#include "protocol.h"

namespace fenceloom {

// Arrays only, so that every byte of the key material lives inside the
// record and none of it in blocks of the heap.
struct ChannelKeys {
    KeyBytes key{};
    KeyBytes iv{};  // the cipher uses the first 16 bytes
    KeyLine key_line{};
    KeyLine iv_line{};
};

// Initialises OpenSSL and draws key then iv from its private generator into
// a record on a page of its own. The page is left out of core dumps and,
// where the memory-lock limit allows, locked out of swap; a refused lock is
// passed over in silence (see key_page.cpp). It stays mapped for the rest of
// the process: the supervisor calls this once. A failure is a fatal stop.
ChannelKeys& draw_channel_keys();

// Overwrites every copy of the key material the record holds.
void wipe_channel_keys(ChannelKeys& keys);

}  // namespace fenceloom
