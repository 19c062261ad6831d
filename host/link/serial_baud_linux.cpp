// Arbitrary baud rates through the Linux termios2 interface. Kept apart: the kernel's termios
// definitions clash with the C library's <termios.h>.
#ifdef __linux__
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace vyxel::link {

bool set_custom_baud(int fd, unsigned baud) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) {
    return false;
  }
  tio.c_cflag &= ~CBAUD;
  tio.c_cflag |= BOTHER;
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  return ioctl(fd, TCSETS2, &tio) == 0;
}

}  // namespace vyxel::link

#else

namespace vyxel::link {

bool set_custom_baud(int, unsigned) { return false; }

}  // namespace vyxel::link

#endif
