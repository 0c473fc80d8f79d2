// SPDX-License-Identifier: GPL-2.0-or-later
// A serial port of the Linux serial driver, seen as a character device, with
// its records kept in a text state file that survives between runs: a test
// sets a port up, runs a program, and reads back what it wrote.
//
// The records have the layout of the target's own kernel headers
// (<linux/serial.h>; the Hayes ESP record, which left them, is declared below),
// and the ioctls are matched by number, so a program with a wrong layout or
// number fails its tests on every processor.
//
// Two drivers answer:
//   driver=8250     (the default) the PC serial driver: it keeps what it is given,
//                   within the rules of its TIOCSSERIAL (below)
//   driver=ftdi_sio an FTDI USB serial adapter under Linux 6.1: TIOCGSERIAL
//                   reports type, port and irq 0 and baud_base 24000000; TIOCSSERIAL
//                   never fails as root and keeps only custom_divisor, the delays and
//                   the flag bits up to 0x10000; every other serial ioctl is ENOTTY
//
// Parameters:
//   state=FILE          the state file (required); lines "field=value", missing fields 0
//                       (for ftdi_sio, close_delay 50 and closing_wait 3000)
//   rdev=MAJ:MIN        device number (default 4:64; ftdi_sio 188:0)
//   data=FILE           what the program writes to the port goes out the line into FILE
//                       (appended); without it the port's descriptor takes no data
//   open_errno=E        every open fails with E
//   adapter=none        ftdi_sio: no adapter behind the node, so open fails with ENXIO
//   fail=NAME:E[:N],..  the ioctl NAME fails with E, from its Nth call in a process on
//                       (default 1); NAME is TIOCGSERIAL, TIOCSERGETMULTI, ... or a number
//   esp=yes             the Hayes ESP driver runs the port (otherwise its ioctls answer ENOTTY)
//   uart=none           8250: no UART answers at the port (an empty legacy slot), so
//                       autoconfiguration finds nothing and leaves the record as it was
//   autoconfig_type=N   the UART type the probe finds where a UART is (default 4, a 16550A)
//   autoconfig_irq=N    the interrupt it finds when auto_irq (0x80) is set (default 4)
//   wild_mask=N         the mask the driver keeps after a wild-interrupt scan (default 0)
//   nr_irqs=N           8250: an irq from N up is refused with EINVAL (default 4096)
//   held_open=yes       8250: another process holds the port open, so a change of port,
//                       type or irq and autoconfiguration are refused with EBUSY
//   requests=today      8250: the wild-interrupt, multiport and ESP requests are unknown
//                       (ENOTTY), as on today's kernels, or EIO on a port of unknown type
//   rs485=SET           8250 (any serial_core port): the RS-485 flags and delays the
//                       port's driver supports: none (the default, the PC's 8250), pl011
//                       (the ARM PL011: rts_on_send, rts_after_send, rx_during_tx, both
//                       delays), em485 (the 8250's software RS-485: those and
//                       terminate_bus) or dw (the DesignWare UART: rts_on_send,
//                       rts_after_send, rx_during_tx and 9-bit addressing, no delays)
//   privileged=yes|no|auto  whether the caller is root (default yes, whoever runs the
//                       test; auto: when its effective uid is 0, for a test that drops
//                       to another user)
//
// The 8250's TIOCSSERIAL: EINVAL for an irq out of range, a baud_base below 9600 or a
// type it refuses (Cirrus 5, Startech 9, below 0); irq 2 stored as 9 on the PC; EBUSY
// when a port of known type moves (in port, type or the way it is reached) onto I/O
// ports that another configured 8250 port of known type claims (8 << iomem_reg_shift
// ports from its port; a port of unknown type claims none); the flag bits above
// 0x17FFF stay the driver's own. For a caller that is not root, EPERM for a
// change of port (or type, io_type, hub6, iomem_base, iomem_reg_shift), irq, baud_base,
// the delays, xmit_fifo_size or a flag outside 0x3030; of the rest only those flags and
// custom_divisor are kept, and TIOCSERCONFIG is EPERM.
//
// TIOCGRS485 and TIOCSRS485 follow serial_core (6.1): a port of unknown type answers
// EIO to both. Where the driver has no RS-485 the record reads as zeros and a set is
// ENOTTY, before the record is even copied in (a null argument therefore tells an
// RS-485 port, EFAULT, from one without, ENOTTY, and changes nothing). A set with an
// addressing flag or an unknown bit outside the driver's set, an address flag without
// addressing, or an address without its flag is EINVAL and changes nothing. Otherwise
// the record is sanitised: without the enable bit it becomes all zeros; else the flags
// the driver lacks are dropped, both or neither RTS bit become rts_on_send (rts_after_send
// where the driver has only that), a delay the driver lacks becomes 0 and one above 100
// ms is clamped to 100, and the padding is cleared; the record kept is handed back.
// FTDI adapters answer ENOTTY to both.
//
// State fields: type line port irq flags xmit_fifo_size custom_divisor baud_base close_delay
// io_type reserved_char hub6 closing_wait closing_wait2 iomem_base iomem_reg_shift port_high
// iomap_base; multiport.irq .port1 .mask1 .match1 ... .port4 .mask4 .match4 .port_monitor
// .reserved (hex, 128 bytes); esp.flow_on .flow_off .rx_trigger .tx_trigger .pio_threshold
// .rx_timeout .dma_channel; wild (the last mask the program set); rs485.flags
// (missing: rts_on_send where the driver has RS-485, the serial core's state at boot)
// .delay_rts_before_send .delay_rts_after_send .addr_recv .addr_dest .padding (hex,
// the 18 bytes after the addresses).
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "emulator.h"

namespace emu {
namespace {

// The Hayes ESP driver's record and requests left the kernel headers with the
// driver; their layout is the driver's, the same on every processor.
struct hayes_esp_config {
    std::int16_t flow_on;
    std::int16_t flow_off;
    std::int16_t rx_trigger;
    std::int16_t tx_trigger;
    std::int16_t pio_threshold;
    std::uint8_t rx_timeout;
    std::int8_t dma_channel;
};
static_assert(sizeof(hayes_esp_config) == 12);
static_assert(offsetof(hayes_esp_config, rx_timeout) == 10);
static_assert(offsetof(hayes_esp_config, dma_channel) == 11);
constexpr unsigned long TIOCGHAYESESP = 0x545E;
constexpr unsigned long TIOCSHAYESESP = 0x545F;

// The flag bits a serial_struct carries: what serial_core lets TIOCSSERIAL
// change, what a caller that is not root may change there, and what a USB
// serial driver keeps (ASYNC_FLAGS).
constexpr std::uint32_t UPF_CHANGE_MASK = 0x17FFF;
constexpr std::uint32_t UPF_USR_MASK = ASYNC_SPD_MASK | ASYNC_LOW_LATENCY;
constexpr std::uint32_t USB_SERIAL_FLAGS = ASYNC_FLAGS;
constexpr std::uint32_t USB_SERIAL_USR_MASK = ASYNC_USR_MASK;

// A field of a record: an integer of its own width in the processor's byte
// order, or a block of bytes kept as hexadecimal.
struct Field {
    const char* name;
    size_t offset;
    size_t width;
    bool is_signed;
    bool blob;
};

#define RECORD_FIELD(record, name, member)                                          \
    Field {                                                                         \
        name, offsetof(record, member), sizeof(record::member),                     \
            std::is_signed_v<std::remove_extent_t<decltype(record::member)>>, false \
    }

const Field serial_fields[] = {
    RECORD_FIELD(serial_struct, "type", type),
    RECORD_FIELD(serial_struct, "line", line),
    RECORD_FIELD(serial_struct, "port", port),
    RECORD_FIELD(serial_struct, "irq", irq),
    RECORD_FIELD(serial_struct, "flags", flags),
    RECORD_FIELD(serial_struct, "xmit_fifo_size", xmit_fifo_size),
    RECORD_FIELD(serial_struct, "custom_divisor", custom_divisor),
    RECORD_FIELD(serial_struct, "baud_base", baud_base),
    RECORD_FIELD(serial_struct, "close_delay", close_delay),
    RECORD_FIELD(serial_struct, "io_type", io_type),
    // reserved_char is a plain char, whose sign differs between processors.
    Field{"reserved_char", offsetof(serial_struct, reserved_char), 1, false, false},
    RECORD_FIELD(serial_struct, "hub6", hub6),
    RECORD_FIELD(serial_struct, "closing_wait", closing_wait),
    RECORD_FIELD(serial_struct, "closing_wait2", closing_wait2),
    Field{"iomem_base", offsetof(serial_struct, iomem_base), sizeof(void*), false, false},
    RECORD_FIELD(serial_struct, "iomem_reg_shift", iomem_reg_shift),
    RECORD_FIELD(serial_struct, "port_high", port_high),
    RECORD_FIELD(serial_struct, "iomap_base", iomap_base),
};

const Field multiport_fields[] = {
    RECORD_FIELD(serial_multiport_struct, "multiport.irq", irq),
    RECORD_FIELD(serial_multiport_struct, "multiport.port1", port1),
    RECORD_FIELD(serial_multiport_struct, "multiport.mask1", mask1),
    RECORD_FIELD(serial_multiport_struct, "multiport.match1", match1),
    RECORD_FIELD(serial_multiport_struct, "multiport.port2", port2),
    RECORD_FIELD(serial_multiport_struct, "multiport.mask2", mask2),
    RECORD_FIELD(serial_multiport_struct, "multiport.match2", match2),
    RECORD_FIELD(serial_multiport_struct, "multiport.port3", port3),
    RECORD_FIELD(serial_multiport_struct, "multiport.mask3", mask3),
    RECORD_FIELD(serial_multiport_struct, "multiport.match3", match3),
    RECORD_FIELD(serial_multiport_struct, "multiport.port4", port4),
    RECORD_FIELD(serial_multiport_struct, "multiport.mask4", mask4),
    RECORD_FIELD(serial_multiport_struct, "multiport.match4", match4),
    RECORD_FIELD(serial_multiport_struct, "multiport.port_monitor", port_monitor),
    Field{"multiport.reserved", offsetof(serial_multiport_struct, reserved),
          sizeof(serial_multiport_struct::reserved), false, true},
};

const Field esp_fields[] = {
    RECORD_FIELD(hayes_esp_config, "esp.flow_on", flow_on),
    RECORD_FIELD(hayes_esp_config, "esp.flow_off", flow_off),
    RECORD_FIELD(hayes_esp_config, "esp.rx_trigger", rx_trigger),
    RECORD_FIELD(hayes_esp_config, "esp.tx_trigger", tx_trigger),
    RECORD_FIELD(hayes_esp_config, "esp.pio_threshold", pio_threshold),
    RECORD_FIELD(hayes_esp_config, "esp.rx_timeout", rx_timeout),
    RECORD_FIELD(hayes_esp_config, "esp.dma_channel", dma_channel),
};

#undef RECORD_FIELD

// The RS-485 record by the kernel's offsets: the addresses are the first two
// bytes of its padding, which older headers do not name.
const Field rs485_fields[] = {
    Field{"rs485.flags", offsetof(serial_rs485, flags), 4, false, false},
    Field{"rs485.delay_rts_before_send", offsetof(serial_rs485, delay_rts_before_send), 4, false,
          false},
    Field{"rs485.delay_rts_after_send", offsetof(serial_rs485, delay_rts_after_send), 4, false,
          false},
    Field{"rs485.addr_recv", offsetof(serial_rs485, padding), 1, false, false},
    Field{"rs485.addr_dest", offsetof(serial_rs485, padding) + 1, 1, false, false},
    Field{"rs485.padding", offsetof(serial_rs485, padding) + 2, sizeof(serial_rs485::padding) - 2,
          false, true},
};
static_assert(sizeof(serial_rs485) == 32);
static_assert(offsetof(serial_rs485, padding) == 12);

// The serial core's RS-485 flag bits (<linux/serial.h>; the addressing ones
// are missing from older headers).
constexpr std::uint32_t RS485_ENABLED = 1u << 0;
constexpr std::uint32_t RS485_RTS_ON_SEND = 1u << 1;
constexpr std::uint32_t RS485_RTS_AFTER_SEND = 1u << 2;
constexpr std::uint32_t RS485_RX_DURING_TX = 1u << 4;
constexpr std::uint32_t RS485_TERMINATE_BUS = 1u << 5;
constexpr std::uint32_t RS485_ADDRB = 1u << 6;
constexpr std::uint32_t RS485_ADDR_RECV = 1u << 7;
constexpr std::uint32_t RS485_ADDR_DEST = 1u << 8;
// Bits a driver may lack without a set being refused: they are dropped.
constexpr std::uint32_t RS485_LEGACY_FLAGS = RS485_ENABLED | RS485_RTS_ON_SEND |
                                             RS485_RTS_AFTER_SEND | RS485_RX_DURING_TX |
                                             RS485_TERMINATE_BUS;
constexpr std::uint32_t RS485_MAX_RTS_DELAY = 100;

// What a driver's rs485_supported holds.
struct Rs485Support {
    const char* name;
    std::uint32_t flags;
    bool delays;
};

const Rs485Support rs485_drivers[] = {
    {"none", 0, false},
    {"pl011", RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND | RS485_RX_DURING_TX, true},
    {"em485",
     RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND | RS485_RX_DURING_TX |
         RS485_TERMINATE_BUS,
     true},
    {"dw",
     RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND | RS485_RX_DURING_TX | RS485_ADDRB |
         RS485_ADDR_RECV | RS485_ADDR_DEST,
     false},
};

using State = std::vector<std::pair<std::string, std::string>>;

std::string lookup(const State& state, const std::string& key) {
    for (const auto& [k, v] : state)
        if (k == key)
            return v;
    return "";
}

void store(State& state, const std::string& key, const std::string& value) {
    for (auto& [k, v] : state)
        if (k == key) {
            v = value;
            return;
        }
    state.emplace_back(key, value);
}

void put_native(unsigned char* to, size_t width, unsigned long long value) {
    switch (width) {
        case 1: {
            auto v = static_cast<std::uint8_t>(value);
            std::memcpy(to, &v, 1);
            break;
        }
        case 2: {
            auto v = static_cast<std::uint16_t>(value);
            std::memcpy(to, &v, 2);
            break;
        }
        case 4: {
            auto v = static_cast<std::uint32_t>(value);
            std::memcpy(to, &v, 4);
            break;
        }
        default: {
            auto v = static_cast<std::uint64_t>(value);
            std::memcpy(to, &v, 8);
            break;
        }
    }
}

long long get_native(const unsigned char* from, size_t width, bool is_signed) {
    switch (width) {
        case 1: {
            std::uint8_t v;
            std::memcpy(&v, from, 1);
            return is_signed ? static_cast<std::int8_t>(v) : v;
        }
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, from, 2);
            return is_signed ? static_cast<std::int16_t>(v) : v;
        }
        case 4: {
            std::uint32_t v;
            std::memcpy(&v, from, 4);
            return is_signed ? static_cast<long long>(static_cast<std::int32_t>(v)) : v;
        }
        default: {
            std::uint64_t v;
            std::memcpy(&v, from, 8);
            return static_cast<long long>(v);
        }
    }
}

template <typename Record, size_t N>
Record encode(const std::string& device, const State& state, const Field (&fields)[N]) {
    unsigned char bytes[sizeof(Record)] = {};
    for (const Field& f : fields) {
        std::string text = lookup(state, f.name);
        if (f.blob) {
            for (size_t i = 0; i < f.width && 2 * i + 1 < text.size(); ++i) {
                auto byte = parse_unsigned(text.substr(2 * i, 2), 16);
                if (!byte)
                    config_error(device + ": " + f.name + " is not hexadecimal: " + text);
                bytes[f.offset + i] = static_cast<unsigned char>(*byte);
            }
            continue;
        }
        std::optional<long long> v = text.empty() ? 0 : parse_signed(text, 0);
        if (!v)
            config_error(device + ": " + f.name + " is not a number: " + text);
        put_native(bytes + f.offset, f.width, static_cast<unsigned long long>(*v));
    }
    Record record;
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

template <typename Record, size_t N>
void decode(State& state, const Field (&fields)[N], const Record& record) {
    unsigned char bytes[sizeof(Record)];
    std::memcpy(bytes, &record, sizeof bytes);
    for (const Field& f : fields) {
        if (f.blob) {
            std::string hex = hex_bytes(bytes + f.offset, f.width);
            std::string packed;
            for (char c : hex)
                if (c != ' ')
                    packed += c;
            store(state, f.name, packed);
            continue;
        }
        store(state, f.name, std::to_string(get_native(bytes + f.offset, f.width, f.is_signed)));
    }
}

// What a request of the program does to the port's state. `changed` says the
// state must be written back; a result other than 0 is an errno value.
struct Request {
    State& state;
    void* arg;
    bool changed = false;
};

class SerialModel;
using Handler = int (SerialModel::*)(Request&);

struct Ioctl {
    unsigned long number;
    const char* name;
    size_t in_size;  // the bytes the program hands in, logged
    Handler answer;  // nullptr: the driver does not know the request (ENOTTY)
};

// A state file's lines; false, with the line in *bad, for a line without '='.
bool parse_state(const std::string& text, State& state, std::string* bad = nullptr) {
    for (const std::string& line : split(text, '\n')) {
        if (line.empty())
            continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            if (bad != nullptr)
                *bad = line;
            return false;
        }
        state.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
}

// The I/O ports a port of the 8250 driver claims: none while its type is
// unknown or its registers are memory-mapped.
struct IoRegion {
    unsigned long from = 0;
    unsigned long to = 0;
};

bool io_region(long long type, long long io_type, long long port, long long reg_shift,
               IoRegion& region) {
    if (type == 0 || (io_type != SERIAL_IO_PORT && io_type != SERIAL_IO_HUB6) || reg_shift < 0 ||
        reg_shift > 16)
        return false;
    region.from = static_cast<unsigned long>(port);
    region.to = region.from + (8ul << reg_shift);
    return true;
}

// Whether another configured 8250 port holds I/O ports of the region. A
// sibling whose state cannot be read claims nothing: it is that test's
// business, not this port's.
bool region_claimed_by_another(const DeviceConfig& self, const IoRegion& wanted) {
    for (const DeviceConfig* other : configured_devices()) {
        if (other->kind != "serial" || other->get("driver", "8250") != "8250" ||
            other->get("state") == self.get("state"))
            continue;
        std::optional<std::string> text = read_whole_file(other->get("state"));
        State state;
        if (!text || !parse_state(*text, state))
            continue;
        auto number = [&](const char* name) {
            std::string v = lookup(state, name);
            return v.empty() ? std::optional<long long>(0) : parse_signed(v, 0);
        };
        auto type = number("type"), io_type = number("io_type"), port = number("port"),
             shift = number("iomem_reg_shift");
        IoRegion held;
        if (type && io_type && port && shift && io_region(*type, *io_type, *port, *shift, held) &&
            held.from < wanted.to && wanted.from < held.to)
            return true;
    }
    return false;
}

class SerialModel : public Model {
  public:
    explicit SerialModel(const DeviceConfig& conf) : Model(conf) {
        if (!conf.has("state"))
            config_error(conf.path + ": a serial port needs state=");
        std::string driver = conf.get("driver", "8250");
        if (driver == "8250")
            ioctls_ = serial8250_ioctls;
        else if (driver == "ftdi_sio")
            ioctls_ = ftdi_ioctls;
        else
            config_error(conf.path + ": driver=8250 or driver=ftdi_sio, not " + driver);
        usb_ = driver == "ftdi_sio";
        if (conf.has("uart") && conf.get("uart") != "none")
            config_error(conf.path + ": uart=none (an empty slot), not uart=" + conf.get("uart"));
        // A probe that finds nothing leaves the type; that is uart=none, not type 0.
        if (conf.get_number("autoconfig_type", 4) <= 0)
            config_error(conf.path +
                         ": autoconfig_type is the type of a UART; an empty slot "
                         "is uart=none");
        rdev_ = conf.get_device_number("rdev", usb_ ? "188:0" : "4:64");
        std::string rs485 = conf.get("rs485", "none");
        for (const Rs485Support& d : rs485_drivers)
            if (rs485 == d.name)
                rs485_ = &d;
        if (rs485_ == nullptr || (usb_ && rs485 != "none"))
            config_error(conf.path + ": rs485=none, pl011, em485 or dw (8250 only), not " + rs485);
        std::string privileged = conf.get("privileged", "yes");
        if (privileged != "yes" && privileged != "no" && privileged != "auto")
            config_error(conf.path + ": privileged=yes|no|auto");
        privileged_ = privileged == "yes" || (privileged == "auto" && ::geteuid() == 0);
        parse_failures();
    }

    int open(int flags, mode_t) override {
        std::string how = (flags & O_ACCMODE) == O_RDONLY   ? "r"
                          : (flags & O_ACCMODE) == O_WRONLY ? "w"
                                                            : "rw";
        if (flags & O_NONBLOCK)
            how += " nonblock";
        if (flags & O_NOCTTY)
            how += " noctty";
        int e = conf_.get_errno("open_errno", 0);
        if (usb_ && conf_.get("adapter") == "none")
            e = ENXIO;
        if (e != 0) {
            log_line("open " + conf_.path + " " + how + " -> " + errno_name(e));
            errno = e;
            return -1;
        }
        // The descriptor is a real one, so close and dup work; it is on the file
        // of the line's data, or else on the state file, read-only.
        int fd = conf_.has("data")
                     ? real::open(conf_.get("data").c_str(),
                                  O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644)
                     : real::open(conf_.get("state").c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        log_line("open " + conf_.path + " " + how);
        return fd;
    }

    int fstat(int fd, struct stat* st) override {
        if (real::fstat(fd, st) != 0)
            return -1;
        st->st_mode = S_IFCHR | 0660;
        st->st_rdev = rdev_;
        st->st_size = 0;
        return 0;
    }

    int ioctl(int, unsigned long request, void* arg) override {
        const Ioctl* known = nullptr;
        for (const Ioctl* i = ioctls_; i->name != nullptr; ++i)
            if (i->number == request)
                known = i;
        if (known == nullptr) {
            log_line("ioctl " + conf_.path + " unknown 0x" + hex_number(request) + " -> ENOTTY");
            errno = ENOTTY;
            return -1;
        }
        std::string line = "ioctl " + conf_.path + " " + known->name;
        if (known->in_size != 0)
            line += " " + (arg == nullptr ? std::string("null") : hex_bytes(arg, known->in_size));
        unsigned& calls = call_counts_[request];
        ++calls;
        int e = injected_errno(known->name, request, calls);
        State state = load();
        Request r{state, arg};
        if (e == 0)
            e = known->answer == nullptr ? ENOTTY : (this->*known->answer)(r);
        if (e != 0) {
            log_line(line + " -> " + errno_name(e));
            errno = e;
            return -1;
        }
        if (r.changed)
            save(state);
        log_line(line);
        return 0;
    }

  private:
    struct Failure {
        std::string name;
        int err;
        unsigned from_call;
    };

    // The PC serial driver (serial_core over 8250).

    int tiocgserial(Request& r) {
        auto record = encode<serial_struct>(conf_.path, r.state, serial_fields);
        std::memcpy(r.arg, &record, sizeof record);
        return 0;
    }

    int tiocsserial(Request& r) {
        serial_struct given;
        std::memcpy(&given, r.arg, sizeof given);
        const auto held = encode<serial_struct>(conf_.path, r.state, serial_fields);
#if defined(__i386__) || defined(__x86_64__)
        // On the PC, line 2 is cascaded to 9: the kernel canonicalises an irq of 2.
        if (given.irq == 2)
            given.irq = 9;
#endif
        auto flags = static_cast<std::uint32_t>(given.flags);
        auto old_flags = static_cast<std::uint32_t>(held.flags);
        // serial_core counts the type and the way the UART is reached as its port.
        bool change_port = given.port != held.port || given.type != held.type ||
                           given.io_type != held.io_type || given.hub6 != held.hub6 ||
                           given.iomem_base != held.iomem_base ||
                           given.iomem_reg_shift != held.iomem_reg_shift;
        bool change_irq = given.irq != held.irq;
        if (!privileged_) {
            bool other_flags = ((flags ^ old_flags) & UPF_CHANGE_MASK & ~UPF_USR_MASK) != 0;
            bool fifo = given.xmit_fifo_size != 0 && given.xmit_fifo_size != held.xmit_fifo_size;
            if (change_port || change_irq || given.baud_base != held.baud_base ||
                given.close_delay != held.close_delay || given.closing_wait != held.closing_wait ||
                fifo || other_flags)
                return EPERM;
            serial_struct kept = held;
            kept.flags = static_cast<int>((old_flags & ~UPF_USR_MASK) | (flags & UPF_USR_MASK));
            kept.custom_divisor = given.custom_divisor;
            decode(r.state, serial_fields, kept);
            r.changed = true;
            return 0;
        }
        bool known_type = given.type >= 0 && given.type != 5 && given.type != 9;
        if (given.irq < 0 || given.irq >= conf_.get_number("nr_irqs", 4096) ||
            given.baud_base < 9600 || !known_type)
            return EINVAL;
        if ((change_port || change_irq) && conf_.get("held_open") == "yes")
            return EBUSY;
        // The port's own I/O ports are given up first; the new ones must be free.
        IoRegion wanted;
        if (change_port &&
            io_region(given.type, given.io_type, given.port, given.iomem_reg_shift, wanted) &&
            region_claimed_by_another(conf_, wanted))
            return EBUSY;
        given.flags = static_cast<int>((old_flags & ~UPF_CHANGE_MASK) | (flags & UPF_CHANGE_MASK));
        decode(r.state, serial_fields, given);
        r.changed = true;
        return 0;
    }

    int tiocserconfig(Request& r) {
        if (!privileged_)
            return EPERM;
        if (conf_.get("held_open") == "yes")
            return EBUSY;
        // Where no UART answers, the probe finds nothing and changes nothing.
        if (conf_.get("uart") == "none")
            return 0;
        auto record = encode<serial_struct>(conf_.path, r.state, serial_fields);
        record.type = static_cast<int>(conf_.get_number("autoconfig_type", 4));
        if (record.flags & static_cast<int>(ASYNC_AUTO_IRQ))
            record.irq = static_cast<int>(conf_.get_number("autoconfig_irq", 4));
        decode(r.state, serial_fields, record);
        r.changed = true;
        return 0;
    }

    // Today's kernels know none of the requests below; a port whose UART
    // type is unknown is never started, and its tty answers EIO first.
    int unknown_today(Request& r) {
        auto record = encode<serial_struct>(conf_.path, r.state, serial_fields);
        return record.type == 0 ? EIO : ENOTTY;
    }

    int tiocsergetmulti(Request& r) {
        if (conf_.get("requests") == "today")
            return unknown_today(r);
        auto record = encode<serial_multiport_struct>(conf_.path, r.state, multiport_fields);
        std::memcpy(r.arg, &record, sizeof record);
        return 0;
    }

    int tiocsersetmulti(Request& r) {
        if (conf_.get("requests") == "today")
            return unknown_today(r);
        serial_multiport_struct record;
        std::memcpy(&record, r.arg, sizeof record);
        decode(r.state, multiport_fields, record);
        r.changed = true;
        return 0;
    }

    int tiocghayesesp(Request& r) {
        if (conf_.get("requests") == "today")
            return unknown_today(r);
        if (conf_.get("esp") != "yes")
            return ENOTTY;
        auto record = encode<hayes_esp_config>(conf_.path, r.state, esp_fields);
        std::memcpy(r.arg, &record, sizeof record);
        return 0;
    }

    int tiocshayesesp(Request& r) {
        if (conf_.get("requests") == "today")
            return unknown_today(r);
        if (conf_.get("esp") != "yes")
            return ENOTTY;
        hayes_esp_config record;
        std::memcpy(&record, r.arg, sizeof record);
        decode(r.state, esp_fields, record);
        r.changed = true;
        return 0;
    }

    int tiocserswild(Request& r) {
        if (conf_.get("requests") == "today")
            return unknown_today(r);
        int mask;
        std::memcpy(&mask, r.arg, sizeof mask);
        store(r.state, "wild", std::to_string(mask));
        r.changed = true;
        return 0;
    }

    int tiocsergwild(Request& r) {
        if (conf_.get("requests") == "today")
            return unknown_today(r);
        auto mask = static_cast<int>(conf_.get_number("wild_mask", 0));
        std::memcpy(r.arg, &mask, sizeof mask);
        return 0;
    }

    // RS-485, as serial_core keeps it for the port.

    serial_rs485 held_rs485(const State& state) const {
        auto record = encode<serial_rs485>(conf_.path, state, rs485_fields);
        if (rs485_->flags != 0 && lookup(state, "rs485.flags").empty())
            record.flags = RS485_RTS_ON_SEND;
        return record;
    }

    int tiocgrs485(Request& r) {
        if (encode<serial_struct>(conf_.path, r.state, serial_fields).type == 0)
            return EIO;
        if (r.arg == nullptr)
            return EFAULT;
        serial_rs485 record = held_rs485(r.state);
        std::memcpy(r.arg, &record, sizeof record);
        return 0;
    }

    int tiocsrs485(Request& r) {
        if (encode<serial_struct>(conf_.path, r.state, serial_fields).type == 0)
            return EIO;
        if (!(rs485_->flags & RS485_ENABLED))
            return ENOTTY;
        if (r.arg == nullptr)
            return EFAULT;
        unsigned char bytes[sizeof(serial_rs485)];
        std::memcpy(bytes, r.arg, sizeof bytes);
        std::uint32_t flags, before, after;
        std::memcpy(&flags, bytes, 4);
        std::memcpy(&before, bytes + 4, 4);
        std::memcpy(&after, bytes + 8, 4);
        std::uint8_t addr_recv = bytes[12], addr_dest = bytes[13];

        if (flags & ~RS485_LEGACY_FLAGS & ~rs485_->flags)
            return EINVAL;
        if (!(flags & RS485_ADDRB) && (flags & (RS485_ADDR_RECV | RS485_ADDR_DEST)))
            return EINVAL;
        if ((!(flags & RS485_ADDR_RECV) && addr_recv) || (!(flags & RS485_ADDR_DEST) && addr_dest))
            return EINVAL;

        if (!(flags & RS485_ENABLED)) {
            std::memset(bytes, 0, sizeof bytes);
        } else {
            flags &= rs485_->flags;
            if (!(flags & RS485_RTS_ON_SEND) == !(flags & RS485_RTS_AFTER_SEND)) {
                bool on_send = rs485_->flags & RS485_RTS_ON_SEND;
                flags &= ~(RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND);
                flags |= on_send ? RS485_RTS_ON_SEND : RS485_RTS_AFTER_SEND;
                log_line("kernel " + conf_.path + ": invalid RTS setting, using " +
                         (on_send ? "RTS_ON_SEND" : "RTS_AFTER_SEND") + " instead");
            }
            for (std::uint32_t* delay : {&before, &after}) {
                if (!rs485_->delays)
                    *delay = 0;
                else if (*delay > RS485_MAX_RTS_DELAY) {
                    *delay = RS485_MAX_RTS_DELAY;
                    log_line("kernel " + conf_.path + ": RTS delay clamped to 100 ms");
                }
            }
            std::memcpy(bytes, &flags, 4);
            std::memcpy(bytes + 4, &before, 4);
            std::memcpy(bytes + 8, &after, 4);
            std::memset(bytes + 14, 0, sizeof bytes - 14);
        }
        serial_rs485 kept;
        std::memcpy(&kept, bytes, sizeof kept);
        decode(r.state, rs485_fields, kept);
        r.changed = true;
        std::memcpy(r.arg, &kept, sizeof kept);
        return 0;
    }

    // An FTDI adapter under usbserial and ftdi_sio. The delays are usbserial's,
    // the rest the FTDI driver's; the record starts from zeros.

    static long long delay(const State& state, const char* name, long long fallback) {
        std::string text = lookup(state, name);
        return text.empty() ? fallback : parse_signed(text, 0).value_or(fallback);
    }

    int ftdi_tiocgserial(Request& r) {
        serial_struct record{};
        const auto held = encode<serial_struct>(conf_.path, r.state, serial_fields);
        record.line = held.line;
        record.flags = held.flags;
        record.custom_divisor = held.custom_divisor;
        record.baud_base = 24000000;
        record.close_delay = static_cast<unsigned short>(delay(r.state, "close_delay", 50));
        record.closing_wait = static_cast<unsigned short>(delay(r.state, "closing_wait", 3000));
        std::memcpy(r.arg, &record, sizeof record);
        return 0;
    }

    int ftdi_tiocsserial(Request& r) {
        serial_struct given;
        std::memcpy(&given, r.arg, sizeof given);
        auto held = encode<serial_struct>(conf_.path, r.state, serial_fields);
        held.close_delay = static_cast<unsigned short>(delay(r.state, "close_delay", 50));
        held.closing_wait = static_cast<unsigned short>(delay(r.state, "closing_wait", 3000));
        if (!privileged_) {
            if (given.close_delay != held.close_delay || given.closing_wait != held.closing_wait)
                return EPERM;
            if ((static_cast<std::uint32_t>(given.flags ^ held.flags)) & ~USB_SERIAL_USR_MASK)
                return EPERM;
        }
        held.flags = static_cast<int>(static_cast<std::uint32_t>(given.flags) & USB_SERIAL_FLAGS);
        held.custom_divisor = given.custom_divisor;
        held.close_delay = given.close_delay;
        held.closing_wait = given.closing_wait;
        decode(r.state, serial_fields, held);
        r.changed = true;
        return 0;
    }

    static constexpr Ioctl serial8250_ioctls[] = {
        {TIOCGSERIAL, "TIOCGSERIAL", 0, &SerialModel::tiocgserial},
        {TIOCSSERIAL, "TIOCSSERIAL", sizeof(serial_struct), &SerialModel::tiocsserial},
        {TIOCSERCONFIG, "TIOCSERCONFIG", 0, &SerialModel::tiocserconfig},
        {TIOCSERGWILD, "TIOCSERGWILD", 0, &SerialModel::tiocsergwild},
        {TIOCSERSWILD, "TIOCSERSWILD", sizeof(int), &SerialModel::tiocserswild},
        {TIOCSERGETMULTI, "TIOCSERGETMULTI", 0, &SerialModel::tiocsergetmulti},
        {TIOCSERSETMULTI, "TIOCSERSETMULTI", sizeof(serial_multiport_struct),
         &SerialModel::tiocsersetmulti},
        {TIOCGHAYESESP, "TIOCGHAYESESP", 0, &SerialModel::tiocghayesesp},
        {TIOCSHAYESESP, "TIOCSHAYESESP", sizeof(hayes_esp_config), &SerialModel::tiocshayesesp},
        {TIOCGRS485, "TIOCGRS485", 0, &SerialModel::tiocgrs485},
        {TIOCSRS485, "TIOCSRS485", sizeof(serial_rs485), &SerialModel::tiocsrs485},
        {0, nullptr, 0, nullptr},
    };

    static constexpr Ioctl ftdi_ioctls[] = {
        {TIOCGSERIAL, "TIOCGSERIAL", 0, &SerialModel::ftdi_tiocgserial},
        {TIOCSSERIAL, "TIOCSSERIAL", sizeof(serial_struct), &SerialModel::ftdi_tiocsserial},
        {TIOCSERCONFIG, "TIOCSERCONFIG", 0, nullptr},
        {TIOCSERGWILD, "TIOCSERGWILD", 0, nullptr},
        {TIOCSERSWILD, "TIOCSERSWILD", sizeof(int), nullptr},
        {TIOCSERGETMULTI, "TIOCSERGETMULTI", 0, nullptr},
        {TIOCSERSETMULTI, "TIOCSERSETMULTI", sizeof(serial_multiport_struct), nullptr},
        {TIOCGHAYESESP, "TIOCGHAYESESP", 0, nullptr},
        {TIOCSHAYESESP, "TIOCSHAYESESP", sizeof(hayes_esp_config), nullptr},
        {TIOCGRS485, "TIOCGRS485", 0, nullptr},
        {TIOCSRS485, "TIOCSRS485", sizeof(serial_rs485), nullptr},
        {0, nullptr, 0, nullptr},
    };

    void parse_failures() {
        std::string text = conf_.get("fail");
        for (const std::string& item : split(text, ',')) {
            auto c1 = item.find(':');
            if (c1 == std::string::npos)
                config_error(conf_.path + ": fail=NAME:ERRNO[:N], not " + item);
            auto c2 = item.find(':', c1 + 1);
            unsigned from = 1;
            if (c2 != std::string::npos)
                from =
                    static_cast<unsigned>(std::strtoul(item.substr(c2 + 1).c_str(), nullptr, 10));
            failures_.push_back(
                {item.substr(0, c1), conf_.errno_value(item.substr(c1 + 1, c2 - c1 - 1)), from});
        }
    }

    int injected_errno(const char* name, unsigned long request, unsigned calls) const {
        for (const auto& f : failures_)
            if ((f.name == name || f.name == "0x" + hex_number(request)) && calls >= f.from_call)
                return f.err;
        return 0;
    }

    State load() const {
        State state;
        std::optional<std::string> text = read_whole_file(conf_.get("state"));
        if (!text)
            config_error(conf_.path + ": cannot read the state file");
        std::string bad;
        if (!parse_state(*text, state, &bad))
            config_error(conf_.path + ": state line without '=': " + bad);
        return state;
    }

    void save(const State& state) const {
        std::string text;
        for (const auto& [k, v] : state)
            text += k + "=" + v + "\n";
        if (!replace_file(conf_.get("state"), text))
            config_error(conf_.path + ": cannot write the state file");
    }

    const Ioctl* ioctls_ = nullptr;
    const Rs485Support* rs485_ = nullptr;
    bool usb_ = false;
    bool privileged_ = true;
    dev_t rdev_ = 0;
    std::vector<Failure> failures_;
    std::map<unsigned long, unsigned> call_counts_;
};

}  // namespace

std::unique_ptr<Model> make_serial_model(const DeviceConfig& conf) {
    return std::make_unique<SerialModel>(conf);
}

}  // namespace emu
