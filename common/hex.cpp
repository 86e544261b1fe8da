#include "hex.h"

void append_hex(std::string& out, std::string_view bytes)
{
    const std::size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    write_hex(bytes, out.data() + at);
}

void write_hex(std::string_view bytes, char* out)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        *out++ = digits[b >> 4];
        *out++ = digits[b & 0x0F];
    }
}

std::string to_hex(std::string_view bytes)
{
    std::string out;
    append_hex(out, bytes);
    return out;
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
