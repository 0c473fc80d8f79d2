// SPDX-License-Identifier: GPL-2.0-or-later
// Integers in command blocks and replies, byte by byte in the order the
// device lays them out, and bytes shown in hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

inline std::uint16_t get_be16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline void put_be16(std::vector<unsigned char>& v, std::size_t at, unsigned value) {
    v[at] = static_cast<unsigned char>(value >> 8);
    v[at + 1] = static_cast<unsigned char>(value);
}
inline void put_be32(std::vector<unsigned char>& v, std::size_t at, unsigned value) {
    put_be16(v, at, value >> 16);
    put_be16(v, at + 2, value & 0xffff);
}

// "5a 00 30": each byte in two lower-case digits, a blank between bytes.
inline std::string hex_bytes(const void* data, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            out += ' ';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The low byte of v in two digits ("0a").
inline std::string hex_byte(unsigned v) {
    auto byte = static_cast<unsigned char>(v);
    return hex_bytes(&byte, 1);
}

// v in as many lower-case digits as it needs ("541f").
inline std::string hex_number(unsigned long v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return out;
}

}  // namespace emu
