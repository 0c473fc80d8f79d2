// For targets whose steps print reports and complaints: libFuzzer closes the
// target's standard output and error (its close_fd_mask=3), so they do not
// flood the log, and keeps a stream of its own for its messages and the
// sanitizers' reports. Call from LLVMFuzzerInitialize, which may add flags.
#pragma once

#include <vector>

inline void quiet_target(int* argc, char*** argv) {
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    static char flag[] = "-close_fd_mask=3";
    args.push_back(flag);
    args.push_back(nullptr);
    *argv = args.data();
    *argc = static_cast<int>(args.size()) - 1;
}
