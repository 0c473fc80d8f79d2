// SPDX-License-Identifier: GPL-2.0-or-later
// A port whose driver records live in memory, for running the interpreter's
// record work in-process (unit tests, fuzzers).
#pragma once

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "serial_driver.h"

namespace lineconf_tests {

// Command words as a shell hands them over.
struct Words {
    std::vector<std::string> text;
    std::vector<char*> pointers;
    explicit Words(std::vector<std::string> words) : text(std::move(words)) {
        for (auto& w : text)
            pointers.push_back(w.data());
    }
    std::span<char* const> span() const { return {pointers.data(), pointers.size()}; }
};

class MemoryPort final : public lineconf::PortDriver {
  public:
    serial_struct serial{};
    serial_multiport_struct multiport{};
    lineconf::hayes_esp_config esp{};
    bool has_esp = true;
    int wild = 0;
    int serial_writes = 0;
    int esp_writes = 0;
    int multiport_writes = 0;
    // What the driver makes of a record it is given; by default it keeps all of it.
    void (*keep)(serial_struct& held, const serial_struct& given) = nullptr;

    int get_serial(serial_struct* record) override {
        std::memcpy(record, &serial, sizeof serial);
        return 0;
    }
    int set_serial(const serial_struct* record) override {
        if (keep != nullptr)
            keep(serial, *record);
        else
            std::memcpy(&serial, record, sizeof serial);
        ++serial_writes;
        return 0;
    }
    // The probe finds a 16550A.
    int autoconfigure() override {
        serial.type = 4;
        return 0;
    }
    int get_multiport(serial_multiport_struct* record) override {
        std::memcpy(record, &multiport, sizeof multiport);
        return 0;
    }
    int set_multiport(const serial_multiport_struct* record) override {
        std::memcpy(&multiport, record, sizeof multiport);
        ++multiport_writes;
        return 0;
    }
    int get_esp(lineconf::hayes_esp_config* record) override {
        if (!has_esp) {
            errno = ENOTTY;
            return -1;
        }
        std::memcpy(record, &esp, sizeof esp);
        return 0;
    }
    int set_esp(const lineconf::hayes_esp_config* record) override {
        std::memcpy(&esp, record, sizeof esp);
        ++esp_writes;
        return 0;
    }
    // RS-485 as a driver with an RS-485 mode keeps it; has_rs485 false is
    // the PC's 8250 (zeros, and ENOTTY to a set).
    serial_rs485 rs485{};
    bool has_rs485 = true;
    int rs485_writes = 0;
    // What the driver makes of an RS-485 record; by default it keeps all of it.
    void (*keep_rs485)(serial_rs485& given) = nullptr;
    int ask_rs485() override {
        if (!has_rs485) {
            errno = ENOTTY;
            return -1;
        }
        return 0;
    }
    int get_rs485(serial_rs485* record) override {
        std::memcpy(record, &rs485, sizeof rs485);
        return 0;
    }
    int set_rs485(serial_rs485* record) override {
        if (!has_rs485) {
            errno = ENOTTY;
            return -1;
        }
        if (keep_rs485 != nullptr)
            keep_rs485(*record);
        std::memcpy(&rs485, record, sizeof rs485);
        ++rs485_writes;
        return 0;
    }
    int set_wild(int* mask) override {
        wild = *mask;
        return 0;
    }
    int get_wild(int* mask) override {
        *mask = wild;
        return 0;
    }
};

}  // namespace lineconf_tests
