/* Runs one program and reports its wall-clock time and peak resident memory.
 *
 *   measure PROGRAM [ARG...]
 *
 * Writes "NANOSECONDS MAXRSS_KIB EXIT_STATUS\n" to file descriptor 3, which the program does not
 * inherit; standard input, output and error are passed on. A child's ru_maxrss starts at the
 * resident size of the process it was forked from, so a large caller (Python) would hide the
 * program's own peak; this launcher stays small, and its child's figure is the program's own.
 * The launcher ends when its caller does, and the program when the launcher does. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 2 || fcntl(3, F_SETFD, FD_CLOEXEC) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    fprintf(stderr, "usage: measure PROGRAM [ARG...] 3>RESULT\n");
    return 64;
  }
  const long long start = nowNs();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(argv[1], argv + 1);
    perror("measure: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
    perror("measure");
    return 70;
  }
  const long long elapsed = nowNs() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  dprintf(3, "%lld %ld %d\n", elapsed, usage.ru_maxrss, code);
  return 0;
}
