// lineconf's command-word interpreter over a port held in memory: any words,
// any options, any driver call failing. No crash; a refused word names a word
// of the line; a line that is accepted ends with the record written; and a
// line refused part-way leaves the record as it was unless an immediate
// command (autoconfig, get_multiport, set_multiport) wrote it first.
//
// Input: byte 0 the options (bit 0 -z, bits 1-2 the report level), bytes 1-2
// which driver calls fail (one bit per call, in the order made), then the
// words, separated by NUL bytes.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lineconf.h"
#include "serial_driver.h"

using namespace lineconf;

namespace {

constexpr std::size_t MAX_WORDS = 32;

class MemoryPort final : public PortDriver {
  public:
    explicit MemoryPort(std::uint16_t failing) : failing_(failing) {
        serial.type = 4;
        serial.port = 0x3f8;
        serial.irq = 4;
        serial.baud_base = 115200;
        serial.close_delay = 50;
        serial.closing_wait = 3000;
        serial.xmit_fifo_size = 16;
    }
    int get_serial(serial_struct* record) override {
        if (fails())
            return -1;
        *record = serial;
        return 0;
    }
    int set_serial(const serial_struct* record) override {
        if (fails())
            return -1;
        serial = *record;
        ++serial_writes;
        return 0;
    }
    int autoconfigure() override {
        if (fails())
            return -1;
        serial.type = 4;
        ++serial_writes;
        return 0;
    }
    int get_multiport(serial_multiport_struct* record) override {
        if (fails())
            return -1;
        *record = multiport;
        return 0;
    }
    int set_multiport(const serial_multiport_struct* record) override {
        if (fails())
            return -1;
        multiport = *record;
        return 0;
    }
    int get_esp(hayes_esp_config* record) override {
        if (fails())
            return -1;
        *record = esp;
        return 0;
    }
    int set_esp(const hayes_esp_config* record) override {
        if (fails())
            return -1;
        esp = *record;
        return 0;
    }
    int set_wild(int*) override { return fails() ? -1 : 0; }
    int get_wild(int* mask) override {
        if (fails())
            return -1;
        *mask = 0;
        return 0;
    }

    serial_struct serial{};
    serial_multiport_struct multiport{};
    hayes_esp_config esp{};
    int serial_writes = 0;

  private:
    bool fails() {
        bool failing = calls_ < 16 && ((failing_ >> calls_) & 1u);
        ++calls_;
        if (failing)
            errno = EIO;
        return failing;
    }
    std::uint16_t failing_;
    unsigned calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quiet_target(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    RunSettings settings;
    settings.opt_zero = data[0] & 1;
    settings.report_level = ((data[0] >> 1) & 3) - 1;
    auto failing = static_cast<std::uint16_t>(data[1] | data[2] << 8);
    std::vector<std::string> words = split_words(data + 3, size - 3, MAX_WORDS);
    std::vector<char*> pointers;
    for (auto& w : words)
        pointers.push_back(w.data());

    bool immediate = false;
    for (const auto& w : words) {
        const KeywordEntry* row = find_keyword(w.c_str()[0] == '^' ? w.c_str() + 1 : w.c_str());
        immediate = immediate || (row != nullptr && (row->kind == KIND_AUTOCONFIG ||
                                                     row->kind == KIND_GET_MULTIPORT ||
                                                     row->kind == KIND_SET_MULTIPORT));
    }

    MemoryPort port(failing);
    Verdict verdict = interpret_words(settings, port, pointers);

    if (verdict.ok())
        check(port.serial_writes >= 1);
    else if (!immediate)
        check(port.serial_writes == 0);
    switch (verdict.fault) {
        case Fault::INVALID_FLAG:
        case Fault::NOT_INVERTIBLE:
        case Fault::MISSING_ARGUMENT:
        case Fault::ILLEGAL_UART:
        case Fault::MULTIPORT_NO_VALUE:
        case Fault::MULTIPORT_UNKNOWN: {
            // The text is (the tail of) one of the words.
            bool found = false;
            for (const auto& w : words)
                found = found || (verdict.text >= w.data() && verdict.text <= w.data() + w.size());
            check(found);
            break;
        }
        case Fault::SYSTEM:
            check(verdict.text != nullptr && verdict.number == EIO);
            break;
        case Fault::UNHANDLED_KIND:
            __builtin_trap();  // every kind in the table has its action
        default:
            break;
    }
    return 0;
}
