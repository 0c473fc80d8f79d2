// SPDX-License-Identifier: GPL-2.0-or-later
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace emu {

namespace {

// Turns configuration text into lists, numbers and errno values, and errno values back into names.
// The splitters drop empty pieces; the number parsers accept a text only when conversion reaches
// its end, and answer failure with an empty optional. This table serves both directions:
// parse_errno tries its names before falling back to parse_signed, and errno_name scans it for the
// value.
const std::pair<const char*, int> errno_names[] = {
    {"EIO", EIO},     {"ENOSPC", ENOSPC}, {"ENOTTY", ENOTTY},       {"EINVAL", EINVAL},
    {"EPERM", EPERM}, {"EACCES", EACCES}, {"EBUSY", EBUSY},         {"ENODEV", ENODEV},
    {"ENXIO", ENXIO}, {"EFAULT", EFAULT}, {"EAGAIN", EAGAIN},       {"ENOENT", ENOENT},
    {"EROFS", EROFS}, {"ENOMEM", ENOMEM}, {"ENOMEDIUM", ENOMEDIUM}, {"EBADF", EBADF},
};

}  // namespace

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string::npos)
            end = text.size();
        // Two separators in a row give end == pos and the empty piece is dropped: "a,,b" has ends
        // 1, 2 and 4 and keeps a and b.
        if (end > pos)
            pieces.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        // Trailing blanks leave start at the end of the line, so no empty word is added.
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::optional<long long> parse_signed(const std::string& text, int base) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success; a leftover value would look
    // like a failure.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return std::nullopt;
    return v;
}

std::optional<unsigned long long> parse_unsigned(const std::string& text, int base) {
    if (text.find('-') != std::string::npos)
        return std::nullopt;  // strtoull would take "-1" as the largest number
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return std::nullopt;
    return v;
}

std::optional<int> parse_errno(const std::string& text) {
    for (const auto& [name, value] : errno_names)
        if (text == name)
            return value;
    auto number = parse_signed(text, 0);
    // The range test also ensures that the cast to int below loses nothing.
    if (!number || *number < 0 || *number > 4095)
        return std::nullopt;
    return static_cast<int>(*number);
}

std::string errno_name(int value) {
    for (const auto& [name, v] : errno_names)
        if (v == value)
            return name;
    return std::to_string(value);
}

}  // namespace emu
