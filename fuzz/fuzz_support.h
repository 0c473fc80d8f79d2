// SPDX-License-Identifier: GPL-2.0-or-later
// What the fuzz targets share: a check that stops the run as a finding, the
// splitting of an input into words, and quiet steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

// The input's words, separated by NUL bytes; what follows the last NUL is the
// last word, even when empty. At most max_words.
inline std::vector<std::string> split_words(const std::uint8_t* data, std::size_t size,
                                            std::size_t max_words) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < size && words.size() < max_words; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (words.size() < max_words)
        words.push_back(word);
    return words;
}

// For targets whose steps print reports and complaints: libFuzzer closes the
// target's standard output and error (its close_fd_mask=3), so they do not
// flood the log, and keeps a stream of its own for its messages and the
// sanitizers' reports. Call from LLVMFuzzerInitialize, which may add flags.
inline void quiet_target(int* argc, char*** argv) {
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    static char flag[] = "-close_fd_mask=3";
    args.push_back(flag);
    args.push_back(nullptr);
    *argv = args.data();
    *argc = static_cast<int>(args.size()) - 1;
}
