// SPDX-License-Identifier: GPL-2.0-or-later
// The serial driver's calls on an open device node, one ioctl each.
#include "serial_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lineconf {

namespace {

// The kernel writes through the pointer for the "get" calls and only reads
// for the "set" calls; ioctl's prototype takes no const.
template <typename T>
void* arg(const T* record) {
    return const_cast<T*>(record);
}

int call(int fd, unsigned long request, void* argument) {
    return ::ioctl(fd, request, argument) < 0 ? -1 : 0;
}

}  // namespace

int DevicePort::get_serial(serial_struct* record) {
    return call(fd_, TIOCGSERIAL, record);
}
int DevicePort::set_serial(const serial_struct* record) {
    return call(fd_, TIOCSSERIAL, arg(record));
}
int DevicePort::autoconfigure() {
    return call(fd_, TIOCSERCONFIG, nullptr);
}
int DevicePort::get_multiport(serial_multiport_struct* record) {
    return call(fd_, TIOCSERGETMULTI, record);
}
int DevicePort::set_multiport(const serial_multiport_struct* record) {
    return call(fd_, TIOCSERSETMULTI, arg(record));
}
int DevicePort::get_esp(hayes_esp_config* record) {
    return call(fd_, TIOCGHAYESESP, record);
}
int DevicePort::set_esp(const hayes_esp_config* record) {
    return call(fd_, TIOCSHAYESESP, arg(record));
}
int DevicePort::set_wild(int* mask) {
    return call(fd_, TIOCSERSWILD, mask);
}
int DevicePort::get_wild(int* mask) {
    return call(fd_, TIOCSERGWILD, mask);
}

// The serial core refuses TIOCSRS485 with ENOTTY where the driver has no
// RS-485 mode before it looks at the record, and otherwise fails to copy a
// record from a null address (EFAULT): asking with none changes nothing. A
// port's TIOCGRS485 alone cannot tell, since the PC's 8250 answers it with a
// record of zeros, as a port whose RS-485 mode is off does.
int DevicePort::ask_rs485() {
    if (::ioctl(fd_, TIOCSRS485, nullptr) == 0 || errno == EFAULT)
        return 0;
    return -1;
}
int DevicePort::get_rs485(serial_rs485* record) {
    return call(fd_, TIOCGRS485, record);
}
int DevicePort::set_rs485(serial_rs485* record) {
    return call(fd_, TIOCSRS485, record);
}

// O_NOCTTY: configuring a port must not make it the controlling terminal of a
// caller that has none (a boot script, a daemon).
DevicePort::DevicePort(const char* path) : fd_(::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY)) {
    if (fd_ < 0)
        open_error_ = errno;
}

DevicePort::~DevicePort() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace lineconf
