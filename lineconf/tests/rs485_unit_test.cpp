// SPDX-License-Identifier: GPL-2.0-or-later
// The RS-485 record work in-process, over a port held in memory: the
// verdicts, what reaches the driver and what the read-back judges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lineconf.h"
#include "memory_port.h"

namespace lineconf {
namespace {

using lineconf_tests::MemoryPort;
using lineconf_tests::Words;

// Faults found before the driver is touched: no record of either kind is written.
TEST(Rs485InProcess, RefusedLinesWriteNoRecord) {
    struct Case {
        std::vector<std::string> words;
        bool has_rs485;
        Fault fault;
    } cases[] = {
        {{"sak", "rs485"}, false, Fault::NO_RS485},
        {{"rs485", "bogus"}, true, Fault::INVALID_FLAG},
        {{"delay_rts_before_send", "-3"}, true, Fault::INVALID_VALUE},
        {{"rs485", "uart", "16551"}, true, Fault::ILLEGAL_UART},
        {{"^rs485", "delay_rts_after_send"}, true, Fault::MISSING_ARGUMENT},
        {{"^delay_rts_after_send", "4"}, true, Fault::NOT_INVERTIBLE},
#ifdef SER_RS485_ADDRB
        {{"addr_dest", "256"}, true, Fault::INVALID_VALUE},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        MemoryPort port;
        port.has_rs485 = c.has_rs485;
        RunSettings settings;
        Words words(c.words);
        EXPECT_EQ(interpret_words(settings, port, words.span()).fault, c.fault);
        EXPECT_EQ(port.serial_writes, 0);
        EXPECT_EQ(port.rs485_writes, 0);
    }
}

// The words reach the driver in one record, from the one it held; a line
// without RS-485 words leaves the record alone, whatever the driver.
TEST(Rs485InProcess, OneRecordWithEveryWord) {
    MemoryPort port;
    port.rs485.flags = SER_RS485_RTS_ON_SEND;
    port.rs485.delay_rts_after_send = 9;
    RunSettings settings;
    Words words({"rs485", "low_latency", "rx_during_tx", "delay_rts_before_send", "0x10",
                 "terminate_bus", "^terminate_bus"});
    AskedChanges changes;
    EXPECT_TRUE(interpret_words(settings, port, words.span(), changes).ok());
    EXPECT_EQ(port.rs485_writes, 1);
    EXPECT_EQ(port.rs485.flags, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RX_DURING_TX);
    EXPECT_EQ(port.rs485.delay_rts_before_send, 16u);
    EXPECT_EQ(port.rs485.delay_rts_after_send, 9u);
    EXPECT_EQ(changes.rs485.before.flags, static_cast<unsigned>(SER_RS485_RTS_ON_SEND));
    EXPECT_EQ(port.serial.flags, ASYNC_LOW_LATENCY);

    MemoryPort plain;
    plain.has_rs485 = false;
    Words serial_only({"sak", "irq", "5"});
    EXPECT_TRUE(interpret_words(settings, plain, serial_only.span()).ok());
    EXPECT_EQ(plain.rs485_writes, 0);
}

// A driver that keeps less than it is given: the verdict is NOT_KEPT, and
// the serial record is still written.
TEST(Rs485InProcess, WhatTheDriverDropsIsNotKept) {
    struct Case {
        std::vector<std::string> words;
        bool kept;
    } cases[] = {
        {{"rs485", "terminate_bus", "sak"}, false},
        {{"rs485", "delay_rts_after_send", "101", "sak"}, false},
        {{"rs485", "delay_rts_after_send", "100", "sak"}, true},
        // Not named, so not judged.
        {{"rx_during_tx", "sak"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        MemoryPort port;
        port.keep_rs485 = [](serial_rs485& r) {
            r.flags &= ~static_cast<unsigned>(SER_RS485_TERMINATE_BUS);
            if (r.delay_rts_after_send > 100)
                r.delay_rts_after_send = 100;
        };
        port.rs485.flags = SER_RS485_TERMINATE_BUS;
        RunSettings settings;
        Words words(c.words);
        Verdict verdict = interpret_words(settings, port, words.span());
        EXPECT_EQ(verdict.fault, c.kept ? Fault::NONE : Fault::NOT_KEPT);
        EXPECT_EQ(port.serial.flags, ASYNC_SAK);
    }
}

}  // namespace
}  // namespace lineconf
