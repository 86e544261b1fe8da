// SPDX-License-Identifier: GPL-3.0-or-later
// Test support for key hygiene: a copy of every block the program frees,
// through the global operator delete or OpenSSL's allocator, so that a test
// can search the memory a program gave back for secrets it should have
// wiped. Linking freed_memory.cpp replaces the global allocation and
// deallocation functions, so it goes into test binaries of its own.
#pragma once

#include <cstddef>
#include <string_view>

// Routes OpenSSL's allocator through the recorder. Must run before OpenSSL
// allocates anything, so first thing in main; false if OpenSSL refused.
bool record_openssl_frees();

// Forgets what was recorded and records from now on.
void start_recording_frees();
void stop_recording_frees();
// Records again, adding to what was recorded before the stop.
void resume_recording_frees();

std::size_t freed_bytes();
bool freed_memory_holds(std::string_view needle);
