/* Preloaded into a sanitizer build of the relay by `soak.py --leak-check`.
 * The relay never ends on its own, so the sanitizer's check at exit never
 * runs; this library runs the same check on the live process when it gets
 * SIGUSR2: every block no pointer reaches any more is reported. One waiting
 * thread takes the signal (blocked everywhere else), never a signal handler.
 */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

extern int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

static sigset_t wanted;

static void* wait_for_requests(void* unused) {
  (void)unused;
  for (;;) {
    int sig = 0;
    if (sigwait(&wanted, &sig) != 0) continue;
    int result = __lsan_do_recoverable_leak_check ? __lsan_do_recoverable_leak_check() : -1;
    fprintf(stderr, "leak check: %s\n", result == 0 ? "no leaks" : result > 0 ? "leaks found" : "not available");
    fflush(stderr);
  }
  return NULL;
}

__attribute__((constructor)) static void install(void) {
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR2);
  /* Threads inherit the mask: only the waiter ever takes the signal. */
  pthread_sigmask(SIG_BLOCK, &wanted, NULL);
  pthread_t t;
  if (pthread_create(&t, NULL, wait_for_requests, NULL) == 0) pthread_detach(t);
}
