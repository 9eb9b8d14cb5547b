/* count_true FILE: appends one byte to FILE and exits 0, so that the runs of a peer's
   program checks can be counted by the file's size. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc > 1) {
    int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, "x", 1);
      close(fd);
    }
  }
  return 0;
}
