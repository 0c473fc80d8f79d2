// SPDX-License-Identifier: GPL-2.0-or-later
// What each step of a volinit run costs before its first write: the steps of
// volinit's main() in its order, timed one by one, on the target and options
// given, up to the reservation of the space. Nothing is written; an image
// file the run extended is put back to its size. One run per process (the
// image's lock is the process's); bench/volinit.sh runs it many times.
//
// usage: volinit_step_costs [volinit options] TARGET BLOCKS
#include <time.h>

#include <cstdio>
#include <vector>

#include "volinit.h"

using namespace volinit;

namespace {

double seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Timer {
    double last = seconds();
    std::vector<std::pair<const char*, double>> steps;
    void step(const char* name) {
        const double now = seconds();
        steps.emplace_back(name, now - last);
        last = now;
    }
};

}  // namespace

int main(int argc, char** argv) {
    Timer timer;
    begin_the_run();
    Settings settings;
    timer.step("streams, signals, locale");
    if (parse_command_line(settings, argc, argv) != CommandLine::BUILD || settings.block_count == 0)
        return 2;
    const BlockCount count = settle_block_count(settings, 0);
    if (count.verdict != BlockCount::BUILD)
        return 2;
    settings.block_count = count.blocks;
    static Volinit v{settings};
    const Settings& s = v.settings;
    fill_root_block(s, v.tables);
    timer.step("command line");
    open_device(s, v.target);
    timer.step("open and lock");
    refuse_if_mounted(s, v.target);
    timer.step("mount table");
    claim_device(s, v.target);
    refuse_if_in_use(s, v.target);
    timer.step("in use (loops, swap)");
    // The summary goes where the bench does not look.
    std::FILE* summary = std::freopen("/dev/null", "w", stdout);
    plan_layout(s, v.tables);
    check_source_date_epoch(s);
    timer.step("layout and tables");
    find_signatures(s, v.target, false, v.signatures);
    timer.step("earlier signatures");
    refuse_unless_the_zones_fit(v);
    extend_image(s, v.target);
    timer.step("extend");
    reserve_space(s, v.target, ranges_written(v));
    timer.step("reserve space");
    put_back_size();
    if (summary == nullptr)
        return 1;
    for (const auto& [name, cost] : timer.steps)
        std::fprintf(stderr, "%s\t%.6f\n", name, cost);
    return 0;
}
