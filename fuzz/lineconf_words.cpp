// SPDX-License-Identifier: GPL-2.0-or-later
// The command-word interpreter over a port held in memory: whatever the words,
// it must not crash, and the fields it does not interpret must come back as
// the driver gave them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../lineconf/tests/memory_port.h"
#include "lineconf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reports the words ask for are not the subject here (run with
    // -close_fd_mask=2 to silence the multiport help on standard error too).
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 512)
        return 0;
    lineconf::RunSettings settings;
    settings.opt_zero = data[0] & 1;
    settings.report_level = (data[0] >> 1) % 4 - 1;
    settings.opt_verbose = (data[0] >> 3) & 1;

    // Words are separated by newlines, as a shell would hand them over.
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 1; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\n') {
            words.push_back(current);
            current.clear();
        } else if (c != '\0') {
            current += c;
        }
    }
    words.push_back(current);
    std::vector<char*> pointers;
    for (auto& w : words)
        pointers.push_back(w.data());

    lineconf_tests::MemoryPort port;
    std::memset(&port.serial, 0x5A, sizeof port.serial);
    port.has_esp = (data[0] >> 4) & 1;
    const serial_struct original = port.serial;

    lineconf::Verdict verdict = lineconf::interpret_words(
        settings, port, std::span<char* const>(pointers.data(), pointers.size()));

    const serial_struct& now = port.serial;
    if (now.line != original.line || now.xmit_fifo_size != original.xmit_fifo_size ||
        now.io_type != original.io_type || now.reserved_char[0] != original.reserved_char[0] ||
        now.hub6 != original.hub6 || now.closing_wait2 != original.closing_wait2 ||
        std::memcmp(reinterpret_cast<const char*>(&now) + 44,
                    reinterpret_cast<const char*>(&original) + 44, sizeof now - 44) != 0)
        __builtin_trap();
    // A verdict names a word of the line, never something freed or made up.
    if (verdict.text != nullptr && verdict.fault != lineconf::Fault::SYSTEM) {
        bool from_words = false;
        for (const auto& w : words)
            from_words |= verdict.text >= w.data() && verdict.text <= w.data() + w.size();
        if (!from_words)
            __builtin_trap();
    }
    return 0;
}
