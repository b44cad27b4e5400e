/* Loaded into the module under test (LD_PRELOAD) to make a race come out
 * the losing way every time, so that a test can show what the module does
 * when another process acts at the worst moment:
 *
 *   VUVODO_RACE_MKDIR=1        every folder the module makes has just been
 *                              made by someone else (its own mkdir meets
 *                              EEXIST), as when two runs extract into one
 *                              destination at once.
 *   VUVODO_RACE_SWAP=VICTIM    right after the module renames a file into
 *                              place, the placed file is swapped for a link
 *                              to VICTIM, as a user who may write the
 *                              destination folder could do.
 *   VUVODO_RACE_NO_THREADS=1   no thread can be started (pthread_create
 *                              fails with EAGAIN), as on a system out of
 *                              threads or memory for their stacks.
 *   VUVODO_THREADS_SEEN=FILE   not a race: a byte is added to FILE for
 *                              each thread the module starts, so that a
 *                              test sees that it runs on several cores.
 *
 * Without the variables every call goes straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void *next_of(const char *name) { return dlsym(RTLD_NEXT, name); }

int mkdir(const char *path, mode_t mode) {
  int (*real)(const char *, mode_t) = (int (*)(const char *, mode_t))next_of("mkdir");
  if (getenv("VUVODO_RACE_MKDIR")) real(path, mode);
  return real(path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode) {
  int (*real)(int, const char *, mode_t) = (int (*)(int, const char *, mode_t))next_of("mkdirat");
  if (getenv("VUVODO_RACE_MKDIR")) real(dir, path, mode);
  return real(dir, path, mode);
}

/* The placed file becomes a link to the victim. */
static void swap(int dir, const char *name) {
  const char *victim = getenv("VUVODO_RACE_SWAP");
  if (victim == NULL) return;
  char path[PATH_MAX];
  if (dir == AT_FDCWD || name[0] == '/') {
    snprintf(path, sizeof path, "%s", name);
  } else {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", dir);
    ssize_t n = readlink(self, path, sizeof path - 1);
    if (n < 0) return;
    path[n] = '\0';
    strncat(path, "/", sizeof path - strlen(path) - 1);
    strncat(path, name, sizeof path - strlen(path) - 1);
  }
  unlink(path);
  symlink(victim, path);
}

int rename(const char *from, const char *to) {
  int (*real)(const char *, const char *) = (int (*)(const char *, const char *))next_of("rename");
  int result = real(from, to);
  if (result == 0) swap(AT_FDCWD, to);
  return result;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  int (*real)(int, const char *, int, const char *) =
      (int (*)(int, const char *, int, const char *))next_of("renameat");
  int result = real(from_dir, from, to_dir, to);
  if (result == 0) swap(to_dir, to);
  return result;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  int (*real)(int, const char *, int, const char *, unsigned) =
      (int (*)(int, const char *, int, const char *, unsigned))next_of("renameat2");
  int result = real(from_dir, from, to_dir, to, flags);
  if (result == 0) swap(to_dir, to);
  return result;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg) {
  if (getenv("VUVODO_RACE_NO_THREADS")) return EAGAIN;
  const char *seen = getenv("VUVODO_THREADS_SEEN");
  if (seen != NULL) {
    FILE *f = fopen(seen, "a");
    if (f != NULL) {
      fputc('t', f);
      fclose(f);
    }
  }
  int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) =
      (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))next_of("pthread_create");
  return real(thread, attr, body, arg);
}
