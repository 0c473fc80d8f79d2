// SPDX-License-Identifier: GPL-2.0-or-later
// The texts discbrand prints, and the decoding of the SG_IO status words.
#include "messages.h"

#include <cstdio>
#include <cstring>

namespace discbrand {

namespace {

// Prints the program's messages and puts the kernel's status codes into words. The fail_ functions
// hand back the exit status, so a caller can print and end the run in one expression. Failed drive
// commands go through fail_command, which prints the sense codes and, when there are none, lets
// print_reason name a single cause. The three _words functions return null for "nothing to say",
// and that null is what moves print_reason on to its next source.
void print_usage_lines(std::FILE* stream, const char* invocation) {
    // A null argument for %s is undefined behaviour, so the fallback name is needed when argv[0]
    // is absent.
    std::fprintf(stream,
                 "Usage: %s [-dvd-rom-spec|-dvd+rw-spec|-dvd+r-spec|-inq] \\\n"
                 "       [-media|-unit|-unit+rw|-unit+r] /dev/cdrom\n",
                 invocation != nullptr ? invocation : "discbrand");
}

}  // namespace

int fail_usage(const char* invocation) {
    print_usage_lines(stderr, invocation);
    return STATUS_FAILED;
}

int show_help(const char* invocation) {
    // The usage lines are shared with fail_usage; only the stream differs, so help that was asked
    // for can be piped.
    print_usage_lines(stdout, invocation);
    std::fputs(
        "Sets or reports the DVD Book Type on a DVD+RW/DVD+R recorder of RICOH design.\n"
        "Give one Book Type (or -inq) and one target; -inq alone reports the disc.\n"
        "Each option is known by its leading characters, as many as shown here\n"
        "(the usage above gives the full names).\n"
        "\n"
        "Book Type:\n"
        "  -dvd-ro...    brand as DVD-ROM, which players that refuse DVD+RW and\n"
        "                DVD+R read\n"
        "  -dvd+rw...    brand as DVD+RW\n"
        "  -dvd+r...     brand as DVD+R (a drive setting only)\n"
        "  -inq          change nothing; report\n"
        "Target:\n"
        "  -me...        the DVD+RW disc in the drive\n"
        "  -un...        the drive's own setting for the discs it formats\n"
        "  -unit+rw      the drive's setting for DVD+RW discs it formats\n"
        "  -unit+r       the drive's setting for DVD+R discs it records\n"
        "\n"
        "  --help        show this help and exit\n"
        "  -V, --version show the version and exit\n"
        "(--help, --version and -V only as the one argument.)\n"
        "Exit status: 0 done, 1 failed. See discbrand(8).\n",
        stdout);
    return STATUS_OK;
}

int show_version(const char* invocation) {
    // An empty name is replaced as well as a null one, so the line does not begin with a blank.
    const char* name = invocation != nullptr && *invocation != '\0' ? invocation : "discbrand";
    // Only the last path component is kept: "/usr/sbin/discbrand" prints as "discbrand".
    if (const char* slash = std::strrchr(name, '/'))
        name = slash + 1;
    std::printf("%s from sysforge-%s\n", name, SYSFORGE_VERSION);
    return STATUS_OK;
}

// The caller passes errno as a value, so the printing here cannot disturb it. A path that is no
// block device arrives as ENOTBLK, set by associate().
int fail_open(const char* device_path, int error) {
    std::fprintf(stderr, "%s: unable to open: %s\n", device_path, std::strerror(error));
    return STATUS_FAILED;
}

int fail_not_ricoh(const char* device_path) {
    std::fprintf(stderr,
                 "This program addresses units of RICOH design.\n"
                 "%s doesn't appear to be one. Exiting.\n",
                 device_path);
    return STATUS_FAILED;
}

int fail_unable_to_ioctl() {
    // perror reads errno as it stands, so no call that may change errno can come between the
    // failed transport and this one. The transport sets errno on each of its failure paths for
    // this use.
    std::perror("Unable to ioctl");
    return STATUS_FAILED;
}

// The whole value is compared, without a mask. Codes that have no case here, such as 0ah or 11h,
// get the general words, and print_reason adds the number so that they can still be told apart.
const char* host_status_words(unsigned host_status) {
    switch (host_status) {
        case 0x00:
            return nullptr;
        case 0x01:
            return "no connection to the drive (DID_NO_CONNECT)";
        case 0x02:
            return "bus busy (DID_BUS_BUSY)";
        case 0x03:
            return "timed out (DID_TIME_OUT)";
        case 0x04:
            return "bad target (DID_BAD_TARGET)";
        case 0x05:
            return "aborted (DID_ABORT)";
        case 0x06:
            return "parity error (DID_PARITY)";
        case 0x07:
            return "internal error (DID_ERROR)";
        case 0x08:
            return "bus reset (DID_RESET)";
        case 0x09:
            return "unexpected interrupt (DID_BAD_INTR)";
        case 0x0b:
            return "soft error (DID_SOFT_ERROR)";
        case 0x0e:
            return "transport disrupted (DID_TRANSPORT_DISRUPTED)";
        case 0x0f:
            return "transport failed (DID_TRANSPORT_FAILFAST)";
        case 0x10:
            return "target failure (DID_TARGET_FAILURE)";
        case 0x12:
            return "out of resources (DID_ALLOC_FAILURE)";
        case 0x13:
            return "medium error (DID_MEDIUM_ERROR)";
        default:
            return "unknown error";
    }
}

const char* driver_status_words(unsigned driver_status) {
    // Only the low four bits select the words: 26h reads as 06h, timed out. print_reason still
    // prints the full value.
    switch (driver_status & 0x0f) {
        case 0x00:
            return nullptr;
        case 0x01:
            return "busy (DRIVER_BUSY)";
        case 0x02:
            return "soft error (DRIVER_SOFT)";
        case 0x03:
            return "medium error (DRIVER_MEDIA)";
        case 0x04:
            return "error (DRIVER_ERROR)";
        case 0x05:
            return "invalid request (DRIVER_INVALID)";
        case 0x06:
            return "timed out (DRIVER_TIMEOUT)";
        case 0x07:
            return "hard error (DRIVER_HARD)";
        case 0x08:
            // The wording holds because print_reason runs only when no sense data was found.
            return "sense data announced but not sent (DRIVER_SENSE)";
        default:
            return "unknown error";
    }
}

const char* scsi_status_words(unsigned status) {
    // Bit 0 is dropped before the comparison, so 03h reads as 02h, CHECK CONDITION. A status that
    // is zero after the mask returns null and leaves the explanation to the driver status.
    switch (status & 0xfe) {
        case 0x00:
            return nullptr;
        case 0x02:
            return "CHECK CONDITION without sense data";
        case 0x08:
            return "BUSY";
        case 0x18:
            return "RESERVATION CONFLICT";
        case 0x28:
            return "TASK SET FULL";
        case 0x30:
            return "ACA ACTIVE";
        case 0x40:
            return "TASK ABORTED";
        default:
            return "an unexpected status";
    }
}

namespace {

// Why a command failed that came back without sense data.
void print_reason(const PacketCommand& command) {
    // A set ioctl_error means that the ioctl itself failed, so the status fields of sg_io hold no
    // answer. CDROM_SEND_PACKET does not use sg_io at all, and its failures end here.
    if (command.ioctl_error != 0) {
        std::fprintf(stderr, "discbrand: %s\n", std::strerror(command.ioctl_error));
        return;
    }
    // The first source with something to say is the only one printed: host status 03h together
    // with driver status 06h gives just the host adapter line.
    const sg_io_hdr& h = command.sg_io;
    // The drive's own status before the driver's: a CHECK CONDITION always
    // comes with DRIVER_SENSE, which then says nothing more.
    if (const char* words = host_status_words(h.host_status))
        std::fprintf(stderr, "discbrand: host adapter: %s, host status %02xh\n", words,
                     unsigned{h.host_status});
    else if (const char* status = scsi_status_words(h.status))
        std::fprintf(stderr, "discbrand: the drive answered %s, status %02xh\n", status,
                     unsigned{h.status});
    else if (const char* driver = driver_status_words(h.driver_status))
        std::fprintf(stderr, "discbrand: driver: %s, driver status %02xh\n", driver,
                     unsigned{h.driver_status});
    else
        std::fprintf(stderr, "discbrand: the kernel reported a failure without a reason\n");
}

}  // namespace

int fail_command(const char* name, const PacketCommand& command) {
    // The sense is read from the command record, so this must run before the next command clears
    // it.
    Sense s = command.sense();
    // This line is printed even without sense data, and then shows SK=0h/ASC=00h/ASCQ=00h; the
    // reason line that follows tells that case apart. With key 5 and ASC 24h it reads
    // SK=5h/ASC=24h/ASCQ=00h.
    std::fprintf(stderr, "%s failed with SK=%xh/ASC=%02xh/ASCQ=%02xh\n", name, unsigned{s.key},
                 unsigned{s.asc}, unsigned{s.ascq});
    if (!s.present)
        print_reason(command);
    return STATUS_FAILED;
}

int fail_vendor_f9(std::uint8_t f9_mode, const PacketCommand& command) {
    // The literal is the longest possible result, since a byte prints as two hex digits: 15
    // characters and the terminator, 16 bytes in all. Nothing can be cut off.
    char name[sizeof "VENDOR_F9h[ffh]"];
    std::snprintf(name, sizeof name, "VENDOR_F9h[%02xh]", unsigned{f9_mode});
    return fail_command(name, command);
}

int fail_short_reply(const char* name, std::size_t received, std::size_t needed) {
    // Both counts are std::size_t, hence %zu. A header cut to four bytes prints as "GET
    // CONFIGURATION returned 4 of the 8 bytes needed".
    std::fprintf(stderr, "%s returned %zu of the %zu bytes needed\n", name, received, needed);
    return STATUS_FAILED;
}

int fail_insane_list_length(std::uint64_t total) {
    // The total is 64 bits wide because a data length of ffffffffh plus 4 gives 4294967299. The
    // cast makes the argument match %llu on platforms where uint64_t is another type.
    std::fprintf(stderr, "insane profile list length [%llu].\n",
                 static_cast<unsigned long long>(total));
    return STATUS_FAILED;
}

int fail_unit_plus_r() {
    std::fputs("-unit+r is not applicable to this unit", stderr);
    return STATUS_FAILED;
}

int fail_medium(Fit fit) {
    // Each value other than DVD_PLUS_R_MEDIUM gets the second text, FITS included, so call this
    // only after the medium was refused.
    if (fit == Fit::DVD_PLUS_R_MEDIUM)
        std::fputs("Can't manipulate Book Type Field on DVD+R media, use -unit+r option\n", stderr);
    else
        std::fputs("No DVD+RW media mounted\n", stderr);
    return STATUS_FAILED;
}

int fail_illegal_book_type() {
    std::fputs("Illegal Book Type for this media\n", stderr);
    return STATUS_FAILED;
}

int fail_unit_settings_unknown() {
    // The text goes out among the reports, yet the run still ends with STATUS_FAILED.
    std::printf(
        "Unable to determine unit settings. Default settings vary from\n"
        "firmware to firmware. Set explicitely to be certain.\n");
    return STATUS_FAILED;
}

void report_instructed(const char* book_name) {
    // book_name brings its own sign: "+RW" completes "DVD+RW" and "-ROM" completes "DVD-ROM". It
    // must not be null; parse_request leaves it as an empty string when no Book Type was given.
    std::printf("The unit was instructed to format DVD%s compliant media\n", book_name);
}

void report_medium_field(std::uint8_t field) {
    std::printf("Current media Book Type Field is %02xh: ", unsigned{field});
    // A null name means the field is not recognized, and then no revision is printed. Otherwise
    // the low four bits are the revision: 92h gives 2.
    if (const char* name = book_field_name(field))
        std::printf("DVD%s specification [revision %d]\n", name, field & 0x0f);
    else
        std::printf("unrecognized value\n");
}

void report_unit_dvd_plus_rw(bool own) {
    // The flag comes from the drive's own setting; false means that it makes the discs DVD-ROM
    // compatible.
    std::printf("The unit will format DVD+RW media as DVD%s\n", own ? "+RW" : "-ROM");
}

void report_unit_dvd_plus_r(bool own) {
    std::printf("The unit will brand DVD+R media as DVD%s\n", own ? "+R" : "-ROM");
}

}  // namespace discbrand
