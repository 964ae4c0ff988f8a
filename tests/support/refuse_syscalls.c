/* Runs a command as in a sandbox that refuses system calls: getrandom(2)
 * fails with ENOSYS (old kernels, some sandboxes) and clone3(2) with EPERM
 * (older container seccomp profiles). With --threads, clone(2) of a thread
 * fails with EPERM too, so no thread can be started at all.
 *   refuse_syscalls [--threads] COMMAND [ARG...]
 * A seccomp filter of its own, so that the tests need no library for it. */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define OWN_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define OWN_ARCH AUDIT_ARCH_AARCH64
#else
#error "refuse_syscalls: no seccomp architecture for this machine"
#endif

#define LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, field))
#define RET(value) BPF_STMT(BPF_RET | BPF_K, (value))

int main(int argc, char** argv) {
  int threads = argc > 1 && strcmp(argv[1], "--threads") == 0;
  char** command = argv + 1 + threads;
  if (*command == NULL) {
    fprintf(stderr, "usage: refuse_syscalls [--threads] COMMAND [ARG...]\n");
    return 2;
  }
  struct sock_filter filter[] = {
      LOAD(arch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_ARCH, 1, 0),
      RET(SECCOMP_RET_ALLOW),
      LOAD(nr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
      RET(SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      RET(SECCOMP_RET_ERRNO | EPERM),
      /* clone(2) of a thread: only with --threads (the jump skips to allow). */
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      LOAD(args[0]),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      RET(threads ? (SECCOMP_RET_ERRNO | EPERM) : SECCOMP_RET_ALLOW),
      RET(SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {.len = sizeof filter / sizeof filter[0], .filter = filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("refuse_syscalls: seccomp");
    return 125;
  }
  execvp(command[0], command);
  fprintf(stderr, "refuse_syscalls: %s: %s\n", command[0], strerror(errno));
  return 127;
}
