// SPDX-License-Identifier: GPL-2.0-or-later
// Every text discbrand prints, one function each. The fail_ functions print
// their message (on standard error unless noted) and return STATUS_FAILED,
// the status the run then ends with; the report_ functions print on standard
// output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "discbrand.h"

namespace discbrand {

// The commands as the messages name them.
constexpr const char* MODE_SENSE_NAME = "MODE SENSE";
constexpr const char* GET_CONFIGURATION_NAME = "GET CONFIGURATION";
constexpr const char* READ_DVD_STRUCTURE_NAME = "READ DVD STRUCTURE";
constexpr const char* VENDOR_FAH_DVD_PLUS_RW_NAME = "VENDOR_FAh[00h]";
constexpr const char* VENDOR_FAH_DVD_PLUS_R_NAME = "VENDOR_FAh[10h]";

// Usage text with the invocation name (a placeholder when argv[0] is absent).
int fail_usage(const char* invocation);
// On standard output, status 0: the usage with every option explained, and
// "discbrand from sysforge-VERSION" (the invocation's last component).
int show_help(const char* invocation);
int show_version(const char* invocation);
int fail_open(const char* device_path, int error);
int fail_not_ricoh(const char* device_path);
// The GET CONFIGURATION header failed without sense data: the system's error text.
int fail_unable_to_ioctl();
// "NAME failed with SK=…/ASC=…/ASCQ=…", and when the drive sent no sense data
// a second line with the reason: the system's error, or the host adapter's,
// the driver's or the drive's status in words.
int fail_command(const char* name, const PacketCommand& command);
// The set command's failure names the mode as sent: "VENDOR_F9h[0ch] failed …".
int fail_vendor_f9(std::uint8_t f9_mode, const PacketCommand& command);
int fail_short_reply(const char* name, std::size_t received, std::size_t needed);
int fail_insane_list_length(std::uint64_t total);
int fail_unit_plus_r();
int fail_medium(Fit fit);
int fail_illegal_book_type();
// On standard output, as the other reports of the unit's settings.
int fail_unit_settings_unknown();

void report_instructed(const char* book_name);
void report_medium_field(std::uint8_t field);
void report_unit_dvd_plus_rw(bool own);
void report_unit_dvd_plus_r(bool own);

// The reason line's words for SG_IO's status fields; null when the field says nothing.
const char* host_status_words(unsigned host_status);
const char* driver_status_words(unsigned driver_status);
const char* scsi_status_words(unsigned status);

}  // namespace discbrand
