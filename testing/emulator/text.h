// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the configuration's and the state files' text: lists, numbers and
// errno names. Each parser gives nothing for junk; its caller names the
// device and the setting in the error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace emu {

// The non-empty pieces of text between separators ("a,,b," -> a, b).
std::vector<std::string> split(const std::string& text, char separator);
// The words of a line, between blanks and tabs.
std::vector<std::string> split_words(const std::string& line);

// The whole text as a number in the given base (0: C notation, decimal, 0x
// hexadecimal or leading-0 octal); nothing when anything is left over or it
// does not fit. An unsigned number takes no sign.
std::optional<long long> parse_signed(const std::string& text, int base);
std::optional<unsigned long long> parse_unsigned(const std::string& text, int base);

// An errno value by its name ("EIO", "ENOTTY", ...) or as a number.
std::optional<int> parse_errno(const std::string& text);
// The name of an errno value, or its number when it has none here.
std::string errno_name(int value);

}  // namespace emu
