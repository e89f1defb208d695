/*
 * Reads and writes a tty's settings with the termios2 ioctls and translates between the kernel's
 * flag words and the plain values of a TtyLine. The calls that change a port by descriptor read
 * its current record, alter it in memory and write it back whole, so fields they do not touch
 * survive. ApplyRawMode is the shared core: MakeTtyRaw adds only the clearing of software flow
 * control, while ApplyTtyLine adds rate, framing and flow control. Nothing is kept between calls,
 * and a failed ioctl comes back as false.
 */
#include "platform/port/Termios2.h"

#include <asm/termbits.h>
#include <cstring>
#include <sys/ioctl.h>

// The header spells these two numbers out itself; where the kernel's values differ, the build
// stops here.
static_assert(BOTHER == TTY_BOTHER && CBAUD == TTY_CBAUD);

bool ReadTtyTermios2(int fd, TtyTermios2& out) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    out.iflag = t.c_iflag;
    out.oflag = t.c_oflag;
    out.cflag = t.c_cflag;
    out.lflag = t.c_lflag;
    out.line = t.c_line;
    // Guards both memcpy calls, this one and the one in WriteTtyTermios2.
    static_assert(sizeof(out.cc) == sizeof(t.c_cc));
    std::memcpy(out.cc, t.c_cc, sizeof(out.cc));
    out.ispeed = t.c_ispeed;
    out.ospeed = t.c_ospeed;
    return true;
}

bool WriteTtyTermios2(int fd, const TtyTermios2& in) {
    termios2 t{};
    t.c_iflag = in.iflag;
    t.c_oflag = in.oflag;
    t.c_cflag = in.cflag;
    t.c_lflag = in.lflag;
    t.c_line = in.line;
    std::memcpy(t.c_cc, in.cc, sizeof(in.cc));
    t.c_ispeed = in.ispeed;
    t.c_ospeed = in.ospeed;
    return ioctl(fd, TCSETS2, &t) == 0;
}

TtyLine TtyLineOf(const TtyTermios2& t) {
    TtyLine line;
    line.baudRate = t.ospeed;
    switch (t.cflag & CSIZE) {
    case CS5:
        line.dataBits = 5;
        break;
    case CS6:
        line.dataBits = 6;
        break;
    case CS7:
        line.dataBits = 7;
        break;
    default:
        line.dataBits = 8;
        break;
    }
    // PARODD and CMSPAR count only while PARENB is set, so it is tested first.
    if (!(t.cflag & PARENB)) {
        line.parity = 0;
    } else if (t.cflag & CMSPAR) {
        line.parity = (t.cflag & PARODD) ? 3 : 4;
    } else {
        line.parity = (t.cflag & PARODD) ? 1 : 2;
    }
    // CSTOPB cannot tell one and a half from two: a line written with stopBits 1 reads back as 2.
    line.stopBits = (t.cflag & CSTOPB) ? 2 : 0;
    line.parityCheck = (t.iflag & INPCK) != 0;
    line.ctsFlow = (t.cflag & CRTSCTS) != 0;
    line.xonOutput = (t.iflag & IXON) != 0;
    line.xonInput = (t.iflag & IXOFF) != 0;
    return line;
}

bool ReadTtyLine(int fd, TtyLine& line) {
    TtyTermios2 t;
    if (!ReadTtyTermios2(fd, t)) {
        return false;
    }
    line = TtyLineOf(t);
    return true;
}

bool WriteTtyLine(int fd, const TtyLine& line) {
    TtyTermios2 t;
    if (!ReadTtyTermios2(fd, t)) {
        return false;
    }
    ApplyTtyLine(t, line);
    return WriteTtyTermios2(fd, t);
}

namespace {

// A Windows port never cooks its bytes.
void ApplyRawMode(TtyTermios2& t) {
    // IXON and IXOFF are left out on purpose: each caller settles them afterwards.
    t.iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                 IXANY | IMAXBEL);
    t.oflag &= ~OPOST;
    t.lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
    // With ICANON off, a blocking read returns as soon as one byte is there, with no timer.
    t.cc[VMIN] = 1;
    t.cc[VTIME] = 0;
    t.cflag |= CREAD | CLOCAL;
}

} // namespace

void MakeTtyRaw(TtyTermios2& t) {
    ApplyRawMode(t);
    // A fresh tty starts with IXON: every 0x11 and 0x13 from the device would vanish and one
    // 0x13 would stop all sending. A Windows port has no software flow control until asked.
    t.iflag &= ~(IXON | IXOFF | IXANY);
}

bool MakeTtyRaw(int fd) {
    TtyTermios2 t;
    if (!ReadTtyTermios2(fd, t)) {
        return false;
    }
    MakeTtyRaw(t);
    return WriteTtyTermios2(fd, t);
}

void ApplyTtyLine(TtyTermios2& t, const TtyLine& line) {
    ApplyRawMode(t);

    // Output and input rate codes are both cleared first, since old bits would mix with BOTHER,
    // which makes the kernel take the numbers in ospeed and ispeed.
    t.cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.ospeed = t.ispeed = line.baudRate;

    t.cflag &= ~CSIZE;
    switch (line.dataBits) {
    case 5:
        t.cflag |= CS5;
        break;
    case 6:
        t.cflag |= CS6;
        break;
    case 7:
        t.cflag |= CS7;
        break;
    default:
        t.cflag |= CS8;
        break;
    }
    // Without this, going from mark (3) to even (2) would leave PARODD and CMSPAR set, and the
    // line would stay at mark.
    t.cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (line.parity) {
    case 1:
        t.cflag |= PARENB | PARODD;
        break;
    case 2:
        t.cflag |= PARENB;
        break;
    case 3:
        t.cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 4:
        t.cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (line.parityCheck) {
        t.iflag |= INPCK;
    } else {
        t.iflag &= ~INPCK;
    }
    // One and a half stop bits exist only as CSTOPB with five data bits on a UART.
    if (line.stopBits != 0) {
        t.cflag |= CSTOPB;
    } else {
        t.cflag &= ~CSTOPB;
    }
    if (line.ctsFlow) {
        t.cflag |= CRTSCTS;
    } else {
        t.cflag &= ~CRTSCTS;
    }
    if (line.xonOutput) {
        t.iflag |= IXON;
    } else {
        t.iflag &= ~IXON;
    }
    if (line.xonInput) {
        t.iflag |= IXOFF;
    } else {
        t.iflag &= ~IXOFF;
    }
}
