// SPDX-License-Identifier: GPL-2.0-or-later
// The pure parts of discbrand: interface choice, the argument table, reply
// and sense decoding, the mode rewrite and the validation tables.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discbrand.h"
#include "files.h"

namespace db = discbrand;
namespace st = sysforge::testing;

namespace {

// The first differing byte decides, so the rows don't follow version order: "2.5.5" passes because
// '5' is above '4', "2.5.100" fails because '1' is below it, and "2.5.4" fails because its
// terminating zero meets '3'. The rows with \xff and \xe2 would come out false if the bytes were
// compared as signed.
TEST(InterfaceChoice, ComparesTheReleaseBytewiseWith2543) {
    const std::pair<const char*, bool> cases[] = {
        {"2.4.20", false},    {"2.5.42", false}, {"2.5.43", true},   {"2.6.8", true},
        {"3.2.0", true},      {"2.5.5", true},   {"2.5.100", false}, {"2.5.43-pre1", true},
        {"10.0", false},      {"2.5.4", false},  {"", false},        {"6.1.0-13-amd64", true},
        {"2.5.43\xff", true}, {"\xe2", true},
    };
    for (const auto& [release, sg] : cases)
        EXPECT_EQ(db::release_selects_sg_io(release), sg) << release;
}

TEST(SenseDecoding, PacksKeyAscAscqAndRefinesErrno) {
    std::vector<std::uint8_t> sense(18, 0);
    EXPECT_EQ(db::sense_result(sense), -1) << "all-zero sense is no answer";
    sense[0] = 0x70;
    sense[2] = 0xf2;  // FILEMARK/EOM/ILI bits above the key are not part of it
    sense[12] = 0x3a;
    EXPECT_EQ(db::sense_result(sense), 0x023a00);
    sense[13] = 0x01;
    EXPECT_EQ(db::sense_result(sense), 0x023a01);
    // Thirteen bytes end at index 12, so the ASCQ at index 13 is absent. All three fields then
    // read as zero, although key and ASC are there, and the result is -1.
    EXPECT_EQ(db::sense_result(std::span(sense).first(13)), -1) << "too short for ASCQ";
    auto decoded = db::decode_sense(sense);
    EXPECT_TRUE(decoded.present);
    EXPECT_EQ(decoded.key, 2);
    EXPECT_EQ(decoded.asc, 0x3a);
    EXPECT_EQ(decoded.ascq, 0x01);
    sense[0] = 0;
    EXPECT_FALSE(db::decode_sense(sense).present) << "no response code: no sense data";
    EXPECT_EQ(db::decode_sense(sense).key, 2) << "the bytes are still read for the message";

    // The 0x21 rows show that ASCQ can matter: 0 gives ENOSPC, 2 gives EINVAL. The last two rows
    // are pairs without an errno of their own, which fall back to EIO.
    const struct {
        std::uint8_t asc, ascq;
        int error;
    } refinements[] = {{0x04, 0x01, EAGAIN}, {0x20, 0x00, ENODEV},      {0x21, 0x00, ENOSPC},
                       {0x21, 0x02, EINVAL}, {0x30, 0x05, EMEDIUMTYPE}, {0x3a, 0x00, ENOMEDIUM},
                       {0x24, 0x00, EIO},    {0x00, 0x00, EIO}};
    for (const auto& r : refinements)
        EXPECT_EQ(db::errno_for_sense(r.asc, r.ascq), r.error) << int{r.asc} << "/" << int{r.ascq};
}

// A command line without the program name, and the request it must yield. Zero codes and an empty
// book_name are what a fresh request holds, so they mark what no argument has set.
struct ParseCase {
    std::vector<const char*> args;
    std::uint8_t book_type, f9_mode;
    const char* book_name;
    const char* device;  // null: none
};

TEST(ArgumentTable, MatchesPrefixesInTableOrderAndLaterArgumentsWin) {
    // Several rows sit at the edge of a prefix. "-units" and "-unit+" fall through to "-un", since
    // neither has the "+r" that the longer prefixes ask for. "-m", "-u", "-in" and "-dvd-r" are
    // shorter than their nearest prefix, so they count as device paths until a later plain
    // argument replaces them. "-dvd+rwx" shows that text after a prefix is ignored.
    const ParseCase cases[] = {
        {{}, 0, 0, "", nullptr},
        {{"/dev/dvd"}, 0, 0, "", "/dev/dvd"},
        {{"-dvd-rom-spec", "-media", "/dev/dvd"}, 0x01, 0x02, "-ROM", "/dev/dvd"},
        {{"-dvd-ro", "-me", "d"}, 0x01, 0x02, "-ROM", "d"},
        {{"-dvd+rw-spec", "-unit", "d"}, 0x92, 0x01, "+RW", "d"},
        {{"-dvd+r-spec", "-unit+r", "d"}, 0xa1, 0x14, "+R", "d"},
        {{"-dvd+rwx", "-unit+rw", "d"}, 0x92, 0x0c, "+RW", "d"},
        {{"-inq", "d"}, 0xff, 0x02, "", "d"},
        {{"-dvd+rw", "-inq", "d"}, 0xff, 0x02, "+RW", "d"},
        {{"-inq", "-dvd+rw", "d"}, 0x92, 0x02, "+RW", "d"},
        {{"-inq", "-unit", "d"}, 0xff, 0x01, "", "d"},
        {{"-unit", "-inq", "d"}, 0xff, 0x02, "", "d"},
        {{"-dvd-r", "-media"}, 0, 0x02, "", "-dvd-r"},
        {{"-dvd-rom", "-u"}, 0x01, 0, "-ROM", "-u"},
        {{"-dvd-rom", "-units", "d"}, 0x01, 0x01, "-ROM", "d"},
        {{"-dvd-rom", "-unit+", "d"}, 0x01, 0x01, "-ROM", "d"},
        {{"-dvd-rom", "-m", "d"}, 0x01, 0, "-ROM", "d"},
        {{"-inq", "first", "second"}, 0xff, 0x02, "", "second"},
        {{"-dvd-rom", "-media", "-dvd+r", "d"}, 0xa1, 0x02, "+R", "d"},
        {{"-in", "d"}, 0, 0, "", "d"},
        {{""}, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"discbrand"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const char* a : c.args)
            shown += std::string(a) + " ";
        auto r = db::parse_request(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(r.book_type, c.book_type) << shown;
        EXPECT_EQ(r.f9_mode, c.f9_mode) << shown;
        EXPECT_STREQ(r.book_name, c.book_name) << shown;
        if (c.device == nullptr) {
            EXPECT_EQ(r.device_path, nullptr) << shown;
        } else {
            EXPECT_STREQ(r.device_path, c.device) << shown;
        }
        // An empty path still counts as a device, since only null means none; the row with "" is
        // incomplete for lack of a book type and a mode.
        EXPECT_EQ(db::request_complete(r),
                  c.book_type != 0 && c.f9_mode != 0 && c.device != nullptr)
            << shown;
    }
}

TEST(ConfigurationReply, HeaderGivesLengthAndProfileWithoutWrapping) {
    // Bytes 4 and 5 hold aah and bbh to show that neither field picks them up. The length is
    // 00000104h, or 260, and the four bytes of the length field itself bring the total to 264.
    const std::uint8_t header[8] = {0x00, 0x00, 0x01, 0x04, 0xaa, 0xbb, 0x00, 0x1b};
    auto h = db::decode_config_header(header);
    EXPECT_EQ(h.data_length, 260u);
    EXPECT_EQ(h.current_profile, 0x1b);
    EXPECT_EQ(db::config_total_length(h.data_length), 264u);
    // fffffffdh plus 4 would wrap to 1 in 32 bits and pass for a tiny reply, so the total has to
    // be computed in a wider type.
    const std::uint8_t huge[8] = {0xff, 0xff, 0xff, 0xfd, 0, 0, 0, 0};
    EXPECT_EQ(db::config_total_length(db::decode_config_header(huge).data_length), 4294967297u);
}

// A reply with an 8-byte header, the Profile List descriptor header and the profiles.
std::vector<std::uint8_t> profile_reply(std::vector<std::uint16_t> profiles, int additional = -1) {
    std::vector<std::uint8_t> r(12, 0);
    r[10] = 0x03;
    // By default the Additional Length matches the profiles given, four bytes for each. An
    // explicit value, zero included, lets a test make the two disagree.
    r[11] = static_cast<std::uint8_t>(additional >= 0 ? additional : 4 * int(profiles.size()));
    for (auto p : profiles)
        r.insert(r.end(), {static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p), 0, 0});
    return r;
}

// Each row is searched for 0x1b. The scan ends at the smaller of the reply size and 12 plus the
// Additional Length: with two profiles, a length of 4 ends it at 16 and hides the second, while 6
// ends it at 18, which just admits the second number in bytes 16 and 17.
TEST(ConfigurationReply, ProfileScanStaysInsideTheReplyAndTheListLength) {
    // Each reply is copied into a buffer of exactly its size, so the
    // sanitizer build catches any read past it.
    const struct {
        const char* name;
        std::vector<std::uint8_t> reply;
        bool found;
    } cases[] = {
        {"first", profile_reply({0x1b, 0x1a}), true},
        {"last", profile_reply({0x10, 0x1a, 0x1b}), true},
        {"absent", profile_reply({0x1a, 0x10}), false},
        {"beyond Additional Length", profile_reply({0x1a, 0x1b}, 4), false},
        {"Additional Length past the reply", profile_reply({0x1a, 0x10}, 0xff), false},
        {"Additional Length past the reply, found", profile_reply({0x1a, 0x1b}, 0xfc), true},
        {"no descriptors", profile_reply({}), false},
        {"length not a multiple of 4", profile_reply({0x1a, 0x1b}, 6), true},
        {"descriptor cut after one byte",
         [] {
             auto r = profile_reply({0x1a, 0x1b}, 8);
             // Seventeen bytes leave just the high byte of the second number, at index 16, so the
             // scan must stop before it.
             r.resize(17);
             return r;
         }(),
         false},
        {"descriptor cut after its number",
         [] {
             auto r = profile_reply({0x1a, 0x1b}, 8);
             // Eighteen bytes hold the whole second number; the two bytes missing after it are not
             // needed for a match.
             r.resize(18);
             return r;
         }(),
         true},
        {"eleven bytes", std::vector<std::uint8_t>(11, 0x1b), false},
        {"four bytes", std::vector<std::uint8_t>(4, 0x1b), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<std::uint8_t[]> exact(
            new std::uint8_t[c.reply.size() + (c.reply.empty() ? 1 : 0)]);
        std::copy(c.reply.begin(), c.reply.end(), exact.get());
        EXPECT_EQ(db::profile_list_names({exact.get(), c.reply.size()}, 0x1b), c.found) << c.name;
    }
}

TEST(ModeRewrite, FollowsTheDrivesDvdPlusRSupport) {
    // Where the drive lists DVD+R, 0x02 becomes 0x06 and 0x01 becomes 0x0c, but book 0xff, the
    // inquiry, keeps 0x01. Where it doesn't, 0x0c falls back to 0x01, and 0x14 is refused and must
    // come back unchanged.
    const struct {
        std::uint8_t book, mode;
        bool plus_r;
        bool ok;
        std::uint8_t rewritten;
    } cases[] = {
        {0x01, 0x02, true, true, 0x06},   {0x01, 0x01, true, true, 0x0c},
        {0xff, 0x01, true, true, 0x01},   {0x01, 0x0c, true, true, 0x0c},
        {0x01, 0x14, true, true, 0x14},   {0xff, 0x02, true, true, 0x06},
        {0x01, 0x14, false, false, 0x14}, {0xff, 0x14, false, false, 0x14},
        {0x01, 0x0c, false, true, 0x01},  {0x01, 0x01, false, true, 0x01},
        {0x01, 0x02, false, true, 0x02},
    };
    for (const auto& c : cases) {
        std::uint8_t mode = c.mode;
        EXPECT_EQ(db::rewrite_mode(c.book, c.plus_r, &mode), c.ok) << int{c.mode} << c.plus_r;
        EXPECT_EQ(mode, c.rewritten) << int{c.book} << "/" << int{c.mode} << " plus_r=" << c.plus_r;
    }
}

TEST(Validation, FitToTheMediumAndTheBookTypeTable) {
    using db::Fit;
    // On profile 0x1b, modes 0x02 and 0x06 are refused unless the book is 0xff, whereas mode 0x01
    // passes and gives a1h as the medium's type. With neither 0x1a nor 0x1b mounted, a unit mode
    // or an inquiry still fits and the type is 92h.
    const struct {
        std::uint16_t profile;
        std::uint8_t mode, book;
        Fit fit;
        std::uint8_t media_book_type;
    } fits[] = {
        {0x1a, 0x06, 0x01, Fit::FITS, 0x92},
        {0x1a, 0x01, 0xa1, Fit::FITS, 0x92},
        {0x1b, 0x06, 0x01, Fit::DVD_PLUS_R_MEDIUM, 0xa1},
        {0x1b, 0x02, 0x92, Fit::DVD_PLUS_R_MEDIUM, 0xa1},
        {0x1b, 0x06, 0xff, Fit::FITS, 0xa1},
        {0x1b, 0x01, 0xa1, Fit::FITS, 0xa1},
        {0x0000, 0x02, 0x92, Fit::NO_DVD_PLUS_RW_MEDIUM, 0x92},
        {0x0010, 0x06, 0x01, Fit::NO_DVD_PLUS_RW_MEDIUM, 0x92},
        {0x0000, 0x02, 0xff, Fit::FITS, 0x92},
        {0x0000, 0x0c, 0x01, Fit::FITS, 0x92},
    };
    for (const auto& f : fits) {
        auto fit = db::fit_to_medium(f.profile, f.mode, f.book);
        EXPECT_EQ(fit.fit, f.fit) << f.profile << "/" << int{f.mode};
        // The medium's type is compared on a fit only, so its value in the refused rows is not
        // tested.
        if (f.fit == Fit::FITS) {
            EXPECT_EQ(fit.media_book_type, f.media_book_type) << f.profile;
        }
    }

    // Modes 0x02, 0x06 and 0x0c take books 0x01 and 0x92; mode 0x14 takes 0x01 and 0xa1. The
    // medium's type decides in a single pairing, mode 0x01 with book 0xa1, which needs a medium of
    // 0xa1.
    const struct {
        std::uint8_t mode, book, media;
        bool allowed;
    } table[] = {
        {0x02, 0x01, 0x92, true},  {0x02, 0x92, 0x92, true}, {0x02, 0xa1, 0x92, false},
        {0x06, 0x01, 0x92, true},  {0x06, 0x92, 0x92, true}, {0x06, 0xa1, 0x92, false},
        {0x0c, 0x01, 0x92, true},  {0x0c, 0x92, 0xa1, true}, {0x0c, 0xa1, 0xa1, false},
        {0x14, 0x01, 0x92, true},  {0x14, 0xa1, 0x92, true}, {0x14, 0x92, 0xa1, false},
        {0x01, 0x01, 0x92, true},  {0x01, 0x92, 0x92, true}, {0x01, 0xa1, 0xa1, true},
        {0x01, 0xa1, 0x92, false}, {0x01, 0x92, 0xa1, true},
    };
    for (const auto& t : table)
        EXPECT_EQ(db::book_type_allowed(t.mode, t.book, t.media), t.allowed)
            << int{t.mode} << "/" << int{t.book} << "/" << int{t.media};
}

TEST(Reports, BookTypeFieldNamesAndUnitSettings) {
    const std::pair<std::uint8_t, const char*> names[] = {
        {0x01, "-ROM"}, {0x1f, "-RAM"},  {0x25, "-R"},    {0x32, "-RW"},   {0x92, "+RW"},
        {0xa1, "+R"},   {0x4f, nullptr}, {0x80, nullptr}, {0xb0, nullptr}, {0xff, nullptr},
    };
    for (const auto& [field, name] : names) {
        if (name == nullptr) {
            EXPECT_EQ(db::book_field_name(field), nullptr) << int{field};
        } else {
            EXPECT_STREQ(db::book_field_name(field), name) << int{field};
        }
    }
    std::uint8_t reply[6] = {0, 4, 0, 0, 0x0f, 0};
    EXPECT_FALSE(db::unit_setting_is_own(reply));
    reply[4] = 0x10;
    EXPECT_TRUE(db::unit_setting_is_own(reply));
    EXPECT_FALSE(db::unit_setting_is_own(std::span(reply).first(4))) << "no byte 4";
}

// F_GETFD changes nothing on the descriptor and fails on a closed one, so it can serve as a probe.
bool descriptor_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(PacketCommand, RefusesNodesThatAreNotBlockDevicesAndClosesThemAtRelease) {
    st::TempDir dir;
    st::write_file(dir.file("plain"), "data");
    for (const std::string& path : {dir.file("plain"), dir.path(), std::string("/dev/null")}) {
        int fd = -1;
        {
            db::PacketCommand command;
            errno = 0;
            EXPECT_FALSE(command.associate(path.c_str())) << path;
            EXPECT_EQ(errno, ENOTBLK) << path;
            // The number is copied because release() resets command.fd to -1, and the closed
            // descriptor still has to be probed afterwards.
            fd = command.fd;
            ASSERT_GE(fd, 0) << path << ": the descriptor is kept until release";
            EXPECT_TRUE(descriptor_open(fd)) << path;
            command.release();
            EXPECT_EQ(command.fd, -1);
            EXPECT_FALSE(descriptor_open(fd)) << path;
            command.release();  // a second release is harmless
        }
    }
    // Here the open itself fails, so there is no descriptor to keep and fd stays at -1.
    db::PacketCommand missing;
    EXPECT_FALSE(missing.associate(dir.file("absent").c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(missing.fd, -1);
}

TEST(PacketCommand, ClearPreparesBothKernelRecords) {
    // use_sg_io is shared by the whole process, so it is put back at the end. The EXPECT macros
    // don't leave the function, so that line is reached after a failed check as well.
    int saved = db::use_sg_io;
    db::use_sg_io = 1;
    db::PacketCommand command;
    // The sense buffer and command byte 3 are dirtied first, so that the zeros found below must be
    // the work of clear().
    std::memset(command.sense_buf, 0x55, sizeof command.sense_buf);
    command.set_cdb_byte(3, 7);
    command.clear();
    for (std::uint8_t b : command.cgc.cmd)
        EXPECT_EQ(b, 0);
    for (std::uint8_t b : command.sense_buf)
        EXPECT_EQ(b, 0);
    EXPECT_EQ(command.cgc.quiet, 1);
    EXPECT_EQ(static_cast<void*>(command.cgc.sense), static_cast<void*>(command.sense_buf));
    EXPECT_EQ(command.sg_io.interface_id, 'S');
    EXPECT_EQ(command.sg_io.mx_sb_len, 64);
    // Both kernel records point at one command block and one sense buffer, so a byte stored
    // through set_cdb_byte is seen under either interface.
    EXPECT_EQ(command.sg_io.cmdp, command.cgc.cmd);
    EXPECT_EQ(command.sg_io.sbp, command.sense_buf);
    EXPECT_EQ(command.sg_io.flags, 3u);
    EXPECT_EQ(command.sg_io.timeout, 0u);
    command.set_cdb_byte(0, 0xad);
    command.set_cdb_byte(11, 0x99);
    command.set_cdb_byte(12, 0x99);  // outside the block: ignored
    // Ending the block at index 11 replaces the 0x99 placed there with zero and makes the length
    // 11 + 1 = 12.
    command.end_cdb(11);
    EXPECT_EQ(command.sg_io.cmd_len, 12);
    EXPECT_EQ(command.cgc.cmd[0], 0xad);
    EXPECT_EQ(command.cgc.cmd[11], 0);
    db::use_sg_io = saved;
}

}  // namespace
