// SPDX-License-Identifier: GPL-2.0-or-later
// The interpreter's record work in-process, over a port held in memory: the
// verdicts it hands its caller and the fields it must carry back untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lineconf.h"
#include "memory_port.h"

namespace lineconf {
namespace {

using lineconf_tests::MemoryPort;

struct Words {
    std::vector<std::string> text;
    std::vector<char*> pointers;
    explicit Words(std::vector<std::string> words) : text(std::move(words)) {
        for (auto& w : text)
            pointers.push_back(w.data());
    }
    std::span<char* const> span() const { return {pointers.data(), pointers.size()}; }
};

MemoryPort filled_port() {
    MemoryPort port;
    std::memset(&port.serial, 0xA5, sizeof port.serial);
    port.serial.flags = 0;
    return port;
}

TEST(InterpreterInProcess, VerdictsNameTheWordAndTheFault) {
    struct Case {
        std::vector<std::string> words;
        Fault fault;
        std::string text;
    } cases[] = {
        {{"sak", "^spd_hi"}, Fault::NOT_INVERTIBLE, "spd_hi"},
        {{"^^sak"}, Fault::INVALID_FLAG, "^sak"},
        {{"irq"}, Fault::MISSING_ARGUMENT, "irq"},
        {{"uart", "9999"}, Fault::ILLEGAL_UART, "9999"},
        {{"set_multiport", "port1"}, Fault::MULTIPORT_NO_VALUE, "port1"},
        {{"set_multiport", "irq", "3"}, Fault::MULTIPORT_UNKNOWN, "irq"},
    };
    for (const auto& c : cases) {
        MemoryPort port = filled_port();
        Words words(c.words);
        RunSettings settings;
        Verdict v = interpret_words(settings, port, words.span());
        EXPECT_EQ(v.fault, c.fault) << c.words[0];
        ASSERT_NE(v.text, nullptr);
        EXPECT_EQ(std::string(v.text), c.text);
    }
    MemoryPort port = filled_port();
    port.has_esp = false;
    Words words({"flow_on", "3"});
    Verdict v = interpret_words(RunSettings{}, port, words.span());
    EXPECT_EQ(v.fault, Fault::ESP_ONLY);
    EXPECT_EQ(port.serial_writes, 0);
}

TEST(InterpreterInProcess, CarriesEveryUninterpretedByteBack) {
    MemoryPort port = filled_port();
    serial_struct original = port.serial;
    Words words({"port", "0x2f8", "irq", "3", "uart", "16550A", "base", "115200", "divisor", "2",
                 "close_delay", "1", "closing_wait", "none", "sak", "spd_warp"});
    ASSERT_TRUE(interpret_words(RunSettings{}, port, words.span()).ok());
    EXPECT_EQ(port.serial_writes, 1);
    serial_struct want = original;
    want.port = 0x2f8;
    want.irq = 3;
    want.type = 4;
    want.baud_base = 115200;
    want.custom_divisor = 2;
    want.close_delay = 1;
    want.closing_wait = 0xFFFF;
    want.flags = 0x1014;
    EXPECT_EQ(std::memcmp(&port.serial, &want, sizeof want), 0);
}

}  // namespace
}  // namespace lineconf
