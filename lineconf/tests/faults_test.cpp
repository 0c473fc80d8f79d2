// SPDX-License-Identifier: GPL-2.0-or-later
// Every serial driver call of a road made to fail in turn, with two errors:
// each failure gives its message and status, no call follows it, and the
// port's records change only through the calls that went through before it.
#include <algorithm>
#include <cstring>

#include "emulated_port.h"
#include "files.h"
#include "process.h"

namespace {

using namespace lineconf_tests;

// Makes each driver call of several command lines fail in turn and checks what lineconf does then.
// A Road is a command line with the ioctls it issues, in order; each Step names one of them and
// the result expected when it fails. fault_cases pairs every step with two errors, and the test
// has the emulation fail that call, runs lineconf, then compares the output, the call log and the
// state file. The steps double as the expected log, so a change in lineconf's driver calls must be
// repeated in the table.
const std::string PORT = "/dev/ttyS7";

// Both streams are compared in full, so an empty string means that nothing may be printed there.
// The functions below fill the members by position.
struct Outcome {
    std::string out, err;
    int status;
};

struct Step {
    const char* ioctl;
    unsigned nth;  // which call of that ioctl in the run
    bool writes;   // a call that changes what the driver keeps
    // What the run gives when this call fails with the error's text.
    Outcome (*expect)(const std::string& error);
    // The one call that follows the failure: a report goes on past it, and a
    // refused change puts back the RS-485 record it had set.
    const char* then = nullptr;
    bool undone = false;  // what the calls before it wrote is put back
};

// The common shape of a failure that ends the run: nothing on standard output, the message with
// the error's text on standard error, status 1.
Outcome system_error(const std::string& text, const std::string& error) {
    return {"", text + ": " + error + "\n", 1};
}

Outcome get_serial_fails(const std::string& e) {
    return system_error("Cannot get serial info", e);
}
Outcome set_serial_fails(const std::string& e) {
    return system_error("Cannot set serial info", e);
}
Outcome autoconfig_fails(const std::string& e) {
    return system_error("Cannot autoconfigure port", e);
}
Outcome get_multi_fails(const std::string& e) {
    return system_error("Cannot get multiport config", e);
}
Outcome set_multi_fails(const std::string& e) {
    return system_error("Cannot set multiport config", e);
}

// The interrupt here is 0 although the port uses 4, because the multiport settings are a record of
// their own and standard_port gives no values for it.
const std::string MULTIPORT_REPORT =
    "Multiport config for irq 0:\n\tPort monitor = 0x0\n"
    "\tPort1 = 0x0, mask=0x0, match=0x0\n\tPort2 = 0x0, mask=0x0, match=0x0\n"
    "\tPort3 = 0x0, mask=0x0, match=0x0\n\tPort4 = 0x0, mask=0x0, match=0x0\n";
// The report is already out when the second TIOCSSERIAL fails, so its text stays on standard
// output beside the error.
Outcome set_after_report_fails(const std::string& e) {
    return {MULTIPORT_REPORT, "Cannot set serial info: " + e + "\n", 1};
}

// The ESP messages go to standard output and leave out the system's error text, hence the unnamed
// parameter; EIO and EPERM must give the same result.
Outcome get_esp_fails(const std::string&) {
    return {
        "\nError: rx_trigger, tx_trigger, flow_off, flow_on, rx_timeout, and dma_channel\n"
        "are only valid for Hayes ESP ports.\n\n",
        "", 1};
}
Outcome set_esp_fails(const std::string&) {
    return {"Cannot set Hayes ESP info\n", "", 1};
}

Outcome scan_fails(const std::string& e) {
    return system_error("Cannot scan for wild interrupts", e);
}
Outcome mask_fails(const std::string& e) {
    return system_error("Cannot get wild interrupt mask", e);
}

// A report never ends the run with a failure.
Outcome report_get_fails(const std::string& e) {
    return {"", "Cannot get serial info: " + e + "\n", 0};
}
const std::string ALL_LEVEL_REPORT =
    PORT +
    ", Line 0, UART: 16550A, Port: 0x03f8, IRQ: 4\n\tBaud_base: 115200, close_delay: 50, "
    "divisor: 0\n\tclosing_wait: 3000\n\tFlags: spd_normal\n\n";
Outcome report_goes_on(const std::string&) {
    return {ALL_LEVEL_REPORT, "", 0};
}
// The RS-485 question unanswered: the port is reported as one without RS-485.
Outcome report_with_esp(const std::string&) {
    return {ALL_LEVEL_REPORT +
                "\tHayes ESP enhanced mode configuration:\n"
                "\t\tRX trigger level: 0, TX trigger level: 0\n"
                "\t\tFlow off level: 0, Flow on level: 0\n"
                "\t\tRX timeout: 0, DMA channel: 0\n\n",
            "", 0};
}

struct Road {
    const char* name;
    std::vector<std::string> args;  // PORT stands where the device goes
    bool esp;
    std::vector<Step> steps;
    Fields params = {};  // of the emulated port, besides esp
    Fields state = {};   // besides the standard port's
};

// An RS-485 record with every field written out, as the model writes it back.
const Fields RS485_ON = {{"rs485.flags", "3"},
                         {"rs485.delay_rts_before_send", "0"},
                         {"rs485.delay_rts_after_send", "0"},
                         {"rs485.addr_recv", "0"},
                         {"rs485.addr_dest", "0"},
                         {"rs485.padding", std::string(36, '0')}};

const Road roads[] = {
    {"autoconfigure",
     {PORT, "auto_irq", "autoconfig", "spd_hi"},
     false,
     {{"TIOCGSERIAL", 1, false, get_serial_fails},
      {"TIOCSSERIAL", 1, true, set_serial_fails},
      {"TIOCSERCONFIG", 1, true, autoconfig_fails},
      {"TIOCGSERIAL", 2, false, get_serial_fails},
      {"TIOCSSERIAL", 2, true, set_serial_fails},
      {"TIOCGSERIAL", 3, false, get_serial_fails}}},
    {"set_multiport",
     {PORT, "spd_vhi", "set_multiport", "port1", "0x2e8", "mask1", "0xff"},
     false,
     {{"TIOCGSERIAL", 1, false, get_serial_fails},
      {"TIOCSSERIAL", 1, true, set_serial_fails},
      {"TIOCSERGETMULTI", 1, false, get_multi_fails},
      {"TIOCSERSETMULTI", 1, true, set_multi_fails},
      {"TIOCSSERIAL", 2, true, set_serial_fails},
      {"TIOCGSERIAL", 2, false, get_serial_fails}}},
    {"get_multiport",
     {PORT, "get_multiport"},
     false,
     {{"TIOCGSERIAL", 1, false, get_serial_fails},
      {"TIOCSSERIAL", 1, true, set_serial_fails},
      {"TIOCSERGETMULTI", 1, false, get_multi_fails},
      {"TIOCSSERIAL", 2, true, set_after_report_fails}}},
    {"esp_value",
     {PORT, "rx_trigger", "5"},
     true,
     {{"TIOCGSERIAL", 1, false, get_serial_fails},
      {"TIOCGHAYESESP", 1, false, get_esp_fails},
      {"TIOCSHAYESESP", 1, true, set_esp_fails},
      {"TIOCSSERIAL", 1, true, set_serial_fails}}},
    {"wild_interrupts",
     {"-W", PORT},
     false,
     {{"TIOCSERSWILD", 1, true, scan_fails}, {"TIOCSERGWILD", 1, false, mask_fails}}},
    {"report",
     {"-a", PORT},
     true,
     {{"TIOCGSERIAL", 1, false, report_get_fails},
      {"TIOCSRS485", 1, false, report_with_esp, "TIOCGHAYESESP"},
      {"TIOCGHAYESESP", 1, false, report_goes_on}}},
    {"rs485",
     {PORT, "rs485", "delay_rts_after_send", "5", "sak"},
     false,
     {{"TIOCGSERIAL", 1, false, get_serial_fails},
      {"TIOCSRS485", 1, false, get_serial_fails},
      {"TIOCGRS485", 1, false, get_serial_fails},
      {"TIOCSRS485", 2, true, set_serial_fails},
      {"TIOCGRS485", 2, false, get_serial_fails, "TIOCSRS485", true},
      {"TIOCSSERIAL", 1, true, set_serial_fails, "TIOCSRS485", true},
      {"TIOCGSERIAL", 2, false, get_serial_fails}},
     {{"rs485", "em485"}},
     RS485_ON},
};

struct FaultCase {
    const Road* road;
    std::size_t step;
    const char* error;  // errno name for the model
};

// The six roads have 6, 6, 4, 4, 2 and 2 steps, 24 in all, which gives 48 cases with the two
// errors. The cases keep pointers into roads, which lasts as long as the program.
std::vector<FaultCase> fault_cases() {
    std::vector<FaultCase> out;
    for (const Road& road : roads)
        for (std::size_t i = 0; i < road.steps.size(); ++i)
            for (const char* e : {"EIO", "EPERM"})
                out.push_back({&road, i, e});
    return out;
}

// GoogleTest finds the function by argument-dependent lookup, so it must stay in FaultCase's
// namespace; otherwise a failing case would be shown as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    const Step& s = c.road->steps[c.step];
    *os << c.road->name << ", " << s.ioctl << " #" << s.nth << " fails with " << c.error;
}

// The ioctl names the log shows, in order.
std::vector<std::string> calls_made(const EmulatedPort& port) {
    std::vector<std::string> out;
    for (const auto& line : port.ioctls())
        out.push_back(line.substr(0, line.find(' ')));
    return out;
}

class DriverFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DriverFault, GivesItsMessageAndCallsNothingAfterIt) {
    const FaultCase& c = GetParam();
    const Road& road = *c.road;
    const Step& step = road.steps[c.step];
    std::map<std::string, std::string> params{
        {"fail", std::string(step.ioctl) + ":" + c.error + ":" + std::to_string(step.nth)}};
    if (road.esp)
        params["esp"] = "yes";
    params.insert(road.params.begin(), road.params.end());
    Fields start = standard_port();
    start.insert(road.state.begin(), road.state.end());
    EmulatedPort port(start, params, PORT);
    const std::string before = st::read_file(port.state_path());
    st::ProcessResult r = port.run(road.args);

    Outcome want = step.expect(std::strerror(std::string(c.error) == "EIO" ? EIO : EPERM));
    expect_result(r, want.status, want.out, want.err);

    std::vector<std::string> calls;
    for (std::size_t i = 0; i <= c.step; ++i)
        calls.push_back(road.steps[i].ioctl);
    if (step.then != nullptr)
        calls.push_back(step.then);
    EXPECT_EQ(calls_made(port), calls) << port.emulation().log();

    bool written = !step.undone && std::any_of(road.steps.begin(), road.steps.begin() + c.step,
                                               [](const Step& s) { return s.writes; });
    if (written)
        EXPECT_NE(st::read_file(port.state_path()), before);
    else
        EXPECT_EQ(st::read_file(port.state_path()), before);
}

INSTANTIATE_TEST_SUITE_P(EveryCall, DriverFault, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) {
                             const FaultCase& c = info.param;
                             const Step& s = c.road->steps[c.step];
                             // The count keeps names unique where an ioctl recurs, as in
                             // autoconfigure_TIOCGSERIAL_2_EIO. GoogleTest accepts only letters,
                             // digits and underscores here, so road names must keep to those.
                             return std::string(c.road->name) + "_" + s.ioctl + "_" +
                                    std::to_string(s.nth) + "_" + c.error;
                         });

}  // namespace
