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
using lineconf_tests::Words;

// Each byte of the record, reserved members included, starts as 0xA5, so a member the interpreter
// drops, zeroes or wrongly sets shows up in a comparison. It also ensures an ignored request
// differs from what was held: irq 3 against 0xA5A5A5A5. Only flags starts at 0, to keep the
// expected flag sums simple.
MemoryPort filled_port() {
    MemoryPort port;
    std::memset(&port.serial, 0xA5, sizeof port.serial);
    port.serial.flags = 0;
    return port;
}

TEST(InterpreterInProcess, VerdictsNameTheWordAndTheFault) {
    // The text is the offending word, not the whole command. One leading caret is stripped before
    // it is reported, so ^spd_hi gives spd_hi and ^^sak gives ^sak. A bad value is named itself
    // (9999), while a missing value is reported by the word that wanted it (irq).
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
        // Must stop the test here, because building a std::string from a null pointer is undefined
        // behaviour.
        ASSERT_NE(v.text, nullptr);
        EXPECT_EQ(std::string(v.text), c.text);
    }
    MemoryPort port = filled_port();
    port.has_esp = false;
    Words words({"flow_on", "3"});
    Verdict v = interpret_words(RunSettings{}, port, words.span());
    EXPECT_EQ(v.fault, Fault::ESP_ONLY);
    // The refusal has to come without a record write, so a rejected ESP word leaves the serial
    // settings as they were.
    EXPECT_EQ(port.serial_writes, 0);
}

TEST(InterpreterInProcess, CarriesEveryUninterpretedByteBack) {
    MemoryPort port = filled_port();
    serial_struct original = port.serial;
    Words words({"port", "0x2f8", "irq", "3", "uart", "16550A", "base", "115200", "divisor", "2",
                 "close_delay", "1", "closing_wait", "none", "sak", "spd_warp"});
    ASSERT_TRUE(interpret_words(RunSettings{}, port, words.span()).ok());
    // All the words gather into one record and go out in a single write, rather than one write per
    // word.
    EXPECT_EQ(port.serial_writes, 1);
    serial_struct want = original;
    want.port = 0x2f8;
    want.irq = 3;
    want.type = 4;
    want.baud_base = 115200;
    want.custom_divisor = 2;
    want.close_delay = 1;
    // closing_wait is a 16-bit field in which 0xFFFF is the kernel's marker for no waiting, which
    // is what the word none stands for.
    want.closing_wait = 0xFFFF;
    // sak contributes 0x0004 and spd_warp 0x1010 (0x1000 plus 0x0010), added to flags that began
    // at 0.
    want.flags = 0x1014;
    // Comparing whole records rather than named fields is what catches a change to a member none
    // of the words mention.
    EXPECT_EQ(std::memcmp(&port.serial, &want, sizeof want), 0);
}

// A driver that takes any record and keeps only the flag bits up to 0x1FFFF
// and the custom divisor, the way a USB adapter's does.
void keep_flags_and_divisor(serial_struct& held, const serial_struct& given) {
    held.flags = given.flags & 0x1FFFF;
    held.custom_divisor = given.custom_divisor;
}

// A driver that keeps everything it is given, and bits of its own above 0x17FFF.
void keep_all_and_own_bits(serial_struct& held, const serial_struct& given) {
    held = given;
    // Has to follow the whole-record copy, which would otherwise overwrite it. Given 0x2004, the
    // driver holds 0x10002004.
    held.flags = (given.flags & 0x17FFF) | 0x10000000;
}

// A driver that keeps everything but the speed field, where it keeps its own spd_hi.
void keep_all_but_the_speed(serial_struct& held, const serial_struct& given) {
    held = given;
    // The mask 0x1030 covers the whole speed field, so spd_vhi (0x0020) and spd_normal (0) both
    // read back as 0x0010, while a flag outside it such as 0x2000 survives.
    held.flags = (given.flags & ~0x1030) | 0x0010;
}

// A driver whose probe settles on interrupt 4, whatever it is given.
void keep_all_but_the_irq(serial_struct& held, const serial_struct& given) {
    held = given;
    held.irq = 4;
}

TEST(ReadBack, AChangeTheDriverDidNotKeepIsAFailure) {
    // kept is the expected verdict; unkept_fields is consulted only when kept is false. It covers
    // the five record fields probed in the loop below, not the flags, so a lost speed word has
    // kept false and unkept_fields 0. With a null keep the port is expected to hold what it is
    // given.
    struct Case {
        const char* name;
        std::vector<std::string> words;
        void (*keep)(serial_struct&, const serial_struct&);
        int opt_zero;
        bool kept;
        unsigned unkept_fields;  // the fields whose value differs from what was asked
    } cases[] = {
        {"every field kept",
         {"port", "0x2f8", "irq", "3", "uart", "16450", "sak"},
         nullptr,
         0,
         true,
         0},
        {"ignored port, irq, base and uart",
         {"port", "0x2f8", "irq", "3", "baud_base", "115200", "uart", "16450", "divisor", "12",
          "spd_cust"},
         keep_flags_and_divisor,
         0,
         false,
         ASKED_PORT | ASKED_IRQ | ASKED_BAUD_BASE | ASKED_UART},
        {"what it keeps is kept",
         {"divisor", "12", "spd_cust", "low_latency"},
         keep_flags_and_divisor,
         0,
         true,
         0},
        {"its own bits are none of the words' business",
         {"^sak", "low_latency"},
         keep_all_and_own_bits,
         0,
         true,
         0},
        {"nor of -z's", {"low_latency"}, keep_all_and_own_bits, 1, true, 0},
        {"autoconfig decides the type", {"uart", "16450", "autoconfig"}, nullptr, 0, true, 0},
        {"auto_irq leaves the interrupt to the probe",
         {"irq", "5", "auto_irq", "autoconfig"},
         keep_all_but_the_irq,
         0,
         true,
         0},
        // The type is the probe's either way, so it differs without being judged.
        {"without auto_irq the interrupt is judged",
         {"divisor", "12", "irq", "5", "skip_test", "autoconfig"},
         keep_all_but_the_irq,
         0,
         false,
         ASKED_IRQ | ASKED_UART},
        // spd_normal is the speed field's zero: no bit of it is set, yet it is asked for.
        {"spd_normal not kept",
         {"divisor", "12", "spd_normal"},
         keep_all_but_the_speed,
         0,
         false,
         0},
        {"another speed word not kept",
         {"divisor", "12", "spd_vhi"},
         keep_all_but_the_speed,
         0,
         false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPort port = filled_port();
        // Replaces the zero from filled_port with a high bit already present before the words are
        // applied, the same bit keep_all_and_own_bits sets.
        port.serial.flags = 0x10000000;
        port.keep = c.keep;
        RunSettings settings;
        settings.opt_zero = c.opt_zero;
        Words words(c.words);
        AskedChanges changes;
        Verdict v = interpret_words(settings, port, words.span(), changes);
        EXPECT_EQ(v.fault, c.kept ? Fault::NONE : Fault::NOT_KEPT);
        if (c.kept)
            continue;
        EXPECT_FALSE(all_kept(changes, changes.asked, changes.held));
        unsigned differing = 0;
        for (unsigned f : {ASKED_PORT, ASKED_IRQ, ASKED_UART, ASKED_BAUD_BASE, ASKED_DIVISOR}) {
            // A fresh AskedChanges with a single field bit makes all_kept judge that field alone,
            // whether or not the words asked for it. That is how the type can count as differing
            // in a row with no uart word.
            AskedChanges one;
            one.fields = f;
            if (!all_kept(one, changes.asked, changes.held))
                differing |= f;
        }
        EXPECT_EQ(differing, c.unkept_fields);
        // Even when the verdict is a failure, the changes the driver accepted are in the record
        // read back. Every row that expects a failure must therefore include divisor 12.
        EXPECT_EQ(changes.held.custom_divisor, 12);
    }
}

void keep_nothing(serial_struct&, const serial_struct&) {}

TEST(ReadBack, OneLineForEachFieldNotKeptAsTheReportShowsIt) {
    // Starts from a plain port rather than filled_port, since the expected report shows 0 for
    // fields not set here. The values set below give the held side something distinct to print,
    // and SAK starts on so that ^sak is a real change.
    MemoryPort port;
    port.serial.baud_base = 24000000;
    port.serial.flags = ASYNC_SAK;
    port.serial.closing_wait = 3000;
    port.serial.type = 32;
    port.keep = keep_nothing;
    Words words({"closing_wait", "none", "port", "0x2f8", "irq", "3", "baud_base", "115200", "uart",
                 "16550A", "spd_cust", "divisor", "12", "^sak", "low_latency", "close_delay",
                 "70000"});
    AskedChanges changes;
    Verdict v = interpret_words(RunSettings{}, port, words.span(), changes);
    ASSERT_EQ(v.fault, Fault::NOT_KEPT);
    ::testing::internal::CaptureStderr();
    print_unkept_changes("/dev/ttyUSB0", changes);
    // Lines come in the report's own order, not that of the words: closing_wait was given first
    // and appears seventh. Values are those of the record asked for, so 70000 shows as 4464 (70000
    // - 65536) after the 16-bit close_delay wraps. Type 32 prints as undefined, and all flag words
    // share one line, with a caret for a flag that is off.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "/dev/ttyUSB0: the driver did not keep port 0x02f8; it holds 0x0000\n"
              "/dev/ttyUSB0: the driver did not keep irq 3; it holds 0\n"
              "/dev/ttyUSB0: the driver did not keep uart 16550A; it holds undefined\n"
              "/dev/ttyUSB0: the driver did not keep baud_base 115200; it holds 24000000\n"
              "/dev/ttyUSB0: the driver did not keep divisor 12; it holds 0\n"
              "/dev/ttyUSB0: the driver did not keep close_delay 4464; it holds 0\n"
              "/dev/ttyUSB0: the driver did not keep closing_wait none; it holds 3000\n"
              "/dev/ttyUSB0: the driver did not keep flags spd_cust ^SAK low_latency; it holds "
              "spd_normal SAK ^low_latency\n");
}

TEST(ReadBack, InterruptTwoIsNineOnlyOnThePc) {
    serial_struct asked{}, held{};
    asked.irq = 2;
    held.irq = 9;
    AskedChanges changes;
    changes.fields = ASKED_IRQ;
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_TRUE(all_kept(changes, asked, held));
    EXPECT_EQ(shown_irq(9), 2);
#else
    EXPECT_FALSE(all_kept(changes, asked, held));
    EXPECT_EQ(shown_irq(9), 9);
#endif
    // The equivalence runs one way only: asking for 9 and finding 2 is a failure on every
    // platform, and 2 is always shown as itself.
    asked.irq = 9;
    held.irq = 2;
    EXPECT_FALSE(all_kept(changes, asked, held));
    EXPECT_EQ(shown_irq(2), 2);
}

}  // namespace
}  // namespace lineconf
