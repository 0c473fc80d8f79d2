// SPDX-License-Identifier: GPL-2.0-or-later
// The files a model keeps between runs. A state file is replaced whole
// (written beside it, then renamed over it), so a reader, or the next run
// after a crash, finds the old text or the new, never a part.
#pragma once

#include <optional>
#include <string>

namespace emu {

// The whole file; nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);
// False, with the file left as it was, when any step fails.
bool replace_file(const std::string& path, const std::string& text);

}  // namespace emu
