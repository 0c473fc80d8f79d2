// SPDX-License-Identifier: GPL-2.0-or-later
// Every call lineconf makes to the serial driver, behind one small interface,
// so the interpreter's record work can also run over records held in memory.
#pragma once

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace lineconf {

// The Hayes ESP driver's record and ioctls left the kernel headers with the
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

static_assert(offsetof(serial_struct, flags) == 16);
static_assert(offsetof(serial_struct, close_delay) == 32);
static_assert(offsetof(serial_struct, closing_wait) == 40);
static_assert(offsetof(serial_multiport_struct, port_monitor) == 36);
static_assert(sizeof(serial_multiport_struct) == 168);
static_assert(offsetof(serial_rs485, delay_rts_after_send) == 8);
static_assert(sizeof(serial_rs485) == 32);

// Each call returns 0, or -1 with errno set.
class PortDriver {
  public:
    virtual ~PortDriver() = default;
    virtual int get_serial(serial_struct* record) = 0;
    virtual int set_serial(const serial_struct* record) = 0;
    virtual int autoconfigure() = 0;
    virtual int get_multiport(serial_multiport_struct* record) = 0;
    virtual int set_multiport(const serial_multiport_struct* record) = 0;
    virtual int get_esp(hayes_esp_config* record) = 0;
    virtual int set_esp(const hayes_esp_config* record) = 0;
    virtual int set_wild(int* mask) = 0;
    virtual int get_wild(int* mask) = 0;
    // 0 when the port's driver has an RS-485 mode; -1 with errno ENOTTY when
    // it has none, or another errno when the port cannot say.
    virtual int ask_rs485() = 0;
    virtual int get_rs485(serial_rs485* record) = 0;
    // The driver hands back, in the record, what it kept of it.
    virtual int set_rs485(serial_rs485* record) = 0;
};

// A serial device node, opened for reading and writing without blocking and
// closed again when the object goes.
class DevicePort final : public PortDriver {
  public:
    explicit DevicePort(const char* path);
    ~DevicePort() override;
    DevicePort(const DevicePort&) = delete;
    DevicePort& operator=(const DevicePort&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // Why the open failed (an errno value).
    int open_error() const { return open_error_; }

    int get_serial(serial_struct* record) override;
    int set_serial(const serial_struct* record) override;
    int autoconfigure() override;
    int get_multiport(serial_multiport_struct* record) override;
    int set_multiport(const serial_multiport_struct* record) override;
    int get_esp(hayes_esp_config* record) override;
    int set_esp(const hayes_esp_config* record) override;
    int set_wild(int* mask) override;
    int get_wild(int* mask) override;
    int ask_rs485() override;
    int get_rs485(serial_rs485* record) override;
    int set_rs485(serial_rs485* record) override;

  private:
    int fd_;
    int open_error_ = 0;
};

}  // namespace lineconf
