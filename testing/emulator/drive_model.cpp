// SPDX-License-Identifier: GPL-2.0-or-later
// A DVD recorder of RICOH design behind a block device node, answering the
// two ioctls that carry packet commands: SG_IO (struct sg_io_hdr) and the
// CD-ROM driver's CDROM_SEND_PACKET (struct cdrom_generic_command). Replies
// follow the MMC command formats; failures come back the way the kernel
// reports them. Every command block is logged with its bytes.
//
// Parameters:
//   state=FILE            the drive's and medium's settings, kept between runs
//                         ("medium_book_type=0x92" ... lines); created on first use
//   medium_book_type=N    initial Book Type Field of the loaded medium (default 0x92)
//   unit_dvd_plus_rw=N    initial setting for DVD+RW media the unit formats (0x92)
//   unit_dvd_plus_r=N     initial setting for DVD+R media the unit records (0xa1)
//   profile=N             current profile: 0x1a DVD+RW (default), 0x1b DVD+R, 0 none
//   profiles=LIST         the drive's profile list, "0x1b,0x1a,0x10" (default);
//                         a drive whose list has no 0x1b knows only the basic
//                         vendor forms, one with it only the extended ones
//   data_length=N         GET CONFIGURATION data length field (default: the true
//                         one); the drive sends data_length + 4 bytes
//   additional_length=N   Additional Length of the Profile List feature (byte 11)
//   ricoh=no              MODE SENSE for page 30h is refused (5/24/00)
//   page_byte=N           first byte of the returned page 30h (default 0x30; PS
//                         is 0x80, SPF 0x40)
//   fail=LIST             commands that fail, "KEY:WHAT,...": KEY is the opcode in
//                         two hex digits, optionally followed by byte 1 ("fa10")
//                         and by "#N" for only the Nth such command ("46#2");
//                         WHAT is SK/ASC/ASCQ in hex ("5/24/00"), "host" (a host
//                         adapter error, DID_ERROR, no CHECK CONDITION), "host=N",
//                         "driver=N" or "status=N" (that host, driver or SCSI
//                         status and no sense data), "nosense" (CHECK CONDITION
//                         with all-zero sense) or "errno=E" (the ioctl itself fails)
//   limit=LIST            "KEY:N,...": the drive sends at most N bytes (a short
//                         reply: SG_IO's resid and CDROM_SEND_PACKET's buflen say
//                         how many were missing)
//
// Under CDROM_SEND_PACKET the answers are those of the Linux driver: a CHECK
// CONDITION or any other SCSI status fails with EIO (with the sense record
// copied for a CHECK CONDITION), and a command that completes writes its
// residual count back into buflen. A host adapter or driver failure fails
// with EIO there too, as the drivers of the kernels that use this interface
// did; later kernels return 0 for it and leave only the residual to show it.
//   privileged=yes|no|auto   whether the caller has CAP_SYS_RAWIO (default yes;
//                         auto: when its effective uid is 0). Without it the
//                         kernel carries only the commands of its read-only
//                         command filter (MODE SENSE, GET CONFIGURATION, READ DVD
//                         STRUCTURE ...) and fails the vendor commands with EPERM
//                         before the drive sees them, under either interface
//   node=block|file|dir|char   what fstat says the node is (default block)
//   rdev=MAJ:MIN          device number (default 11:0)
//   open_errno=E, fstat_errno=E   make those calls fail
#include <fcntl.h>
#include <linux/cdrom.h>
#include <scsi/sg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "emulator.h"

namespace emu {
namespace {

// Kernel ABI on this processor; a wrong layout in a program shows up as garbage here.
static_assert(sizeof(sg_io_hdr) == 88 || sizeof(void*) != 8);
static_assert(sizeof(cdrom_generic_command) == 64 || sizeof(void*) != 8);

constexpr unsigned char STATUS_CHECK_CONDITION = 0x02;
constexpr unsigned char DID_ERROR = 0x07;
constexpr unsigned short DRIVER_SENSE = 0x08;
constexpr size_t FIXED_SENSE_LENGTH = 18;

struct Failure {
    // STATUS: no sense data, only the host, driver or SCSI status below says it.
    enum Kind { SENSE, STATUS, NOSENSE, ERRNO } kind = SENSE;
    unsigned sk = 0, asc = 0, ascq = 0;
    int error = 0;
    unsigned host = 0, driver = 0, status = 0;
};

struct Outcome {
    std::vector<unsigned char> data;  // what the drive sends (reads)
    std::optional<Failure> failure;
};

Failure sense(unsigned sk, unsigned asc, unsigned ascq) {
    return Failure{Failure::SENSE, sk, asc, ascq, 0, 0, 0, 0};
}

unsigned long parse_unsigned(const DeviceConfig& conf, const std::string& text, int base) {
    std::optional<unsigned long long> v = emu::parse_unsigned(text, base);
    if (!v || *v > ULONG_MAX)
        config_error(conf.path + ": '" + text + "' is not a number");
    return static_cast<unsigned long>(*v);
}

class DriveModel : public Model {
  public:
    explicit DriveModel(const DeviceConfig& conf) : Model(conf) {
        rdev_ = conf.get_device_number("rdev", "11:0");
        node_ = conf.get("node", "block");
        if (node_ != "block" && node_ != "file" && node_ != "dir" && node_ != "char")
            config_error(conf.path + ": node=block|file|dir|char");
        profile_ = static_cast<unsigned>(conf.get_number("profile", 0x1a));
        for (const auto& p : split(conf.get("profiles", "0x1b,0x1a,0x10"), ','))
            profiles_.push_back(static_cast<unsigned>(parse_unsigned(conf, p, 0)));
        extended_ = std::find(profiles_.begin(), profiles_.end(), 0x1bu) != profiles_.end();
        for (const auto& item : split(conf.get("fail"), ','))
            fail_.emplace_back(key_of(item), failure_of(item));
        std::string privileged = conf.get("privileged", "yes");
        if (privileged != "yes" && privileged != "no" && privileged != "auto")
            config_error(conf.path + ": privileged=yes|no|auto");
        privileged_ = privileged == "yes" || (privileged == "auto" && ::geteuid() == 0);
        for (const auto& item : split(conf.get("limit"), ',')) {
            auto colon2 = item.find(':');
            if (colon2 == std::string::npos)
                config_error(conf.path + ": limit=KEY:N");
            limit_.emplace_back(key_of(item), static_cast<size_t>(parse_unsigned(
                                                  conf, item.substr(colon2 + 1), 0)));
        }
    }

    int open(int flags, mode_t) override {
        int e = conf_.get_errno("open_errno", 0);
        log_line("open " + conf_.path + " flags=" + flag_names(flags) + (e ? " -> error" : ""));
        if (e != 0) {
            errno = e;
            return -1;
        }
        int fd = real::open("/dev/null", (flags & (O_ACCMODE | O_NONBLOCK)) | O_CLOEXEC, 0);
        // Text the program writes to a standard stream would go to the drive
        // (libc's own writes pass by the layer, so say it here).
        if (fd >= 0 && fd <= 2)
            log_line(conf_.path + " is descriptor " + std::to_string(fd) + ", a standard stream");
        return fd;
    }

    int fstat(int fd, struct stat* st) override {
        int e = conf_.get_errno("fstat_errno", 0);
        if (e != 0) {
            errno = e;
            return -1;
        }
        if (real::fstat(fd, st) != 0)
            return -1;
        st->st_mode = node_ == "block"  ? (S_IFBLK | 0660)
                      : node_ == "char" ? (S_IFCHR | 0660)
                      : node_ == "dir"  ? (S_IFDIR | 0755)
                                        : (S_IFREG | 0644);
        st->st_rdev = (node_ == "block" || node_ == "char") ? rdev_ : 0;
        st->st_size = 0;
        return 0;
    }

    int ioctl(int, unsigned long request, void* arg) override {
        if (request == SG_IO)
            return sg_io(static_cast<sg_io_hdr*>(arg));
        if (request == CDROM_SEND_PACKET)
            return send_packet(static_cast<cdrom_generic_command*>(arg));
        log_line("ioctl " + conf_.path + " unknown " + std::to_string(request));
        errno = ENOTTY;
        return -1;
    }

    // The program has no business reading or writing the node itself; a
    // descriptor it mistakes for standard output shows up here.
    ssize_t read(int fd, void* buf, size_t count) override {
        ssize_t n = real::read(fd, buf, count);
        log_line("read " + conf_.path + " " + std::to_string(count) + " -> " + result_text(n));
        return n;
    }

    ssize_t write(int fd, const void* buf, size_t count) override {
        ssize_t n = real::write(fd, buf, count);
        log_line("write " + conf_.path + " " + std::to_string(count) + " -> " + result_text(n));
        return n;
    }

  private:
    static std::string result_text(ssize_t n) {
        return n < 0 ? errno_name(errno) : std::to_string(n);
    }

    static std::string flag_names(int flags) {
        std::string s = (flags & O_ACCMODE) == O_RDONLY   ? "O_RDONLY"
                        : (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY"
                                                          : "O_RDWR";
        if (flags & O_NONBLOCK)
            s += "|O_NONBLOCK";
        if (flags & O_EXCL)
            s += "|O_EXCL";
        return s;
    }

    // "f9", "fa10" or "46#2" before the colon: the opcode, optionally byte 1,
    // optionally only the Nth command of that opcode in the run.
    struct CommandKey {
        int opcode;
        int byte1;     // -1: any
        unsigned nth;  // 0: every one
    };

    CommandKey key_of(const std::string& item) const {
        std::string key = item.substr(0, item.find(':'));
        unsigned nth = 0;
        if (auto hash = key.find('#'); hash != std::string::npos) {
            nth = static_cast<unsigned>(parse_unsigned(conf_, key.substr(hash + 1), 10));
            key = key.substr(0, hash);
        }
        if (key.size() != 2 && key.size() != 4)
            config_error(conf_.path + ": bad command key in " + item);
        int opcode = static_cast<int>(parse_unsigned(conf_, key.substr(0, 2), 16));
        int byte1 =
            key.size() == 4 ? static_cast<int>(parse_unsigned(conf_, key.substr(2), 16)) : -1;
        return {opcode, byte1, nth};
    }

    bool key_matches(const CommandKey& key, const unsigned char* cdb) const {
        return key.opcode == cdb[0] && (key.byte1 < 0 || key.byte1 == cdb[1]) &&
               (key.nth == 0 || key.nth == seen_[cdb[0]]);
    }

    Failure failure_of(const std::string& item) const {
        auto colon = item.find(':');
        if (colon == std::string::npos)
            config_error(conf_.path + ": fail=KEY:WHAT");
        std::string what = item.substr(colon + 1);
        if (what == "host")
            return Failure{Failure::STATUS, 0, 0, 0, 0, DID_ERROR, 0, 0};
        if (what == "nosense")
            return Failure{Failure::NOSENSE, 0, 0, 0, 0, 0, 0, 0};
        for (const char* field : {"host=", "driver=", "status="}) {
            if (what.rfind(field, 0) != 0)
                continue;
            auto n = static_cast<unsigned>(
                parse_unsigned(conf_, what.substr(std::strlen(field)), 0) & 0xff);
            Failure f{Failure::STATUS, 0, 0, 0, 0, 0, 0, 0};
            (field[0] == 'h' ? f.host : field[0] == 'd' ? f.driver : f.status) = n;
            return f;
        }
        if (what.rfind("errno=", 0) == 0) {
            return Failure{Failure::ERRNO, 0, 0, 0, conf_.errno_value(what.substr(6)), 0, 0, 0};
        }
        auto parts = split(what, '/');
        if (parts.size() != 3)
            config_error(conf_.path +
                         ": fail WHAT is SK/ASC/ASCQ, host, host=N, driver=N, status=N, nosense "
                         "or errno=E");
        return sense(static_cast<unsigned>(parse_unsigned(conf_, parts[0], 16)),
                     static_cast<unsigned>(parse_unsigned(conf_, parts[1], 16)),
                     static_cast<unsigned>(parse_unsigned(conf_, parts[2], 16)));
    }

    // --- the drive's settings, in the state file ---
    struct Settings {
        unsigned medium_book_type, unit_dvd_plus_rw, unit_dvd_plus_r;
    };

    Settings load() const {
        Settings s{static_cast<unsigned>(conf_.get_number("medium_book_type", 0x92)),
                   static_cast<unsigned>(conf_.get_number("unit_dvd_plus_rw", 0x92)),
                   static_cast<unsigned>(conf_.get_number("unit_dvd_plus_r", 0xa1))};
        if (!conf_.has("state"))
            return memory_ ? *memory_ : s;
        std::optional<std::string> text = read_whole_file(conf_.get("state"));
        if (!text)
            return s;
        for (const auto& line : split(*text, '\n')) {
            auto eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            unsigned v = static_cast<unsigned>(parse_unsigned(conf_, line.substr(eq + 1), 0));
            std::string k = line.substr(0, eq);
            if (k == "medium_book_type")
                s.medium_book_type = v;
            else if (k == "unit_dvd_plus_rw")
                s.unit_dvd_plus_rw = v;
            else if (k == "unit_dvd_plus_r")
                s.unit_dvd_plus_r = v;
        }
        return s;
    }

    void save(const Settings& s) {
        memory_ = s;
        if (!conf_.has("state"))
            return;
        std::string text = "medium_book_type=0x" + hex_byte(s.medium_book_type) +
                           "\nunit_dvd_plus_rw=0x" + hex_byte(s.unit_dvd_plus_rw) +
                           "\nunit_dvd_plus_r=0x" + hex_byte(s.unit_dvd_plus_r) + "\n";
        if (!replace_file(conf_.get("state"), text))
            config_error(conf_.path + ": cannot write the state file");
    }

    // --- the drive: one command block in, data or a failure out ---
    Outcome execute(const unsigned char* cdb) {
        ++seen_[cdb[0]];
        for (const auto& [key, failure] : fail_)
            if (key_matches(key, cdb))
                return {{}, failure};
        switch (cdb[0]) {
            case 0x5a:
                return mode_sense(cdb);
            case 0x46:
                return get_configuration(cdb);
            case 0xad:
                return read_dvd_structure(cdb);
            case 0xf9:
                return vendor_set(cdb);
            case 0xfa:
                return vendor_query(cdb);
            default:
                return {{}, sense(5, 0x20, 0x00)};  // invalid command operation code
        }
    }

    Outcome mode_sense(const unsigned char* cdb) {
        unsigned page = cdb[2] & 0x3f;
        if (page != 0x30 || conf_.get("ricoh", "yes") == "no")
            return {{}, sense(5, 0x24, 0x00)};
        std::vector<unsigned char> r(8 + 8, 0);
        put_be16(r, 0, static_cast<unsigned>(r.size() - 2));  // mode data length
        r[8] = static_cast<unsigned char>(conf_.get_number("page_byte", 0x30));
        r[9] = 6;  // page length
        return {clip(r, get_be16(cdb + 7)), {}};
    }

    Outcome get_configuration(const unsigned char* cdb) {
        unsigned rt = cdb[1] & 0x03;
        unsigned start = get_be16(cdb + 2);
        std::vector<unsigned char> r(8, 0);
        put_be16(r, 6, profile_);
        bool profile_list = rt == 2 ? start == 0 : (rt <= 1 && start == 0);
        if (profile_list) {
            r.resize(12 + 4 * profiles_.size(), 0);
            r[10] = 0x03;  // version 0, persistent, current
            r[11] = static_cast<unsigned char>(conf_.get_number(
                "additional_length", static_cast<long long>(4 * profiles_.size())));
            for (size_t i = 0; i < profiles_.size(); ++i) {
                put_be16(r, 12 + 4 * i, profiles_[i]);
                r[12 + 4 * i + 2] = profiles_[i] == profile_ ? 0x01 : 0x00;  // CurrentP
            }
        }
        auto data_length = static_cast<unsigned>(
            conf_.get_number("data_length", static_cast<long long>(r.size() - 4)));
        put_be32(r, 0, data_length);
        // The drive sends what its length field says, padded with zeros; the
        // sum at 64 bits, for a length near 2^32 where size_t has 32.
        auto sends =
            static_cast<size_t>(std::min<std::uint64_t>(std::uint64_t{data_length} + 4, 65536));
        r.resize(sends, 0);
        return {clip(r, get_be16(cdb + 7)), {}};
    }

    bool medium_present() const { return profile_ != 0; }

    Outcome read_dvd_structure(const unsigned char* cdb) {
        if (!medium_present())
            return {{}, sense(2, 0x3a, 0x00)};
        if (cdb[7] != 0x00)
            return {{}, sense(5, 0x24, 0x00)};
        if (profile_ < 0x10 || profile_ > 0x2b)
            return {{}, sense(5, 0x30, 0x02)};  // cannot read this medium's format
        std::vector<unsigned char> r(4 + 2048, 0);
        put_be16(r, 0, 2048 + 2);
        r[4] = static_cast<unsigned char>(load().medium_book_type);
        r[5] = 0x02;  // 120 mm, maximum rate
        r[6] = 0x01;  // one layer, recordable
        return {clip(r, get_be16(cdb + 8)), {}};
    }

    Outcome vendor_set(const unsigned char* cdb) {
        unsigned mode = cdb[1], book = cdb[2], marker = cdb[3];
        bool extended_form = (mode & 0x04) != 0;
        if (extended_form != extended_ || (extended_form && marker != 0xff) ||
            (!extended_form && marker != 0x00))
            return {{}, sense(5, 0x24, 0x00)};
        Settings s = load();
        switch (mode) {
            case 0x02:
            case 0x06:
                if (!medium_present())
                    return {{}, sense(2, 0x3a, 0x00)};
                if (profile_ != 0x1a)
                    return {{}, sense(5, 0x30, 0x00)};  // incompatible medium
                s.medium_book_type = book;
                break;
            case 0x01:
            case 0x0c:
                s.unit_dvd_plus_rw = book;
                break;
            case 0x14:
                s.unit_dvd_plus_r = book;
                break;
            default:
                return {{}, sense(5, 0x24, 0x00)};
        }
        save(s);
        return {{}, {}};
    }

    Outcome vendor_query(const unsigned char* cdb) {
        Settings s = load();
        unsigned value;
        if (cdb[1] == 0x00)
            value = s.unit_dvd_plus_rw;
        else if (cdb[1] == 0x10 && extended_)
            value = s.unit_dvd_plus_r;
        else
            return {{}, sense(5, 0x24, 0x00)};
        std::vector<unsigned char> r(6, 0);
        put_be16(r, 0, 4);
        r[2] = cdb[1];
        r[4] = static_cast<unsigned char>(value);
        return {clip(r, get_be16(cdb + 7)), {}};
    }

    // A drive sends no more than the allocation length (and any configured limit).
    std::vector<unsigned char> clip(std::vector<unsigned char> r, size_t allocation) const {
        r.resize(std::min(r.size(), allocation));
        return r;
    }

    size_t limit_for(const unsigned char* cdb, size_t n) const {
        for (const auto& [key, most] : limit_)
            if (key_matches(key, cdb))
                n = std::min(n, most);
        return n;
    }

    static void fixed_sense(unsigned char* out, size_t room, const Failure& f) {
        unsigned char s[FIXED_SENSE_LENGTH] = {};
        if (f.kind == Failure::SENSE) {
            s[0] = 0x70;  // current error, fixed format
            s[2] = static_cast<unsigned char>(f.sk & 0x0f);
            s[7] = FIXED_SENSE_LENGTH - 8;
            s[12] = static_cast<unsigned char>(f.asc);
            s[13] = static_cast<unsigned char>(f.ascq);
        }
        std::memcpy(out, s, std::min(room, sizeof s));
    }

    std::string outcome_text(const Outcome& o, size_t sent) const {
        if (!o.failure)
            return "good " + std::to_string(sent);
        const Failure& f = *o.failure;
        switch (f.kind) {
            case Failure::STATUS:
                return "host " + hex_byte(f.host) + " driver " + hex_byte(f.driver) + " status " +
                       hex_byte(f.status);
            case Failure::NOSENSE:
                return "check condition, no sense";
            case Failure::ERRNO:
                return "errno " + errno_name(f.error);
            default:
                return "check condition " + hex_byte(f.sk) + "/" + hex_byte(f.asc) + "/" +
                       hex_byte(f.ascq);
        }
    }

    // The commands the kernel's default filter lets a caller without
    // CAP_SYS_RAWIO send through a descriptor opened for reading.
    bool allowed(const unsigned char* cdb) const {
        static const unsigned char read_only[] = {
            0x00,  // TEST UNIT READY
            0x03,  // REQUEST SENSE
            0x12,  // INQUIRY
            0x1a,  // MODE SENSE(6)
            0x23,  // READ FORMAT CAPACITIES
            0x25,  // READ CAPACITY
            0x28,  // READ(10)
            0x43,  // READ TOC/PMA/ATIP
            0x46,  // GET CONFIGURATION
            0x4a,  // GET EVENT STATUS NOTIFICATION
            0x51,  // READ DISC INFORMATION
            0x52,  // READ TRACK INFORMATION
            0x5a,  // MODE SENSE(10)
            0xa4,  // REPORT KEY
            0xac,  // GET PERFORMANCE
            0xad,  // READ DVD STRUCTURE
            0xbe,  // READ CD
        };
        return privileged_ ||
               std::find(std::begin(read_only), std::end(read_only), cdb[0]) != std::end(read_only);
    }

    // A request the kernel turns away before the drive sees it.
    static int refuse(const std::string& line, int error, const char* name) {
        log_line(line + " -> " + name);
        errno = error;
        return -1;
    }

    // Runs the block on the drive, hands what it sends to the caller's buffer
    // (never more than the buffer holds, as the kernel does) and logs the block
    // with the answer.
    Outcome carry(const unsigned char* cdb, bool reads, void* buffer, size_t room,
                  const std::string& line, size_t* sent) {
        Outcome o = execute(cdb);
        *sent = 0;
        if (!o.failure && reads) {
            *sent = limit_for(cdb, std::min(o.data.size(), room));
            std::memcpy(buffer, o.data.data(), *sent);
        }
        log_line(line + " -> " + outcome_text(o, *sent));
        return o;
    }

    int sg_io(sg_io_hdr* h) {
        if (h == nullptr) {
            errno = EFAULT;
            return -1;
        }
        std::string line = "SG_IO " + conf_.path;
        if (h->interface_id != 'S' || h->cmd_len < 6 || h->cmd_len > 16 || h->cmdp == nullptr ||
            h->iovec_count != 0 ||
            (h->dxfer_len > 0 &&
             (h->dxfer_direction > SG_DXFER_TO_DEV || h->dxfer_direction < SG_DXFER_TO_FROM_DEV))) {
            log_line(line + " malformed header iface=" + std::to_string(h->interface_id) +
                     " cmd_len=" + std::to_string(h->cmd_len) +
                     " dir=" + std::to_string(h->dxfer_direction) + " -> EINVAL");
            errno = EINVAL;
            return -1;
        }
        unsigned char cdb[16] = {};
        std::memcpy(cdb, h->cmdp, h->cmd_len);
        line +=
            " cdb=[" + hex_bytes(cdb, h->cmd_len) + "] dir=" + std::to_string(h->dxfer_direction) +
            " len=" + std::to_string(h->dxfer_len) + " mx_sb_len=" + std::to_string(h->mx_sb_len) +
            " flags=" + std::to_string(h->flags) + " timeout=" + std::to_string(h->timeout);
        if (h->dxfer_len > 0 && h->dxferp == nullptr)
            return refuse(line, EFAULT, "EFAULT");
        if (!allowed(cdb))
            return refuse(line, EPERM, "EPERM");
        size_t sent = 0;
        bool reads =
            h->dxfer_direction == SG_DXFER_FROM_DEV || h->dxfer_direction == SG_DXFER_TO_FROM_DEV;
        Outcome o = carry(cdb, reads, h->dxferp, h->dxfer_len, line, &sent);
        h->status = 0;
        h->masked_status = 0;
        h->msg_status = 0;
        h->sb_len_wr = 0;
        h->host_status = 0;
        h->driver_status = 0;
        h->resid = static_cast<int>(h->dxfer_len - sent);
        h->duration = 1;
        h->info = 0;
        if (!o.failure)
            return 0;
        const Failure& f = *o.failure;
        if (f.kind == Failure::ERRNO) {
            errno = f.error;
            return -1;
        }
        h->info = SG_INFO_CHECK;
        if (f.kind == Failure::STATUS) {
            h->host_status = static_cast<unsigned short>(f.host);
            h->driver_status = static_cast<unsigned short>(f.driver);
            h->status = static_cast<unsigned char>(f.status);
            h->masked_status = static_cast<unsigned char>(f.status >> 1);
            return 0;
        }
        h->status = STATUS_CHECK_CONDITION;
        h->masked_status = STATUS_CHECK_CONDITION >> 1;
        h->driver_status = DRIVER_SENSE;
        if (h->sbp != nullptr && h->mx_sb_len > 0) {
            size_t room = std::min<size_t>(h->mx_sb_len, FIXED_SENSE_LENGTH);
            fixed_sense(h->sbp, room, f);
            h->sb_len_wr = static_cast<unsigned char>(room);
        }
        return 0;
    }

    int send_packet(cdrom_generic_command* c) {
        if (c == nullptr) {
            errno = EFAULT;
            return -1;
        }
        std::string line =
            "CDROM_SEND_PACKET " + conf_.path + " cdb=[" + hex_bytes(c->cmd, sizeof c->cmd) +
            "] dir=" + std::to_string(c->data_direction) + " len=" + std::to_string(c->buflen) +
            " quiet=" + std::to_string(c->quiet) + " timeout=" + std::to_string(c->timeout) +
            " sense=" + (c->sense ? "set" : "null");
        if (c->data_direction > CGC_DATA_NONE)
            return refuse(line, EINVAL, "EINVAL");
        if (c->buflen > 0 && c->buffer == nullptr)
            return refuse(line, EFAULT, "EFAULT");
        if (!allowed(c->cmd))
            return refuse(line, EPERM, "EPERM");
        size_t sent = 0;
        Outcome o =
            carry(c->cmd, c->data_direction == CGC_DATA_READ, c->buffer, c->buflen, line, &sent);
        if (!o.failure) {
            c->stat = 0;
            c->buflen = static_cast<unsigned>(c->buflen - sent);
            return 0;
        }
        const Failure& f = *o.failure;
        if (f.kind == Failure::ERRNO) {
            errno = f.error;
            return -1;
        }
        // The sense record is written for a CHECK CONDITION; stat and buflen are
        // not copied back for a failed command.
        if (f.kind != Failure::STATUS && c->sense != nullptr) {
            unsigned char record[sizeof(struct request_sense)] = {};
            fixed_sense(record, sizeof record, f);
            std::memcpy(c->sense, record, sizeof record);
        }
        errno = EIO;
        return -1;
    }

    dev_t rdev_ = 0;
    std::string node_;
    unsigned profile_ = 0x1a;
    std::vector<unsigned> profiles_;
    bool extended_ = true;
    bool privileged_ = true;
    std::vector<std::pair<CommandKey, Failure>> fail_;
    std::vector<std::pair<CommandKey, size_t>> limit_;
    unsigned seen_[256] = {};
    std::optional<Settings> memory_;
};

}  // namespace

std::unique_ptr<Model> make_drive_model(const DeviceConfig& conf) {
    return std::make_unique<DriveModel>(conf);
}

}  // namespace emu
