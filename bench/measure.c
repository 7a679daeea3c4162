/* Runs one program and reports its wall-clock time and peak resident memory.
 *
 *   measure PROGRAM [ARG...]
 *
 * Writes "NANOSECONDS MAXRSS_KIB EXIT_STATUS\n" to file descriptor 3 (which the program does not
 * inherit); standard input, output and error are passed on. A child's ru_maxrss starts at the
 * resident size of the process it was forked from, so a large caller (Python) would hide the
 * program's own peak; this launcher stays small, and its child's figure is the program's own. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kResultFd = 3 };

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: measure PROGRAM [ARG...]\n");
    return 64;
  }
  if (fcntl(kResultFd, F_SETFD, FD_CLOEXEC) != 0) {
    fprintf(stderr, "measure: file descriptor 3: %s\n", strerror(errno));
    return 64;
  }
  const long long start = nowNs();
  const pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "measure: fork: %s\n", strerror(errno));
    return 70;
  }
  if (pid == 0) {
    execv(argv[1], argv + 1);
    fprintf(stderr, "measure: exec %s: %s\n", argv[1], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  pid_t done;
  do {
    done = wait4(pid, &status, 0, &usage);
  } while (done < 0 && errno == EINTR);
  const long long elapsed = nowNs() - start;
  if (done < 0) {
    fprintf(stderr, "measure: wait4: %s\n", strerror(errno));
    return 70;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  dprintf(kResultFd, "%lld %ld %d\n", elapsed, usage.ru_maxrss, code);
  return 0;
}
