/* Serial ports on termios. */
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "zq_osserial.h"

/* <asm/termbits.h> (termios2) and <termios.h> cannot be included together,
 * so everything here is an ioctl. */
namespace {

// The termios2 calls carry speeds as plain numbers, which ZQ_OS_SerialConfigure needs for
// arbitrary rates.
int getTermios(int fd, struct termios2 *t)
{
    return ioctl(fd, TCGETS2, t);
}

// Takes effect at once, without waiting for pending output.
int setTermios(int fd, const struct termios2 *t)
{
    return ioctl(fd, TCSETS2, t);
}

/* Raw mode as cfmakeraw sets it. */
void makeRaw(struct termios2 *t)
{
    t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    // CREAD and CLOCAL go beyond cfmakeraw: the first enables receiving, the second ignores the
    // carrier line.
    t->c_cflag |= CS8 | CREAD | CLOCAL;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

}  // namespace

// Opens the port in raw mode for one user at a time; returns -1 with errno set on failure, and *fd
// is then untouched. O_NONBLOCK keeps open from waiting for a carrier and stays on for later reads
// and writes.
int ZQ_OS_SerialOpen(const char *path, int *fd)
{
    int d = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (d < 0)
        return -1;
    struct termios2 t;
    // flock keeps out others that also lock, while TIOCEXCL makes further ordinary opens fail. A
    // lock held elsewhere is reported as EBUSY, like a port in exclusive use.
    if (!isatty(d) || flock(d, LOCK_EX | LOCK_NB) != 0 || ioctl(d, TIOCEXCL) != 0 || getTermios(d, &t) != 0) {
        // Saved before close, which may overwrite errno.
        int e = errno == EWOULDBLOCK ? EBUSY : errno;
        close(d);
        errno = e;
        return -1;
    }
    makeRaw(&t);
    /* What waits on the line from before (the end of an answer to an
     * earlier user) is no answer to us. */
    if (setTermios(d, &t) != 0 || ioctl(d, TCFLSH, TCIFLUSH) != 0) {
        int e = errno;
        close(d);
        errno = e;
        return -1;
    }
    *fd = d;
    return 0;
}

// Changes a copy of the settings and applies it once at the end, so a bad value gives EINVAL with
// the port unchanged. A 0 in any field keeps that setting as it is.
int ZQ_OS_SerialConfigure(int fd, const ZQ_OS_SerialConfig *c)
{
    struct termios2 t;
    if (getTermios(fd, &t) != 0)
        return -1;
    if (c->baudRate != 0) {
        // The speed code exists twice in c_cflag, for output and, shifted by IBSHIFT, for input.
        // BOTHER in both makes the kernel take the numbers in c_ospeed and c_ispeed, so rates such
        // as 250000 work.
        t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
        t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        t.c_ispeed = t.c_ospeed = c->baudRate;
    }
    // 1 is no flow control, 2 XON/XOFF, 3 RTS/CTS together with XON/XOFF.
    switch (c->flow) {
    case 0:
        break;
    case 1:
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        break;
    case 2:
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        t.c_iflag |= IXON | IXOFF;
        break;
    case 3:
        t.c_cflag |= CRTSCTS;
        t.c_iflag |= IXON | IXOFF;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // 1 is none, 2 even, 3 odd, 4 mark, 5 space. CMSPAR makes the parity bit constant, and PARODD
    // then picks mark over space.
    switch (c->parity) {
    case 0:
        break;
    case 1:
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
        break;
    case 2:
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(PARODD | CMSPAR)) | PARENB;
        break;
    case 3:
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CMSPAR)) | PARENB | PARODD;
        break;
    case 4:
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 5:
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(PARODD)) | PARENB | CMSPAR;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    switch (c->stopBits) {
    case 0:
        break;
    case 1:
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        break;
    case 2:
        t.c_cflag |= CSTOPB;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (c->byteSize != 0) {
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        if (c->byteSize < 5 || c->byteSize > 8) {
            errno = EINVAL;
            return -1;
        }
        // CSIZE is a field of several bits, so it is cleared before the new size goes in: 7 data
        // bits take sizes[2], CS7.
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | sizes[c->byteSize - 5];
    }
    return setTermios(fd, &t);
}

// Gives the output speed the kernel now holds, which may differ from the one requested if the
// driver adjusted it.
int ZQ_OS_SerialSpeed(int fd, uint32_t *baudRate)
{
    struct termios2 t;
    if (getTermios(fd, &t) != 0)
        return -1;
    *baudRate = t.c_ospeed;
    return 0;
}

// Only the lines named in mask are raised or lowered; the others keep their state.
int ZQ_OS_SerialLines(int fd, uint32_t mask, ZQ_BOOL on)
{
    int bits = ((mask & ZQ_OS_SERIAL_DTR) ? TIOCM_DTR : 0) | ((mask & ZQ_OS_SERIAL_RTS) ? TIOCM_RTS : 0);
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0)
        return 0;
    /* A pseudo-terminal has no modem lines. */
    return errno == ENOTTY || errno == EINVAL ? 0 : -1;
}

// The break lasts until a second call with on set to FALSE. As with the modem lines, a device
// without support counts as success.
int ZQ_OS_SerialBreak(int fd, ZQ_BOOL on)
{
    if (ioctl(fd, on ? TIOCSBRK : TIOCCBRK) == 0)
        return 0;
    return errno == ENOTTY || errno == EINVAL ? 0 : -1;
}

// Drops both unread input and output not yet sent.
int ZQ_OS_SerialFlush(int fd)
{
    return ioctl(fd, TCFLSH, TCIOFLUSH);
}

void ZQ_OS_SerialClose(int fd)
{
    if (fd < 0)
        return;
    // An flock belongs to the open file, not the descriptor, so a copy inherited by a child
    // process would keep the port locked without this.
    flock(fd, LOCK_UN);
    close(fd);
}
