// SPDX-License-Identifier: GPL-2.0-or-later
// What the units of lineconf share: the command and UART tables, the run
// settings, and the verdict through which a failing step tells its caller
// which message ends the program.
#pragma once

#include <linux/serial.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lineconf {

class PortDriver;

enum CommandKind : int {
    KIND_FLAG = 1,
    KIND_PORT = 2,
    KIND_IRQ = 3,
    KIND_DIVISOR = 4,
    KIND_UART = 5,
    KIND_BAUD_BASE = 6,
    KIND_CLOSE_DELAY = 7,
    KIND_CLOSING_WAIT = 8,
    KIND_AUTOCONFIG = 10,
    KIND_GET_MULTIPORT = 11,
    KIND_SET_MULTIPORT = 12,
    KIND_RX_TRIGGER = 13,
    KIND_TX_TRIGGER = 14,
    KIND_FLOW_OFF = 15,
    KIND_FLOW_ON = 16,
    KIND_RX_TIMEOUT = 17,
    KIND_DMA_CHANNEL = 18,
    // The RS-485 record, a second record of the port (TIOCGRS485/TIOCSRS485).
    KIND_RS485_FLAG = 20,
    KIND_RS485_DELAY_BEFORE = 21,
    KIND_RS485_DELAY_AFTER = 22,
    KIND_RS485_ADDR_RECV = 23,
    KIND_RS485_ADDR_DEST = 24,
};

constexpr int ATTR_INVERTIBLE = 1;
constexpr int ATTR_TAKES_ARG = 2;
// The '^' form takes no argument: it turns the field off.
constexpr int ATTR_BARE_WHEN_NEGATED = 4;

struct KeywordEntry {
    int kind;
    const char* keyword;  // nullptr ends the table
    int bits;
    int mask;
    int min_level;
    int attrs;
};

struct UartName {
    int type;  // -1 ends the table
    const char* name;
};

extern const KeywordEntry keyword_table[];
extern const UartName uart_names[];

// nullptr for a type the table has no name for.
const char* find_uart_name(int type);
const char* uart_name_of(int type);
int uart_type_of(const char* name);
const KeywordEntry* find_keyword(const char* word);
std::int32_t parse_number(const char* text);
// Whether parse_number finds a digit where the number begins (after a 0x or
// a leading 0, of that base); with none it would read 0, which is no number
// anyone wrote. Text after the digits is no concern here.
bool has_digits(const char* text);

constexpr int LEVEL_ONE_LINE = -1;
constexpr int LEVEL_BRIEF = 0;
constexpr int LEVEL_NORMAL = 1;
constexpr int LEVEL_ALL = 2;

inline constexpr const char* version_banner = "lineconf version 2.17, 27-Jan-2000";

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_CANNOT_OPEN_FOR_CHANGE = 201;

[[noreturn]] void end_program(int status);

// A descriptor 0, 1 or 2 the caller closed would be the next one opened: the
// port would become standard output, and the report would go down the line.
// Each is opened on /dev/null; a failure ends the program.
void keep_standard_descriptors_taken();

// Only the PC's kernel reroutes interrupt 2 to 9 (the second interrupt
// controller hangs on line 2 of the first): there 2 and 9 are one line, the
// driver stores a 2 as 9 and people know the line as 2. Elsewhere 9 is just 9.
#if defined(__i386__) || defined(__x86_64__)
inline constexpr bool IRQ_2_IS_9 = true;
#else
inline constexpr bool IRQ_2_IS_9 = false;
#endif

// The interrupt as the reports and the one-line form show it.
int shown_irq(int irq);

// Filled by the option parser before any device is touched; read-only after.
struct RunSettings {
    int report_level = LEVEL_NORMAL;
    int opt_verbose = 0;
    int opt_quiet = 0;
    int opt_zero = 0;
    const char* invoked_name = "lineconf";
};

// Why a step could not go on. The step's one caller prints the message and
// ends the program, so the steps themselves can run in-process.
enum class Fault {
    NONE,
    SYSTEM,            // perror form: text, then the description of err
    INVALID_FLAG,      // text is the word
    NOT_INVERTIBLE,    // text is the word
    MISSING_ARGUMENT,  // text is the word
    ILLEGAL_UART,      // text is the argument
    UNHANDLED_KIND,    // number is the kind
    MULTIPORT_NO_VALUE,
    MULTIPORT_UNKNOWN,  // text is the keyword
    ESP_ONLY,
    ESP_SET,
    NOT_KEPT,       // the driver took the record but did not keep what AskedChanges names
    NO_RS485,       // RS-485 words for a port whose driver has no RS-485 mode
    INVALID_VALUE,  // text is the word, argument its argument
    NOT_A_NUMBER,   // text is the word, argument its argument, which has no digits
};

struct Verdict {
    Fault fault = Fault::NONE;
    const char* text = nullptr;
    int number = 0;  // errno for SYSTEM, the kind for UNHANDLED_KIND
    const char* argument = nullptr;

    bool ok() const { return fault == Fault::NONE; }
};

// Which fields of the serial record the words of a change set, so that the
// record the driver gives back can be judged field by field.
enum AskedField : unsigned {
    ASKED_PORT = 1u << 0,
    ASKED_IRQ = 1u << 1,
    ASKED_UART = 1u << 2,
    ASKED_BAUD_BASE = 1u << 3,
    ASKED_DIVISOR = 1u << 4,
    ASKED_CLOSE_DELAY = 1u << 5,
    ASKED_CLOSING_WAIT = 1u << 6,
};

// The same for the RS-485 record, which is set once, before the serial
// record, and put back as it was when a later step of the change fails.
enum Rs485Field : unsigned {
    RS485_DELAY_BEFORE = 1u << 0,
    RS485_DELAY_AFTER = 1u << 1,
    RS485_ADDR_RECV = 1u << 2,
    RS485_ADDR_DEST = 1u << 3,
};

struct Rs485Changes {
    unsigned fields = 0;      // Rs485Field bits
    unsigned flag_bits = 0;   // the SER_RS485_* bits a word set or cleared
    bool written = false;     // the driver took `asked`; `before` was its record
    bool judged_kept = true;  // what it handed back holds every field named
    serial_rs485 before{};
    serial_rs485 asked{};
    serial_rs485 held{};

    bool any() const { return fields != 0 || flag_bits != 0; }
};

struct AskedChanges {
    unsigned fields = 0;  // AskedField bits
    int flag_bits = 0;    // the flag bits a flag word or -z set or cleared
    // Filled when the verdict is NOT_KEPT: the record written and the one read back.
    serial_struct asked{};
    serial_struct held{};
    Rs485Changes rs485;
    bool all_written = false;  // the interpreter's final write went through

    bool any() const { return fields != 0 || flag_bits != 0; }
};

// One command word as the interpreter reads it: the row, whether it carried
// a '^', and its argument (nullptr for none). Moves position past both.
struct ReadWord {
    const KeywordEntry* row = nullptr;
    const char* word = nullptr;  // without the '^'
    bool negated = false;
    const char* argument = nullptr;
};
Verdict read_word(std::span<char* const> words, std::size_t& position, ReadWord& out);

// The RS-485 words of a change: when the whole line reads cleanly and names
// any, asks the driver for its RS-485 mode, reads the record, sets it once
// with every RS-485 word applied, and reads it back to judge what was kept.
// Changes nothing when the line names none, or does not read cleanly (the
// interpreter then reports why at that word).
Verdict change_rs485(PortDriver& port, std::span<char* const> words, Rs485Changes& changes);
// The RS-485 word's argument as the interpreter meets it.
Verdict check_rs485_word(const ReadWord& word);
// Puts back the record the driver held before change_rs485, if it took one.
void undo_rs485(PortDriver& port, const Rs485Changes& changes);
void print_unkept_rs485(const char* device, const Rs485Changes& changes);
// Report pieces, printed only where the driver has an RS-485 mode: the
// all-level line, and the one-line form's words that give the record back.
// Whether the port's driver has an RS-485 mode, its record then read.
bool read_rs485_for_report(PortDriver& port, serial_rs485& record);
void print_rs485_report(PortDriver& port);
// The words, each after a blank, that give the record back.
std::string rs485_words(const serial_rs485& record);

// The bits of every flag row of keyword_table.
int named_flag_bits();
bool all_kept(const AskedChanges& changes, const serial_struct& asked, const serial_struct& held);
// One line on standard error for each asked field the driver did not keep.
void print_unkept_changes(const char* device, const AskedChanges& changes);
void print_unkept(const char* device, const char* word, const std::string& wanted,
                  const std::string& kept);

class PortDriver;

void report_port(const RunSettings& settings, const char* device);
void print_port_report(const RunSettings& settings, const char* device, const serial_struct& record,
                       PortDriver& port);
// The flag words the report's level shows, between prefix and suffix when there are any.
void print_flag_words(const RunSettings& settings, const serial_struct& record, const char* prefix,
                      const char* suffix);
// The -G line without its newline: the words that set the port up again.
// With the port's RS-485 record, where its driver has one, its words follow.
std::string one_line_form(const char* device, const serial_struct& record,
                          const serial_rs485* rs485 = nullptr);
// The line lineconf-save keeps for the port: the one-line form, then the
// flags it leaves off turned off, then the fields it does not carry.
std::string saved_settings_line(const char* device, const serial_struct& record,
                                const serial_rs485* rs485 = nullptr);
// The perror form: text, a colon, a blank, the description of err.
void print_system_error(const char* text, int err);

Verdict show_multiport(PortDriver& port);
// Takes every word from position on and leaves position at the end.
Verdict set_multiport_pairs(PortDriver& port, std::span<char* const> words, std::size_t& position);
// NOT_A_NUMBER for the first value of the pairs from position on that has no
// digits; the other faults of the pairs are set_multiport_pairs' to find.
Verdict multiport_values_have_digits(std::span<char* const> words, std::size_t position);
void print_multiport_keywords();
void show_esp(PortDriver& port);
Verdict set_esp_value(PortDriver& port, int kind, std::int32_t value);

// The setting interpreter: the record work over an open port, and the whole
// road over a device path (which ends the program on failure).
// The number arguments of a change, before the port is asked anything: the
// first without digits as NOT_A_NUMBER. Read as 0, such a number would set a
// port, an interrupt or a delay nobody wrote, and the words before it may
// already have reached the driver.
Verdict numbers_have_digits(std::span<char* const> words);
Verdict interpret_words(const RunSettings& settings, PortDriver& port, std::span<char* const> words,
                        AskedChanges& changes);
Verdict interpret_words(const RunSettings& settings, PortDriver& port,
                        std::span<char* const> words);
void apply_commands(const RunSettings& settings, const char* device, std::span<char* const> words);

void scan_wild_interrupts(const RunSettings& settings, const char* device);

Verdict system_fault(const char* text, int err);
// The port's serial record, and the record handed to the driver.
Verdict read_serial_record(PortDriver& port, serial_struct& record);
Verdict hand_over(PortDriver& port, const serial_struct& record);
// The text of a SYSTEM verdict, as print_system_error prints it.
std::string system_fault_text(const Verdict& verdict);

// Prints the verdict's message on its stream and ends with EXIT_FAILED.
[[noreturn]] void fail(const Verdict& verdict);

}  // namespace lineconf
