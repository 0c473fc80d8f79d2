// SPDX-License-Identifier: GPL-2.0-or-later
// A serial port of the Linux serial driver, seen as a character device, with
// its records kept in a text state file that survives between runs: a test
// sets a port up, runs a program, and reads back what it wrote.
//
// The records are laid out here from the x86-64 kernel ABI by byte offset
// (serial_struct 72 bytes, serial_multiport_struct 168, the Hayes ESP driver's
// hayes_esp_config 12), and the ioctls are matched by number, so a program
// with a wrong layout or number fails its tests.
//
// Parameters:
//   state=FILE          the state file (required); lines "field=value", missing fields 0
//   rdev=MAJ:MIN        device number (default 4:64)
//   open_errno=E        every open fails with E
//   fail=NAME:E[:N],..  the ioctl NAME fails with E, from its Nth call in a process on
//                       (default 1); NAME is TIOCGSERIAL, TIOCSERGETMULTI, ... or a number
//   esp=yes             the Hayes ESP driver runs the port (otherwise its ioctls answer ENOTTY)
//   autoconfig_type=N   the UART type the probe finds (default 4, a 16550A)
//   autoconfig_irq=N    the interrupt it finds when auto_irq (0x80) is set (default 4)
//   wild_mask=N         the mask the driver keeps after a wild-interrupt scan (default 0)
//
// State fields: type line port irq flags xmit_fifo_size custom_divisor baud_base close_delay
// io_type reserved_char hub6 closing_wait closing_wait2 serial_rest (hex, bytes 44-71);
// multiport.irq .port1 .mask1 .match1 .pad1 ... .port4 .mask4 .match4 .pad4 .port_monitor
// .reserved (hex, 128 bytes); esp.flow_on .flow_off .rx_trigger .tx_trigger .pio_threshold
// .rx_timeout .dma_channel; wild (the last mask the program set).
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "emulator.h"

namespace emu {
namespace {

constexpr unsigned long GET_SERIAL = 0x541E;
constexpr unsigned long SET_SERIAL = 0x541F;
constexpr unsigned long SER_CONFIG = 0x5453;
constexpr unsigned long SER_GET_WILD = 0x5454;
constexpr unsigned long SER_SET_WILD = 0x5455;
constexpr unsigned long SER_GET_MULTI = 0x545A;
constexpr unsigned long SER_SET_MULTI = 0x545B;
constexpr unsigned long GET_HAYES_ESP = 0x545E;
constexpr unsigned long SET_HAYES_ESP = 0x545F;

constexpr size_t SERIAL_SIZE = 72;
constexpr size_t MULTIPORT_SIZE = 168;
constexpr size_t ESP_SIZE = 12;

const std::pair<unsigned long, const char*> ioctl_names[] = {
    {GET_SERIAL, "TIOCGSERIAL"},        {SET_SERIAL, "TIOCSSERIAL"},
    {SER_CONFIG, "TIOCSERCONFIG"},      {SER_GET_WILD, "TIOCSERGWILD"},
    {SER_SET_WILD, "TIOCSERSWILD"},     {SER_GET_MULTI, "TIOCSERGETMULTI"},
    {SER_SET_MULTI, "TIOCSERSETMULTI"}, {GET_HAYES_ESP, "TIOCGHAYESESP"},
    {SET_HAYES_ESP, "TIOCSHAYESESP"},
};

// A field of a record: a little-endian integer of width 1, 2 or 4, or a
// block of bytes kept as hexadecimal.
struct Field {
    const char* name;
    size_t offset;
    size_t width;
    bool is_signed;
    bool blob;
};

const Field serial_fields[] = {
    {"type", 0, 4, true, false},
    {"line", 4, 4, true, false},
    {"port", 8, 4, false, false},
    {"irq", 12, 4, true, false},
    {"flags", 16, 4, true, false},
    {"xmit_fifo_size", 20, 4, true, false},
    {"custom_divisor", 24, 4, true, false},
    {"baud_base", 28, 4, true, false},
    {"close_delay", 32, 2, false, false},
    {"io_type", 34, 1, false, false},
    {"reserved_char", 35, 1, false, false},
    {"hub6", 36, 4, true, false},
    {"closing_wait", 40, 2, false, false},
    {"closing_wait2", 42, 2, false, false},
    {"serial_rest", 44, 28, false, true},
};

const Field multiport_fields[] = {
    {"multiport.irq", 0, 4, true, false},         {"multiport.port1", 4, 4, true, false},
    {"multiport.mask1", 8, 1, false, false},      {"multiport.match1", 9, 1, false, false},
    {"multiport.pad1", 10, 2, false, true},       {"multiport.port2", 12, 4, true, false},
    {"multiport.mask2", 16, 1, false, false},     {"multiport.match2", 17, 1, false, false},
    {"multiport.pad2", 18, 2, false, true},       {"multiport.port3", 20, 4, true, false},
    {"multiport.mask3", 24, 1, false, false},     {"multiport.match3", 25, 1, false, false},
    {"multiport.pad3", 26, 2, false, true},       {"multiport.port4", 28, 4, true, false},
    {"multiport.mask4", 32, 1, false, false},     {"multiport.match4", 33, 1, false, false},
    {"multiport.pad4", 34, 2, false, true},       {"multiport.port_monitor", 36, 4, true, false},
    {"multiport.reserved", 40, 128, false, true},
};

const Field esp_fields[] = {
    {"esp.flow_on", 0, 2, true, false},       {"esp.flow_off", 2, 2, true, false},
    {"esp.rx_trigger", 4, 2, true, false},    {"esp.tx_trigger", 6, 2, true, false},
    {"esp.pio_threshold", 8, 2, true, false}, {"esp.rx_timeout", 10, 1, false, false},
    {"esp.dma_channel", 11, 1, true, false},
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

template <size_t N>
std::vector<unsigned char> encode(const State& state, const Field (&fields)[N], size_t size) {
    std::vector<unsigned char> bytes(size, 0);
    for (const Field& f : fields) {
        std::string text = lookup(state, f.name);
        if (f.blob) {
            for (size_t i = 0; i < f.width && 2 * i + 1 < text.size(); ++i)
                bytes[f.offset + i] = static_cast<unsigned char>(
                    std::strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
            continue;
        }
        long long v = text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 0);
        auto u = static_cast<unsigned long long>(v);
        for (size_t i = 0; i < f.width; ++i)
            bytes[f.offset + i] = static_cast<unsigned char>(u >> (8 * i));
    }
    return bytes;
}

template <size_t N>
void decode(State& state, const Field (&fields)[N], const unsigned char* bytes) {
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
        unsigned long long u = 0;
        for (size_t i = 0; i < f.width; ++i)
            u |= static_cast<unsigned long long>(bytes[f.offset + i]) << (8 * i);
        long long v = static_cast<long long>(u);
        if (f.is_signed && (u >> (8 * f.width - 1)) & 1)
            v -= 1LL << (8 * f.width);
        store(state, f.name, std::to_string(v));
    }
}

class SerialModel : public Model {
  public:
    explicit SerialModel(const DeviceConfig& conf) : Model(conf) {
        if (!conf.has("state"))
            config_error(conf.path + ": a serial port needs state=");
        rdev_ = conf.get_device_number("rdev", "4:64");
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
        if (e != 0) {
            log_line("open " + conf_.path + " " + how + " -> " + errno_name(e));
            errno = e;
            return -1;
        }
        int fd = real::open(conf_.get("state").c_str(), O_RDONLY | O_CLOEXEC, 0);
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
        const char* name = nullptr;
        for (const auto& [number, n] : ioctl_names)
            if (number == request)
                name = n;
        if (name == nullptr) {
            log_line("ioctl " + conf_.path + " unknown 0x" + hex_number(request) + " -> ENOTTY");
            errno = ENOTTY;
            return -1;
        }
        std::string line = "ioctl " + conf_.path + " " + name;
        unsigned& calls = call_counts_[request];
        ++calls;
        int injected = injected_errno(name, request, calls);
        bool esp_request = request == GET_HAYES_ESP || request == SET_HAYES_ESP;
        if (injected == 0 && esp_request && conf_.get("esp") != "yes")
            injected = ENOTTY;

        State state = load();
        bool changed = false;
        auto* bytes = static_cast<unsigned char*>(arg);
        size_t in_size = request == SET_SERIAL      ? SERIAL_SIZE
                         : request == SER_SET_MULTI ? MULTIPORT_SIZE
                         : request == SET_HAYES_ESP ? ESP_SIZE
                         : request == SER_SET_WILD  ? 4
                                                    : 0;
        if (in_size != 0)
            line += " " + hex_bytes(bytes, in_size);
        if (injected != 0) {
            log_line(line + " -> " + errno_name(injected));
            errno = injected;
            return -1;
        }
        switch (request) {
            case GET_SERIAL:
                put(bytes, encode(state, serial_fields, SERIAL_SIZE));
                break;
            case SET_SERIAL: {
                // On the PC, line 2 is cascaded to 9: the x86 serial driver
                // canonicalises an irq of 2 to 9 when a port is set.
                std::vector<unsigned char> record(bytes, bytes + SERIAL_SIZE);
                if (get_le32(record.data() + 12) == 2)
                    put_le32(record.data() + 12, 9);
                decode(state, serial_fields, record.data());
                changed = true;
                break;
            }
            case SER_CONFIG: {
                auto record = encode(state, serial_fields, SERIAL_SIZE);
                put_le32(record.data(),
                         static_cast<std::uint32_t>(conf_.get_number("autoconfig_type", 4)));
                if (get_le32(record.data() + 16) & 0x80)
                    put_le32(record.data() + 12,
                             static_cast<std::uint32_t>(conf_.get_number("autoconfig_irq", 4)));
                decode(state, serial_fields, record.data());
                changed = true;
                break;
            }
            case SER_GET_MULTI:
                put(bytes, encode(state, multiport_fields, MULTIPORT_SIZE));
                break;
            case SER_SET_MULTI:
                decode(state, multiport_fields, bytes);
                changed = true;
                break;
            case GET_HAYES_ESP:
                put(bytes, encode(state, esp_fields, ESP_SIZE));
                break;
            case SET_HAYES_ESP:
                decode(state, esp_fields, bytes);
                changed = true;
                break;
            case SER_SET_WILD:
                store(state, "wild", std::to_string(static_cast<std::int32_t>(get_le32(bytes))));
                changed = true;
                break;
            case SER_GET_WILD:
                put_le32(bytes, static_cast<std::uint32_t>(conf_.get_number("wild_mask", 0)));
                break;
        }
        if (changed)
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

    static void put(unsigned char* to, const std::vector<unsigned char>& from) {
        std::memcpy(to, from.data(), from.size());
    }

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
        for (const std::string& line : split(*text, '\n')) {
            auto eq = line.find('=');
            if (!line.empty() && eq == std::string::npos)
                config_error(conf_.path + ": state line without '=': " + line);
            if (!line.empty())
                state.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
        return state;
    }

    void save(const State& state) const {
        std::string text;
        for (const auto& [k, v] : state)
            text += k + "=" + v + "\n";
        if (!replace_file(conf_.get("state"), text))
            config_error(conf_.path + ": cannot write the state file");
    }

    dev_t rdev_ = 0;
    std::vector<Failure> failures_;
    std::map<unsigned long, unsigned> call_counts_;
};

}  // namespace

std::unique_ptr<Model> make_serial_model(const DeviceConfig& conf) {
    return std::make_unique<SerialModel>(conf);
}

}  // namespace emu
