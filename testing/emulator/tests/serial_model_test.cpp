// SPDX-License-Identifier: GPL-2.0-or-later
// The serial-port model, checked in raw bytes: each record must come out in the
// layout of this processor's kernel headers, each field where the kernel puts it.
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include "emulation.h"
#include "files.h"
#include "process.h"

namespace st = sysforge::testing;

namespace {

#if defined(__x86_64__)
// The x86-64 layout as the kernel's ABI has it, whatever the headers say.
static_assert(sizeof(serial_struct) == 72);
// The fields before this one pack without gaps: eight ints take 32 bytes, close_delay and the two
// single bytes bring it to 36, hub6 to 40, closing_wait to 42.
static_assert(offsetof(serial_struct, closing_wait2) == 42);
// closing_wait2 ends at byte 44, but an eight-byte pointer must start on a multiple of eight, so
// four bytes of padding come first. Raw comparisons of the record include those bytes.
static_assert(offsetof(serial_struct, iomem_base) == 48);
// 168 bytes are 40 for the interrupt, the four port groups and the monitor port, then 128 for the
// reserved words.
static_assert(sizeof(serial_multiport_struct) == 168);
#elif defined(__i386__)
// Pointers and longs are four bytes here, so the record is twelve bytes shorter than on x86-64 and
// a fixed buffer size would not suit both.
static_assert(sizeof(serial_struct) == 60);
// With four-byte alignment the pointer follows closing_wait2 directly, without the padding the
// 64-bit layout has.
static_assert(offsetof(serial_struct, iomem_base) == 44);
#endif

// Dumps memory in address order, two lower-case digits a byte, so the int 4 gives "04000000" on a
// little-endian machine. Expected strings built this way follow the byte order of the processor
// the test runs on. A size of zero gives an empty string.
std::string hex_of(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // The high half goes first, so the byte 0x3f becomes "3f".
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Covers the whole object, padding included, so it suits flat records. Given a std::string or
// another type that owns memory, it would dump the object's own bytes and not its contents.
template <typename Record>
std::string hex_of(const Record& record) {
    return hex_of(&record, sizeof record);
}

// The count is in copies of the text. With a two-digit string it is also a count of bytes:
// repeat("ee", 8) stands for eight bytes of 0xee.
std::string repeat(const std::string& hex, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += hex;
    return out;
}

// Turns the unbroken hex of hex_of into the form the emulation's log uses, "0a1b" to "0a 1b". The
// input needs an even number of digits, or the last group is a lone digit.
std::string spaced(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out += (i ? " " : "") + hex.substr(i, 2);
    return out;
}

// Request numbers come from the headers as integers, while the probe takes its arguments as text.
// They go out in decimal here; some tests pass a hex literal such as "0x545E" instead.
std::string number(unsigned long request) {
    return std::to_string(request);
}

// The buffer length handed to the probe, taken from the headers so that it follows the processor:
// "72" on x86-64, "60" on i386.
const std::string SERIAL_SIZE = std::to_string(sizeof(serial_struct));

using Params = std::map<std::string, std::string>;

// One emulated serial line with a directory of its own. Each probe is a separate process, so
// whatever lasts from one run to the next lasts through the state file, which the tests write
// beforehand and read afterwards.
struct Fixture {
    st::TempDir dir;
    // Built from dir, as is the state path below, so dir has to stay declared first: members are
    // initialised in order of declaration and destroyed in reverse.
    st::Emulation emu{dir.path()};
    // This is just the path. The constructor does not create the file, so a test writes its
    // starting state before it probes.
    std::string state = dir.file("port.state");

    // Takes the device's parameters and registers /dev/ttyS5 with them; an empty map gives the
    // model's defaults.
    explicit Fixture(const std::map<std::string, std::string>& params = {}) {
        auto p = params;
        // Set after the copy, so it replaces any "state" the caller passed, and field() reads the
        // same file the device uses.
        p["state"] = state;
        emu.add_device("/dev/ttyS5", "serial", p);
    }
    // Runs the probe with the given steps after a fixed prefix that opens the device, which is why
    // expected outputs start with an "open" line. The vector is taken by value because the prefix
    // is inserted into it.
    st::ProcessResult probe(std::vector<std::string> args) {
        args.insert(args.begin(), {"open", "/dev/ttyS5", "serial"});
        return st::run(PROBE_PATH, args, emu.env());
    }
    // The probe as an ordinary user, who may read and replace the state file.
    st::ProcessResult probe_as_user(std::vector<std::string> args) {
        ::chmod(dir.path().c_str(), 0777);
        ::chmod(state.c_str(), 0666);
        // Spelled out in full because the user and group ids have to be set. argv starts with the
        // program's own path here, followed by the same prefix as in probe().
        st::ProcessOptions o;
        o.program = PROBE_PATH;
        o.argv = {PROBE_PATH, "open", "/dev/ttyS5", "serial"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = emu.env();
        // By Linux convention 65534 is the id of "nobody". Switching to it takes root, so the
        // tests that call this skip themselves when the effective user is not root.
        o.uid = 65534;
        o.gid = 65534;
        return st::run_process(o);
    }
    // Looks up the value of a "name=value" line and returns its text unconverted. A missing name
    // and an empty value both give "", so comparing with "" cannot tell them apart.
    std::string field(const std::string& name) const {
        // The added newline lets the first line match like the others. Searching for newline, name
        // and "=" keeps "type" from matching inside "io_type=1".
        std::string text = "\n" + st::read_file(state);
        auto at = text.find("\n" + name + "=");
        if (at == std::string::npos)
            return "";
        // Steps over the newline, the name and the "=". For "type" found at 0 that is 4 + 2 = 6,
        // the index of the value's first character.
        at += name.size() + 2;
        // If the last line has no newline, find returns npos and the length becomes huge; substr
        // cuts it at the end of the text, so the value still comes out whole.
        return text.substr(at, text.find('\n', at) - at);
    }
};

// A record with every field set to a value of its own.
serial_struct sample_record() {
    serial_struct s{};
    s.type = 4;
    s.line = 5;
    s.port = 0x3f8;
    s.irq = 4;
    // Two separate bits, ASYNC_LOW_LATENCY (0x2000) and ASYNC_SAK (0x4), so a flags word cut to
    // one byte would show.
    s.flags = 0x2004;
    s.xmit_fifo_size = 16;
    // Negative, so that the sign has to survive the way from text to record and back.
    s.custom_divisor = -2;
    s.baud_base = 115200;
    s.close_delay = 50;
    s.io_type = 1;
    s.reserved_char[0] = 2;
    s.hub6 = 7;
    s.closing_wait = 3000;
    s.closing_wait2 = 9;
    // A plain number in pointer form; nothing here dereferences it. It fits in 32 bits, so the
    // same value works on both pointer sizes.
    s.iomem_base = reinterpret_cast<unsigned char*>(0x9000000);
    s.iomem_reg_shift = 3;
    s.port_high = 11;
    s.iomap_base = 0xfe000000;
    return s;
}

// The same values as sample_record(), as state text; the two must change together, since the first
// test compares the model's answer to one with the bytes of the other. Hex and decimal are mixed,
// so both notations have to be read.
const char* const sample_state =
    "type=4\nline=5\nport=0x3f8\nirq=4\nflags=0x2004\nxmit_fifo_size=16\n"
    "custom_divisor=-2\nbaud_base=115200\nclose_delay=50\nio_type=1\n"
    "reserved_char=2\nhub6=7\nclosing_wait=3000\nclosing_wait2=9\n"
    "iomem_base=0x9000000\niomem_reg_shift=3\nport_high=11\niomap_base=0xfe000000\n";

TEST(SerialModel, IsACharacterDeviceAndAnswersTheSerialRecordInTheKernelsLayout) {
    // The device number is given here so that the fstat line below can be checked against a known
    // major and minor.
    Fixture f(Params{{"rdev", "4:69"}});
    st::write_file(f.state, sample_state);
    // A buffer larger than the record: the bytes after it stay as they were.
    const size_t size = sizeof(serial_struct) + 8;
    // The buffer starts as 0xee throughout. A field or padding byte the model failed to write
    // would show up as "ee" in the output.
    auto r =
        f.probe({"fstat", "ioctl", number(TIOCGSERIAL), std::to_string(size), repeat("ee", size)});
    ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
    serial_struct want = sample_record();
    // The record is followed by exactly eight untouched bytes, which shows that the model writes
    // sizeof(serial_struct) bytes and ignores the larger size of the buffer.
    EXPECT_EQ(r.out, "open ok\nfstat char 4:69\nioctl ok " + hex_of(want) + repeat("ee", 8) + "\n");
    auto log = f.emu.log_lines();
    // An ASSERT and not an EXPECT, because the next lines index the log and would read past its
    // end if it were short.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "open /dev/ttyS5 rw nonblock noctty");
    EXPECT_EQ(log[1], "ioctl /dev/ttyS5 TIOCGSERIAL");
}

TEST(SerialModel, KeepsWhatTheProgramSetAcrossRuns) {
    Fixture f;
    // The file starts with a single key, so the other values checked below can have come only from
    // the set call.
    st::write_file(f.state, "baud_base=115200\n");
    serial_struct record = sample_record();
    record.type = 3;
    record.port = 0x2f8;
    record.irq = 3;
    record.flags = 0x0010;
    record.baud_base = 921600;
    // The largest value of this 16-bit field. It must be stored as 65535 and not as -1, which a
    // signed reading would give.
    record.close_delay = 65535;
    record.closing_wait = 65535;
    std::string bytes = hex_of(record);
    auto r = f.probe({"ioctl", number(TIOCSSERIAL), SERIAL_SIZE, bytes});
    // The probe prints the buffer as it stands after the call, so this also shows that a set hands
    // the caller's record back unchanged.
    EXPECT_EQ(r.out, "open ok\nioctl ok " + bytes + "\n");
    for (const auto& [name, value] :
         std::map<std::string, std::string>{{"type", "3"},
                                            {"port", "760"},
                                            {"irq", "3"},
                                            {"flags", "16"},
                                            {"baud_base", "921600"},
                                            {"close_delay", "65535"},
                                            {"custom_divisor", "-2"},
                                            {"closing_wait", "65535"},
                                            {"hub6", "7"},
                                            {"closing_wait2", "9"},
                                            {"iomem_base", std::to_string(0x9000000)},
                                            {"iomap_base", std::to_string(0xfe000000)}})
        EXPECT_EQ(f.field(name), value) << name;
    // The set call's record is in the log, byte for byte.
    auto log = f.emu.log_lines();
    // Entry 0 is the open and entry 1 the set, so two entries are the least the next line needs.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], "ioctl /dev/ttyS5 TIOCSSERIAL " + spaced(bytes));
    // A second run reads it back.
    r = f.probe({"ioctl", number(TIOCGSERIAL), SERIAL_SIZE, ""});
    // The expected bytes are those of the first run's record, though this is a new process with an
    // empty buffer: they have come back through the state file.
    EXPECT_EQ(r.out, "open ok\nioctl ok " + bytes + "\n");
}

// What the PC serial driver refuses and what it makes of what it takes.
TEST(SerialModel, The8250DriversRulesForANewRecord) {
    // Each case alters one field of a record that is otherwise equal to the stored state, so the
    // answer can be put down to that field alone.
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below must not capture anything.
        void (*change)(serial_struct&);
        const char* result;  // the probe's word for the call
        const char* field;
        // The field's text afterwards. For a refused call it is the starting value, which shows
        // that nothing was written.
        std::string stored;
    } cases[] = {
        {"base below 9600", [](serial_struct& s) { s.baud_base = 9599; }, "Invalid argument",
         "baud_base", "115200"},
        {"base of 9600", [](serial_struct& s) { s.baud_base = 9600; }, "ok", "baud_base", "9600"},
        {"negative irq", [](serial_struct& s) { s.irq = -1; }, "Invalid argument", "irq", "4"},
        {"irq beyond the lines", [](serial_struct& s) { s.irq = 64; }, "Invalid argument", "irq",
         "4"},
        {"the last line", [](serial_struct& s) { s.irq = 63; }, "ok", "irq", "63"},
        {"Cirrus", [](serial_struct& s) { s.type = 5; }, "Invalid argument", "type", "4"},
        {"Startech", [](serial_struct& s) { s.type = 9; }, "Invalid argument", "type", "4"},
        {"its own flag bits stay", [](serial_struct& s) { s.flags = 0x2000; }, "ok", "flags",
         std::to_string(0x11002000)},
#if defined(__i386__) || defined(__x86_64__)
        {"irq 2 is 9 on the PC", [](serial_struct& s) { s.irq = 2; }, "ok", "irq", "9"},
#else
        {"irq 2 is 2 off the PC", [](serial_struct& s) { s.irq = 2; }, "ok", "irq", "2"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With 64 lines the valid interrupts are 0 to 63; the cases try both sides of that limit.
        Fixture f(Params{{"nr_irqs", "64"}});
        // Must agree with the record filled in below. The flags hold 0x11000000, which belongs to
        // the driver, and 0x40, which the caller may change. Asking for 0x2000 therefore stores
        // 0x11002000: the high bits stay and 0x40 goes.
        st::write_file(f.state, "type=4\nport=0x3f8\nirq=4\nbaud_base=115200\nflags=0x11000040\n");
        serial_struct record{};
        record.type = 4;
        record.port = 0x3f8;
        record.irq = 4;
        record.baud_base = 115200;
        record.flags = 0x11000040;
        c.change(record);
        auto r = f.probe({"ioctl", number(TIOCSSERIAL), SERIAL_SIZE, hex_of(record)});
        // The buffer comes back as it was sent even where the model stores something else: with
        // irq 2 on a PC the output still shows 2, while the state file says 9.
        EXPECT_EQ(r.out, "open ok\nioctl " + std::string(c.result) + " " + hex_of(record) + "\n");
        EXPECT_EQ(f.field(c.field), c.stored);
    }
}

TEST(SerialModel, The8250DriverLetsAUserChangeOnlyTheSpeedFlagsAndTheDivisor) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the probe as another user";
    // The same port as the record below, in decimal: 1016 is 0x3f8 and flags 64 is 0x40. The text
    // is kept in a variable because a refused set must leave the file equal to it to the byte.
    const char* start =
        "type=4\nport=1016\nirq=4\nbaud_base=115200\nflags=64\nclose_delay=50\n"
        "closing_wait=3000\n";
    // Has to match the stored state in every field, or the user's record would differ from the
    // port in more than the one change a case makes.
    serial_struct held{};
    held.type = 4;
    held.port = 0x3f8;
    held.irq = 4;
    held.baud_base = 115200;
    held.flags = 0x40;
    held.close_delay = 50;
    held.closing_wait = 3000;
    struct Case {
        const char* name;
        void (*change)(serial_struct&);
        bool allowed;
    } cases[] = {
        {"irq", [](serial_struct& s) { s.irq = 3; }, false},
        {"port", [](serial_struct& s) { s.port = 0x2f8; }, false},
        {"baud_base", [](serial_struct& s) { s.baud_base = 57600; }, false},
        {"close_delay", [](serial_struct& s) { s.close_delay = 1; }, false},
        {"closing_wait", [](serial_struct& s) { s.closing_wait = 1; }, false},
        {"sak", [](serial_struct& s) { s.flags |= ASYNC_SAK; }, false},
        {"type", [](serial_struct& s) { s.type = 2; }, false},
        {"callout_nohup", [](serial_struct& s) { s.flags |= ASYNC_CALLOUT_NOHUP; }, false},
        {"speed, low_latency and divisor",
         [](serial_struct& s) {
             // ASYNC_SPD_CUST is 0x30 and ASYNC_LOW_LATENCY is 0x2000. They are or-ed in, so the
             // 0x40 already set on the port is not changed by accident.
             s.flags |= ASYNC_SPD_CUST | ASYNC_LOW_LATENCY;
             s.custom_divisor = 12;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(Params{{"privileged", "auto"}});
        st::write_file(f.state, start);
        serial_struct record = held;
        c.change(record);
        // TIOCSERCONFIG follows in the same run and is refused in each case, also after a set that
        // was allowed: autoconfiguration is not among the things an ordinary user may do.
        auto r = f.probe_as_user({"ioctl", number(TIOCSSERIAL), SERIAL_SIZE, hex_of(record),
                                  "ioctl0", number(TIOCSERCONFIG)});
        EXPECT_EQ(r.out, "open ok\nioctl " +
                             std::string(c.allowed ? "ok" : "Operation not permitted") + " " +
                             hex_of(record) + "\nioctl0 Operation not permitted\n")
            << st::describe(r);
        if (c.allowed) {
            // 0x40 held, plus 0x30 and 0x2000 asked for, makes 0x2070.
            EXPECT_EQ(f.field("flags"), std::to_string(0x2070));
            EXPECT_EQ(f.field("custom_divisor"), "12");
        } else {
            // Comparing the whole file catches a partial write, such as one field stored before
            // the check on another failed.
            EXPECT_EQ(st::read_file(f.state), start);
        }
    }
}

TEST(SerialModel, APortHeldOpenElsewhereKeepsItsPortTypeAndInterrupt) {
    struct Case {
        const char* name;
        void (*change)(serial_struct&);
        const char* result;
    } cases[] = {
        {"irq", [](serial_struct& s) { s.irq = 5; }, "Device or resource busy"},
        {"port", [](serial_struct& s) { s.port = 0x2f0; }, "Device or resource busy"},
        {"type", [](serial_struct& s) { s.type = 2; }, "Device or resource busy"},
        {"close_delay", [](serial_struct& s) { s.close_delay = 20; }, "ok"},
    };
    // The first three cases change what a second opener depends on and get EBUSY; close_delay
    // alters nothing about the hardware and goes through.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(Params{{"held_open", "yes"}});
        st::write_file(f.state, "type=4\nport=0x2f8\nirq=3\nbaud_base=115200\nclose_delay=50\n");
        serial_struct record{};
        record.type = 4;
        record.port = 0x2f8;
        record.irq = 3;
        record.baud_base = 115200;
        record.close_delay = 50;
        c.change(record);
        // The autoconfiguration request is sent after each set and is expected to be busy even
        // where the set succeeded.
        auto r = f.probe({"ioctl", number(TIOCSSERIAL), SERIAL_SIZE, hex_of(record), "ioctl0",
                          number(TIOCSERCONFIG)});
        EXPECT_EQ(r.out, "open ok\nioctl " + std::string(c.result) + " " + hex_of(record) +
                             "\nioctl0 Device or resource busy\n");
    }
}

// On today's kernels the old requests are unknown, and a port of unknown type
// answers EIO to them first.
TEST(SerialModel, TodaysKernelsKnowNoneOfTheOldRequests) {
    for (const char* type : {"4", "0"}) {
        SCOPED_TRACE(type);
        // The ESP driver is switched on so that the refusal of 0x545E comes from "requests=today"
        // and not from the driver's absence.
        Fixture f(Params{{"requests", "today"}, {"esp", "yes"}});
        st::write_file(f.state, std::string("type=") + type + "\n");
        // The type alone decides which error is expected: with type 0 the port answers EIO before
        // it looks at the request.
        std::string error =
            std::string(type) == "0" ? "Input/output error" : "Inappropriate ioctl for device";
        auto r = f.probe({"ioctl", number(TIOCSERSWILD), "4", "ffffffff", "ioctl",
                          number(TIOCSERGWILD), "4", "", "ioctl", number(TIOCSERGETMULTI), "4", "",
                          "ioctl", "0x545E", "4", ""});
        // A failed call leaves the buffer alone: the set's four bytes return as ffffffff, and the
        // empty buffers of the gets as zeros.
        EXPECT_EQ(r.out, "open ok\nioctl " + error + " ffffffff\nioctl " + error +
                             " 00000000\nioctl " + error + " 00000000\nioctl " + error +
                             " 00000000\n");
        // The key would exist if the refused TIOCSERSWILD had stored its value.
        EXPECT_EQ(f.field("wild"), "");
    }
}

// A UART of known type claims its I/O ports; serial_core refuses a port a
// region another line holds, and a port of unknown type claims none.
TEST(SerialModel, APortOfKnownTypeCannotTakeAnotherLinesIoPorts) {
    const char* const busy = "Device or resource busy";
    struct Case {
        const char* name;
        const char* other;  // the state of the line at 0x3e8
        unsigned port;      // what the UART at 0x2e8 asks for
        int type;
        // A UART takes eight registers, spread by this shift. At 0x3e4 with shift 0 it covers
        // 0x3e4 to 0x3eb and meets the other line at 0x3e8; at 0x3e0 it ends at 0x3e7, just below.
        // With shift 1 the span doubles to 0x3e0 to 0x3ef and overlaps again.
        unsigned char reg_shift;
        const char* result;
    } cases[] = {
        {"unknown type moves onto it", "type=4\nport=0x3e8\n", 0x3e8, 0, 0, "ok"},
        {"a UART there", "type=4\nport=0x3e8\n", 0x3e8, 4, 0, busy},
        {"overlapping it", "type=4\nport=0x3e8\n", 0x3e4, 2, 0, busy},
        {"right below it", "type=4\nport=0x3e8\n", 0x3e0, 2, 0, "ok"},
        {"right above it", "type=4\nport=0x3e8\n", 0x3f0, 2, 0, "ok"},
        {"registers spread over it", "type=4\nport=0x3e8\n", 0x3e0, 2, 1, busy},
        {"its own registers spread", "type=4\nport=0x3e0\niomem_reg_shift=1\n", 0x3e8, 2, 0, busy},
        {"the other of unknown type", "type=0\nport=0x3e8\n", 0x3e8, 4, 0, "ok"},
        {"the other memory-mapped", "type=4\nport=0x3e8\nio_type=2\n", 0x3e8, 4, 0, "ok"},
        {"only a type change at home", "type=4\nport=0x3e8\n", 0x2e8, 2, 0, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const char* start = "type=4\nport=0x2e8\nirq=3\nbaud_base=115200\n";
        st::write_file(f.state, start);
        // The second line needs a state file of its own: two devices that share one file count as
        // the same port.
        std::string other = f.dir.file("other.state");
        st::write_file(other, c.other);
        f.emu.add_device("/dev/ttyS6", "serial", {{"state", other}});
        // Another name of the same port shares its state and claims nothing of its own.
        f.emu.add_device("/dev/cua5", "serial", {{"state", f.state}});
        // Starts from the stored irq and baud_base, so the port, the type and the register shift
        // are what a case puts to the test.
        serial_struct record{};
        record.port = c.port;
        record.type = c.type;
        record.iomem_reg_shift = c.reg_shift;
        record.irq = 3;
        record.baud_base = 115200;
        auto r = f.probe({"ioctl", number(TIOCSSERIAL), SERIAL_SIZE, hex_of(record)});
        EXPECT_EQ(r.out, "open ok\nioctl " + std::string(c.result) + " " + hex_of(record) + "\n")
            << st::describe(r);
        // The port is read back in decimal, hence to_string and not the hex of the table. A
        // refused request must leave the whole file as it was.
        if (std::string(c.result) == "ok")
            EXPECT_EQ(f.field("port"), std::to_string(record.port));
        else
            EXPECT_EQ(st::read_file(f.state), start);
        // Whatever the answer, a request on one line must not rewrite the state of the other.
        EXPECT_EQ(st::read_file(other), c.other);
    }
}

TEST(SerialModel, AutoconfiguresTheTypeAndWithAutoIrqTheInterrupt) {
    Fixture f(Params{{"autoconfig_type", "6"}, {"autoconfig_irq", "11"}});
    // Flags of 0 leave ASYNC_AUTO_IRQ off, so the type is probed but the interrupt stays at 3
    // although autoconfig_irq offers 11.
    st::write_file(f.state, "type=0\nirq=3\nflags=0\n");
    auto r = f.probe({"ioctl0", number(TIOCSERCONFIG)});
    EXPECT_EQ(r.out, "open ok\nioctl0 ok\n");
    EXPECT_EQ(f.field("type"), "6");
    EXPECT_EQ(f.field("irq"), "3");
    // 128 is 0x80, ASYNC_AUTO_IRQ. The state is written anew, so the second run again starts from
    // an unknown type and the flag is the one difference.
    st::write_file(f.state, "type=0\nirq=3\nflags=128\n");
    f.probe({"ioctl0", number(TIOCSERCONFIG)});
    EXPECT_EQ(f.field("irq"), "11");
}

// Where no UART answers the probe finds nothing: the type stays what it was,
// unknown or set by hand, and so does the interrupt.
TEST(SerialModel, AutoconfigurationOfAnEmptySlotLeavesTheRecord) {
    for (const char* start :
         {"type=0\nport=0x2e8\nirq=3\nflags=128\n", "type=4\nport=0x2e8\nirq=3\nflags=0\n"}) {
        SCOPED_TRACE(start);
        // autoconfig_irq is set, and the first start state asks for it with flags 128, so it is
        // the empty slot alone that keeps the interrupt from changing.
        Fixture f(Params{{"uart", "none"}, {"autoconfig_irq", "11"}});
        st::write_file(f.state, start);
        auto r = f.probe({"ioctl0", number(TIOCSERCONFIG)});
        EXPECT_EQ(r.out, "open ok\nioctl0 ok\n") << st::describe(r);
        EXPECT_EQ(st::read_file(f.state), start);
    }
    // A probe never finds type 0; a test that says so is told what it means.
    for (const auto& [key, value, says] :
         {std::tuple{"autoconfig_type", "0", "an empty slot is uart=none"},
          std::tuple{"uart", "16550A", "uart=none (an empty slot), not uart=16550A"}}) {
        Fixture f(Params{{key, value}});
        st::write_file(f.state, "type=4\n");
        auto r = f.probe({"ioctl0", number(TIOCSERCONFIG)});
        // Such a setting must stop the program visibly, not be taken for some default; the next
        // check wants the explanation in its error output.
        EXPECT_FALSE(r.exited && r.status == 0) << st::describe(r);
        EXPECT_NE(r.err.find(says), std::string::npos) << st::describe(r);
    }
}

TEST(SerialModel, MultiportRecordCarriesItsReservedWords) {
    Fixture f;
    // 128 bytes fill the 32 reserved ints. In the state file they stand as one hex string, unlike
    // the numeric keys around it.
    std::string reserved = repeat("5a", 128);
    st::write_file(f.state,
                   "multiport.irq=9\nmultiport.port1=0x2c0\nmultiport.mask1=0xff\n"
                   "multiport.match1=0x12\nmultiport.port4=-1\n"
                   "multiport.port_monitor=0x2c8\nmultiport.reserved=" +
                       reserved + "\n");
    serial_multiport_struct want{};
    want.irq = 9;
    want.port1 = 0x2c0;
    want.mask1 = 0xff;
    want.match1 = 0x12;
    // A negative port number, which has to reach the record as four bytes of 0xff.
    want.port4 = -1;
    want.port_monitor = 0x2c8;
    std::memset(want.reserved, 0x5a, sizeof want.reserved);
    const std::string size = std::to_string(sizeof want);
    auto r = f.probe({"ioctl", number(TIOCSERGETMULTI), size, ""});
    EXPECT_EQ(r.out, "open ok\nioctl ok " + hex_of(want) + "\n");
    // Two fields change and the rest is carried over, so the get that follows shows both that the
    // new values took and that the old ones, reserved words included, were kept.
    serial_multiport_struct changed = want;
    changed.mask1 = 0x0f;
    changed.port3 = 0x300;
    r = f.probe({"ioctl", number(TIOCSERSETMULTI), size, hex_of(changed), "ioctl",
                 number(TIOCSERGETMULTI), size, ""});
    EXPECT_EQ(r.out,
              "open ok\nioctl ok " + hex_of(changed) + "\nioctl ok " + hex_of(changed) + "\n");
    // 0x300 in decimal; the start state had no port3 at all, so the set must have added the key.
    EXPECT_EQ(f.field("multiport.port3"), "768");
}

// The ESP driver's record is twelve bytes: five 16-bit words and two bytes.
std::string esp_bytes(std::int16_t flow_on, std::int16_t flow_off, std::int16_t rx_trigger,
                      std::int16_t tx_trigger, std::int16_t pio_threshold, std::uint8_t rx_timeout,
                      std::int8_t dma_channel) {
    // An array of 16-bit words has no padding and keeps the processor's byte order, so its ten
    // bytes can be dumped as they lie, with the two single bytes after them.
    std::int16_t words[5] = {flow_on, flow_off, rx_trigger, tx_trigger, pio_threshold};
    return hex_of(words, sizeof words) + hex_of(&rx_timeout, 1) + hex_of(&dma_channel, 1);
}

TEST(SerialModel, HayesEspOnlyWhereTheEspDriverRunsThePort) {
    // Without the esp parameter the request is unknown to the port, and the twelve zero bytes of
    // the buffer come back untouched.
    Fixture plain;
    st::write_file(plain.state, "");
    auto r = plain.probe({"ioctl", "0x545E", "12", ""});
    EXPECT_EQ(r.out, "open ok\nioctl Inappropriate ioctl for device " + repeat("00", 12) + "\n");

    Fixture esp(Params{{"esp", "yes"}});
    st::write_file(esp.state,
                   "esp.flow_on=384\nesp.flow_off=-2\nesp.rx_trigger=256\nesp.tx_trigger=128\n"
                   "esp.pio_threshold=16\nesp.rx_timeout=200\nesp.dma_channel=-56\n");
    // 200 and -56 are the same byte, 0xc8. One field is unsigned and the other signed, so each
    // state value has to be read in its own range to give that byte.
    std::string record = esp_bytes(384, -2, 256, 128, 16, 200, -56);
    // 0x545E reads the record and 0x545F sets it. Both go in one run, so the get sees the values
    // from the file before the set replaces them.
    r = esp.probe({"ioctl", "0x545E", "12", "", "ioctl", "0x545F", "12", repeat("01", 12)});
    EXPECT_EQ(r.out, "open ok\nioctl ok " + record + "\nioctl ok " + repeat("01", 12) + "\n");
    // Two bytes of 0x01 make 0x0101, which is 257 in either byte order.
    EXPECT_EQ(esp.field("esp.flow_on"), "257");
}

TEST(SerialModel, WildInterruptsAndInjectedFailures) {
    // The fail list gives a request by name or number, then the error. In "0x5454:EIO:2" the last
    // number picks the call: the first TIOCSERGWILD below succeeds and the second fails.
    Fixture f(Params{{"wild_mask", "0x80000018"},
                     {"fail", "TIOCSSERIAL:EPERM,0x5454:EIO:2,TIOCSERCONFIG:EBUSY"}});
    st::write_file(f.state, "type=4\n");
    // The mask has its top bit set, so as a signed 32-bit value it is negative; the cast keeps the
    // bits for the comparison.
    std::int32_t all = -1, found = static_cast<std::int32_t>(0x80000018u);
    // The order matters: the wild value is stored first, the two gets must be the first and second
    // of their kind for the failure rule to hit the right one, and the unknown request comes last.
    auto r = f.probe({"ioctl",     number(TIOCSERSWILD),
                      "4",         hex_of(&all, 4),
                      "ioctl",     number(TIOCSERGWILD),
                      "4",         "",
                      "ioctl",     number(TIOCSERGWILD),
                      "4",         "",
                      "ioctl",     number(TIOCSSERIAL),
                      SERIAL_SIZE, "",
                      "ioctl0",    number(TIOCSERCONFIG),
                      "ioctl",     "0x5460",
                      "4",         ""});
    // The first get returns the interrupts in wild_mask and not the -1 that was just set. The
    // failed calls after it print the zeros their buffers started with.
    EXPECT_EQ(r.out, "open ok\nioctl ok ffffffff\nioctl ok " + hex_of(&found, 4) +
                         "\n"
                         "ioctl Input/output error 00000000\n"
                         "ioctl Operation not permitted " +
                         repeat("00", sizeof(serial_struct)) +
                         "\n"
                         "ioctl0 Device or resource busy\n"
                         "ioctl Inappropriate ioctl for device 00000000\n");
    auto log = f.emu.log_lines();
    // One open and six requests. The count is exact, so failed and unknown calls must each leave
    // one entry, and the indexes below hold.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[1], "ioctl /dev/ttyS5 TIOCSERSWILD ff ff ff ff");
    EXPECT_EQ(log[3], "ioctl /dev/ttyS5 TIOCSERGWILD -> EIO");
    EXPECT_EQ(log[6], "ioctl /dev/ttyS5 unknown 0x5460 -> ENOTTY");
    // A failed set changes nothing.
    EXPECT_EQ(f.field("line"), "");
    // All 32 bits set is stored as the signed number, -1.
    EXPECT_EQ(f.field("wild"), "-1");
}

TEST(SerialModel, OpenCanBeRefused) {
    Fixture f(Params{{"open_errno", "EACCES"}});
    st::write_file(f.state, "");
    // With no steps given the probe only opens the device, and a refused open ends the output
    // there.
    EXPECT_EQ(f.probe({}).out, "open Permission denied\n");
    EXPECT_EQ(f.emu.log_lines().at(0), "open /dev/ttyS5 rw nonblock noctty -> EACCES");
}

// An FTDI adapter under Linux 6.1's ftdi_sio, as seen from TIOCGSERIAL and TIOCSSERIAL.
TEST(FtdiModel, ReportsOnlyWhatTheDriverHasAndKeepsOnlyWhatItUses) {
    // No rdev is given, so the 188:0 expected below is the device number this driver's model takes
    // by default.
    Fixture f(Params{{"driver", "ftdi_sio"}});
    st::write_file(f.state, "line=1\nflags=0x10\ncustom_divisor=7\n");
    // Fields left at zero are those the driver does not report. The base of 24000000 and the
    // delays of 50 and 3000 are expected although the state file names none of them.
    serial_struct want{};
    want.line = 1;
    want.flags = 0x10;
    want.custom_divisor = 7;
    want.baud_base = 24000000;
    want.close_delay = 50;
    want.closing_wait = 3000;
    // More fill bytes are passed than the record holds, but the size argument sets the buffer's
    // length, so the output has just the record.
    auto r = f.probe({"fstat", "ioctl", number(TIOCGSERIAL), SERIAL_SIZE, repeat("ee", 100)});
    EXPECT_EQ(r.out, "open ok\nfstat char 188:0\nioctl ok " + hex_of(want) + "\n");

    // Every field has a value here, so the second get can show which of them were dropped: type,
    // port, irq and the rest must come back as in want.
    serial_struct asked = sample_record();
    // Of 0x7fff0030 the bits above 0x10000 are lost, which leaves 0x10030.
    asked.flags = 0x7fff0030;
    asked.custom_divisor = 12;
    asked.close_delay = 70;
    asked.closing_wait = 65535;
    want.flags = 0x10030;  // the bits up to 0x10000
    want.custom_divisor = 12;
    want.close_delay = 70;
    want.closing_wait = 65535;
    r = f.probe({"ioctl", number(TIOCSSERIAL), SERIAL_SIZE, hex_of(asked), "ioctl",
                 number(TIOCGSERIAL), SERIAL_SIZE, ""});
    // The set echoes what was asked and the get tells what was kept. The two differ here, so a
    // check of the set alone would miss the dropped fields.
    EXPECT_EQ(r.out, "open ok\nioctl ok " + hex_of(asked) + "\nioctl ok " + hex_of(want) + "\n");
}

TEST(FtdiModel, AUserMayChangeTheSpeedFlagsAndTheDivisorButNotTheDelays) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the probe as another user";
    struct Case {
        const char* name;
        void (*change)(serial_struct&);
        bool allowed;
    } cases[] = {
        {"close_delay", [](serial_struct& s) { s.close_delay = 51; }, false},
        {"closing_wait", [](serial_struct& s) { s.closing_wait = 0; }, false},
        {"sak", [](serial_struct& s) { s.flags |= ASYNC_SAK; }, false},
        {"flags of 0x3430, divisor, and fields it ignores",
         [](serial_struct& s) {
             // These bits include 0x400, ASYNC_CALLOUT_NOHUP, which the 8250 test above sees
             // refused to a user; this driver lets it through.
             s.flags |= 0x3430;
             s.custom_divisor = 3;
             s.port = 0x2f8;
             s.irq = 3;
             s.baud_base = 115200;
             s.type = 4;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(Params{{"driver", "ftdi_sio"}, {"privileged", "auto"}});
        st::write_file(f.state, "flags=0\n");
        // The delays are those an adapter reports when its state sets none. Left at zero they
        // would themselves count as a change and be refused in each case.
        serial_struct record{};
        record.baud_base = 24000000;
        record.close_delay = 50;
        record.closing_wait = 3000;
        c.change(record);
        auto r = f.probe_as_user({"ioctl", number(TIOCSSERIAL), SERIAL_SIZE, hex_of(record)});
        EXPECT_EQ(r.out, "open ok\nioctl " +
                             std::string(c.allowed ? "ok" : "Operation not permitted") + " " +
                             hex_of(record) + "\n")
            << st::describe(r);
        // Either the new bits in decimal or the "0" the file began with, so a refused set is seen
        // to have stored no flags.
        EXPECT_EQ(f.field("flags"), c.allowed ? std::to_string(0x3430) : "0");
    }
}

TEST(FtdiModel, TheOldSerialRequestsAreUnknownAndAMissingAdapterIsNoDevice) {
    Fixture f(Params{{"driver", "ftdi_sio"}});
    st::write_file(f.state, "");
    // Each of the old requests is tried, with and without a buffer, and all are expected to give
    // ENOTTY, not the EIO of an 8250 port with unknown type.
    auto r = f.probe({"ioctl0", number(TIOCSERCONFIG), "ioctl", number(TIOCSERSWILD), "4",
                      "ffffffff", "ioctl", number(TIOCSERGWILD), "4", "", "ioctl",
                      number(TIOCSERGETMULTI), "4", "", "ioctl", "0x545E", "4", ""});
    const std::string enotty = "Inappropriate ioctl for device";
    EXPECT_EQ(r.out, "open ok\nioctl0 " + enotty + "\nioctl " + enotty + " ffffffff\nioctl " +
                         enotty + " 00000000\nioctl " + enotty + " 00000000\nioctl " + enotty +
                         " 00000000\n");
    EXPECT_EQ(st::read_file(f.state), "");

    // Here the failure comes at the open, as ENXIO, so no request is tried.
    Fixture gone(Params{{"driver", "ftdi_sio"}, {"adapter", "none"}});
    st::write_file(gone.state, "");
    EXPECT_EQ(gone.probe({}).out, "open No such device or address\n");
}

// The RS-485 record, at the kernel's offsets.

// The record: flags, the two delays (32 bits each, in the processor's order),
// the receive and destination addresses, then padding up to 32 bytes.
std::string rs485_hex(std::uint32_t flags, std::uint32_t before = 0, std::uint32_t after = 0,
                      std::uint8_t recv = 0, std::uint8_t dest = 0, std::uint8_t fill = 0) {
    // The 32 bytes are laid out by hand and not through the kernel's struct, so the expected
    // offsets do not depend on the headers.
    unsigned char bytes[32];
    // The fill goes in first and the fields overwrite bytes 0 to 13, so it survives in the
    // padding, bytes 14 to 31. A fill of 0xff lets a test see whether the padding is cleared.
    std::memset(bytes, fill, sizeof bytes);
    std::memcpy(bytes, &flags, 4);
    std::memcpy(bytes + 4, &before, 4);
    std::memcpy(bytes + 8, &after, 4);
    bytes[12] = recv;
    bytes[13] = dest;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The flag bits as plain numbers, independent of the headers. Combined they give the words in the
// state files: 0x13 is ENABLED, ON_SEND and RX_DURING_TX.
constexpr std::uint32_t ENABLED = 1, ON_SEND = 2, AFTER_SEND = 4, RX_DURING_TX = 0x10,
                        TERMINATE = 0x20, ADDRB = 0x40, RECV = 0x80, DEST = 0x100;

const std::string GET = std::to_string(TIOCGRS485);
const std::string SET = std::to_string(TIOCSRS485);
const char* const EINVAL_TEXT = "Invalid argument";
const char* const ENOTTY_TEXT = "Inappropriate ioctl for device";

// A port of a serial core driver with the RS-485 set named, its state as given.
struct Rs485Port : Fixture {
    explicit Rs485Port(const Params& params, const std::string& start = "type=4\n")
        : Fixture(params) {
        // Written in the body because the path belongs to the base, which is complete by then.
        // Each Rs485Port thus has a state file before its first probe.
        st::write_file(state, start);
    }
    // One set, then a get: what the set handed back and what the port holds.
    std::string set_then_get(const std::string& record) {
        // Both calls share one process and one open. The get starts from an empty buffer, so its
        // bytes come from the port and not from the set's leftovers.
        return probe({"ioctl", SET, "32", record, "ioctl", GET, "32", ""}).out;
    }
};

TEST(Rs485Model, ARecordAtBootHasRtsOnSendAndIsOff) {
    Rs485Port pl011(Params{{"rs485", "pl011"}});
    EXPECT_EQ(pl011.probe({"ioctl", GET, "32", ""}).out,
              "open ok\nioctl ok " + rs485_hex(ON_SEND) + "\n");
    // A record stored is read back as stored, the addresses in bytes 12 and 13.
    Rs485Port dw(Params{{"rs485", "dw"}},
                 "type=4\nrs485.flags=0x1c7\nrs485.addr_recv=5\nrs485.addr_dest=9\n");
    // 0x1c7 has both RTS bits, a pair that a set would reduce to ON_SEND. Its unchanged return
    // shows that a get does not sanitise what is stored.
    EXPECT_EQ(dw.probe({"ioctl", GET, "32", ""}).out,
              "open ok\nioctl ok " + rs485_hex(0x1c7, 0, 0, 5, 9) + "\n");
}

// serial_core's sanitising, per driver: the record handed back, which the next
// get reads too.
TEST(Rs485Model, TheSerialCoreSanitisesWhatItTakes) {
    struct Case {
        const char* name;
        const char* driver;
        // A worked case: flags 7 ask for both RTS bits with enable, and 3 is kept, since ON_SEND
        // wins. Delays of 101 and 4000000000 both become 100; the second would be negative if read
        // as a signed number and could slip under the limit.
        std::string asked;
        std::string kept;
    } cases[] = {
        {"kept whole", "pl011", rs485_hex(ENABLED | AFTER_SEND | RX_DURING_TX, 10, 20),
         rs485_hex(ENABLED | AFTER_SEND | RX_DURING_TX, 10, 20)},
        {"without enable all zero", "pl011", rs485_hex(AFTER_SEND | RX_DURING_TX, 10, 20),
         rs485_hex(0)},
        {"both RTS bits", "pl011", rs485_hex(ENABLED | ON_SEND | AFTER_SEND),
         rs485_hex(ENABLED | ON_SEND)},
        {"neither RTS bit", "pl011", rs485_hex(ENABLED), rs485_hex(ENABLED | ON_SEND)},
        {"termination dropped", "pl011", rs485_hex(ENABLED | ON_SEND | TERMINATE),
         rs485_hex(ENABLED | ON_SEND)},
        {"termination kept by em485", "em485", rs485_hex(ENABLED | ON_SEND | TERMINATE),
         rs485_hex(ENABLED | ON_SEND | TERMINATE)},
        {"delays clamped to 100", "pl011", rs485_hex(ENABLED | ON_SEND, 101, 4000000000u),
         rs485_hex(ENABLED | ON_SEND, 100, 100)},
        {"a delay of 100 kept", "em485", rs485_hex(ENABLED | ON_SEND, 100, 0),
         rs485_hex(ENABLED | ON_SEND, 100, 0)},
        {"no delays on dw", "dw", rs485_hex(ENABLED | ON_SEND, 5, 6), rs485_hex(ENABLED | ON_SEND)},
        {"addresses on dw", "dw", rs485_hex(ENABLED | ON_SEND | ADDRB | RECV | DEST, 0, 0, 7, 8),
         rs485_hex(ENABLED | ON_SEND | ADDRB | RECV | DEST, 0, 0, 7, 8)},
        {"padding cleared", "pl011", rs485_hex(ENABLED | ON_SEND, 1, 2, 0, 0, 0xff),
         rs485_hex(ENABLED | ON_SEND, 1, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rs485Port port(Params{{"rs485", c.driver}});
        // The same bytes are expected twice: a set writes the sanitised record back into the
        // caller's buffer, unlike TIOCSSERIAL, which returns what was sent.
        EXPECT_EQ(port.set_then_get(c.asked),
                  "open ok\nioctl ok " + c.kept + "\nioctl ok " + c.kept + "\n");
    }
}

TEST(Rs485Model, RefusedRecordsChangeNothing) {
    struct Case {
        const char* name;
        const char* driver;
        // The 0x200 case has no ENABLED bit. Known bits without enable are accepted and cleared to
        // zero, so the check for unknown bits has to come before that step.
        std::string asked;
    } cases[] = {
        {"addressing on the PL011", "pl011", rs485_hex(ENABLED | ON_SEND | ADDRB)},
        {"an unknown bit", "em485", rs485_hex(ENABLED | ON_SEND | 0x8000)},
        {"an unknown bit without enable", "pl011", rs485_hex(0x200)},
        {"a receive address without addressing", "dw", rs485_hex(ENABLED | RECV, 0, 0, 3)},
        {"an address without its flag", "dw", rs485_hex(ENABLED | ADDRB | RECV, 0, 0, 3, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A state unlike the boot default, so a reset to default would be noticed as well as a
        // stored part of the refused record.
        const std::string start = "type=4\nrs485.flags=0x13\nrs485.delay_rts_before_send=7\n";
        Rs485Port port(Params{{"rs485", c.driver}}, start);
        auto r = port.probe({"ioctl", SET, "32", c.asked});
        // The refused record returns just as it was sent, without the corrections an accepted one
        // would get.
        EXPECT_EQ(r.out, "open ok\nioctl " + std::string(EINVAL_TEXT) + " " + c.asked + "\n");
        EXPECT_EQ(st::read_file(port.state), start);
    }
}

// The PC's 8250 reads as zeros and refuses a set before it copies the record
// in; a port of RS-485 hands EFAULT to a null record. Neither changes anything.
TEST(Rs485Model, DriversWithoutRs485AndTheNullRecord) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> params;
        std::string start;
        std::string get;   // the get's answer
        const char* null;  // the set's answer to a null record
        const char* set;   // and to a record
    } cases[] = {
        {"8250", {}, "type=4\n", "ok " + rs485_hex(0), ENOTTY_TEXT, ENOTTY_TEXT},
        {"8250 empty slot",
         {},
         "type=0\n",
         "Input/output error " + rs485_hex(0),
         "Input/output error",
         "Input/output error"},
        {"ftdi_sio",
         {{"driver", "ftdi_sio"}},
         "",
         std::string(ENOTTY_TEXT) + " " + rs485_hex(0),
         ENOTTY_TEXT,
         ENOTTY_TEXT},
        {"pl011",
         {{"rs485", "pl011"}},
         "type=4\n",
         "ok " + rs485_hex(ON_SEND),
         "Bad address",
         "ok"},
    };
    const std::string record = rs485_hex(ENABLED | ON_SEND);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rs485Port port(c.params, c.start);
        // ioctl0 makes the call without a record. A driver without RS-485 still answers with its
        // usual error, which shows that it refuses before touching the argument; the PL011 gets as
        // far as the copy and gives "Bad address".
        auto r = port.probe({"ioctl", GET, "32", "", "ioctl0", SET});
        EXPECT_EQ(r.out, "open ok\nioctl " + c.get + "\nioctl0 " + c.null + "\n");
        // Checked before the valid set below, which is expected to succeed on the PL011 and may
        // change the file.
        EXPECT_EQ(st::read_file(port.state), c.start);
        r = port.probe({"ioctl", SET, "32", record});
        EXPECT_EQ(r.out, "open ok\nioctl " + std::string(c.set) + " " + record + "\n");
    }
}

// RS-485 and the serial record are two records: a set of one leaves the other.
TEST(Rs485Model, TheSerialRecordAndTheRs485RecordAreApart) {
    // The serial values match the record filled in next, so custom_divisor is the one serial field
    // that changes.
    Rs485Port port(Params{{"rs485", "pl011"}}, "type=4\nport=0x3f8\nirq=4\nbaud_base=115200\n");
    serial_struct serial{};
    serial.type = 4;
    serial.port = 0x3f8;
    serial.irq = 4;
    serial.baud_base = 115200;
    serial.custom_divisor = 20;
    const std::string serial_hex = hex_of(serial);
    const std::string& size = SERIAL_SIZE;
    // AFTER_SEND is chosen because the boot record has ON_SEND: if the serial set reset the RS-485
    // part, the last get would show it.
    const std::string rs485 = rs485_hex(ENABLED | AFTER_SEND, 3, 4);
    auto r = port.probe({"ioctl", SET, "32", rs485, "ioctl", std::to_string(TIOCSSERIAL), size,
                         serial_hex, "ioctl", GET, "32", ""});
    EXPECT_EQ(r.out, "open ok\nioctl ok " + rs485 + "\nioctl ok " + serial_hex + "\nioctl ok " +
                         rs485 + "\n");
    std::string state = st::read_file(port.state);
    EXPECT_NE(state.find("custom_divisor=20\n"), std::string::npos) << state;
    // 5 is ENABLED with AFTER_SEND. The search text spans two lines, so it also needs the delay's
    // key to follow the flags directly.
    EXPECT_NE(state.find("rs485.flags=5\nrs485.delay_rts_before_send=3\n"), std::string::npos)
        << state;
}

TEST(Rs485Model, AnRs485SetOnAUsbAdapterIsAConfigurationError) {
    Rs485Port port(Params{{"driver", "ftdi_sio"}, {"rs485", "pl011"}}, "");
    // No request is needed: the contradictory parameters must already make a run that does nothing
    // but open the device fail.
    auto r = port.probe({});
    EXPECT_FALSE(r.exited && r.status == 0) << st::describe(r);
    // The message has to name the parameter at fault, so that whoever wrote the test can find it.
    EXPECT_NE(r.err.find("rs485="), std::string::npos) << st::describe(r);
}

}  // namespace
