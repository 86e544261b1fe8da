// Hex text: two digits per byte, high four bits first. Written in lowercase,
// read in either case.
#pragma once

#include <string>
#include <string_view>

// Appends the lowercase digits of `bytes` to `out`.
void append_hex(std::string& out, std::string_view bytes);

// Writes the 2 * bytes.size() lowercase digits of `bytes` at `out`, for
// buffers that must stay where they are.
void write_hex(std::string_view bytes, char* out);

std::string to_hex(std::string_view bytes);

// The value of one hex digit, or -1 for any other byte.
int hex_digit_value(char c);
