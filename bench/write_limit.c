/* The limit for an extraction: the same bytes written through the same file
 * creations, with nothing to decode. extract_bench.py hands it a manifest
 * and one blob holding every file's bytes in manifest order; it makes the
 * folders and files in the working folder as an extraction does (each file
 * written to a private temporary name, given its mode and time on the open
 * file, closed and renamed into place), reading the bytes from the blob
 * mapped into memory.
 *
 *   write_limit MANIFEST BLOB [THREADS]
 *
 * Manifest lines: "d PATH" for a folder, "f SIZE PATH" for a file. With
 * THREADS above 1 the files are shared out among that many threads once
 * every folder is made. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct file {
  char* path;
  size_t size;
  size_t offset;
};

static struct file* files;
static size_t file_count;
static const unsigned char* blob;
static size_t next_file;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void write_one(const struct file* f) {
  char temp[4096];
  const char* slash = strrchr(f->path, '/');
  size_t dir = slash ? (size_t)(slash - f->path + 1) : 0;
  snprintf(temp, sizeof temp, "%.*s.limit-%zx", (int)dir, f->path, (size_t)(f - files));
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(temp);
    exit(1);
  }
  size_t done = 0;
  while (done < f->size) {
    ssize_t n = write(fd, blob + f->offset + done, f->size - done);
    if (n <= 0) {
      perror("write");
      exit(1);
    }
    done += (size_t)n;
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  fchmod(fd, 0644);
  futimens(fd, times);
  close(fd);
  if (renameat2(AT_FDCWD, temp, AT_FDCWD, f->path, RENAME_NOREPLACE) != 0) {
    perror(f->path);
    exit(1);
  }
}

static void* worker(void* unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&lock);
    size_t i = next_file++;
    pthread_mutex_unlock(&lock);
    if (i >= file_count) return NULL;
    write_one(&files[i]);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: write_limit MANIFEST BLOB [THREADS]\n");
    return 2;
  }
  int threads = argc > 3 ? atoi(argv[3]) : 1;
  FILE* m = fopen(argv[1], "r");
  int bfd = open(argv[2], O_RDONLY);
  if (m == NULL || bfd < 0) {
    perror("open");
    return 1;
  }
  struct stat st;
  fstat(bfd, &st);
  blob = st.st_size ? mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, bfd, 0) : NULL;
  size_t cap = 1024, offset = 0;
  files = malloc(cap * sizeof *files);
  char line[8192];
  while (fgets(line, sizeof line, m)) {
    line[strcspn(line, "\n")] = '\0';
    if (line[0] == 'd') {
      mkdir(line + 2, 0777);
      continue;
    }
    char* end;
    size_t size = strtoull(line + 2, &end, 10);
    if (file_count == cap) files = realloc(files, (cap *= 2) * sizeof *files);
    files[file_count].path = strdup(end + 1);
    files[file_count].size = size;
    files[file_count].offset = offset;
    file_count++;
    offset += size;
  }
  if (threads <= 1) {
    for (size_t i = 0; i < file_count; i++) write_one(&files[i]);
    return 0;
  }
  pthread_t* t = malloc((size_t)threads * sizeof *t);
  for (int i = 0; i < threads; i++) pthread_create(&t[i], NULL, worker, NULL);
  for (int i = 0; i < threads; i++) pthread_join(t[i], NULL);
  return 0;
}
