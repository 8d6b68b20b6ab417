// Data files, file lists, appends and retention. Range reads are in range_read.cc, the block
// index they keep in block_index.cc.
//
// Invariants:
//  1. A data file is a plain array of samples; only whole samples at offsets that are multiples
//     of 16 count. A torn tail (size not a multiple of 16) is ignored by readers and overwritten
//     by the next append.
//  2. The entries of a file list form a doubly linked chain first..last; enum_files keeps them
//     sorted by beg_pt.t, equal times in the order found.
//  3. An entry with beg_pt.t and end_pt.t both 0 names a file that holds nothing yet.
//  4. An entry owns its block index: releasing the entry, or removing its file, drops it.
//  5. A file list holds one entry per file name (enum_files lists each name once; a new current
//     file is appended only under a name not listed yet).
//  6. Data files are opened without blocking and used only when they are regular files. Writes
//     go only to a regular file named directly in the point's directory, never through a
//     symbolic link; reads may follow one (an archive on another disk).
//  7. Retention never removes the current file (`last`, which the point appends to), nor a
//     file that still holds a sample at or after the cut-off, whatever its entry says.
//  8. The file of a refused entry is neither written nor removed.
#include "filestore/filedb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filestore/block_index.h"
#include "util/me_util.h"
#include "util/ut_check.h"

namespace {

int CompareNames(const dirent **a, const dirent **b) {
  // Byte order, whatever the locale: names share the point prefix, so this is date order.
  return strcmp((*a)->d_name, (*b)->d_name);
}

// Reads count bytes at offset; -1 on error, else the bytes read (short only at end of file).
ssize_t ReadFully(int fd, void *buf, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t r = pread(fd, static_cast<char *>(buf) + done, count - done, offset + done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += r;
  }
  return static_cast<ssize_t>(done);
}

// Writes every byte; the bytes written before a failure are in *done.
// Opens a data file for reading without blocking (a FIFO under a data file's name must not
// stop the historian). -1 with errno set: ENODEV for anything but a regular file.
int OpenForReading(const char *path, struct stat *st) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int error = 0;
  if (fstat(fd, st) != 0)
    error = errno;
  else if (!S_ISREG(st->st_mode))
    error = ENODEV;
  if (error == 0) return fd;
  close(fd);
  errno = error;
  return -1;
}

// Whether the file at path still holds a sample at or after cutoff. A file that cannot be read
// through (other than one that is missing) counts as holding one: retention keeps it.
bool HoldsSampleFrom(const char *path, double cutoff) {
  struct stat st;
  int fd = OpenForReading(path, &st);
  if (fd < 0) return errno != ENOENT && errno != ENODEV;  // ENODEV: remove() decides
  sample block[kReadBlockSize / kSampleSize];
  bool holds = false;
  off_t at = 0;
  for (;;) {
    ssize_t got = ReadFully(fd, block, sizeof block, at);
    if (got < 0) {
      holds = true;
      break;
    }
    const int32_t n = static_cast<int32_t>(got / kSampleSize);
    for (int32_t i = 0; i < n && !holds; i++) holds = block[i].t >= cutoff;
    if (holds || got < static_cast<ssize_t>(sizeof block)) break;
    at += got;
  }
  close(fd);
  return holds;
}

constexpr int kMaxWriteParts = 8;  // parts one system call writes

// Writes the samples of the parts at `offset` with as few system calls as the kernel takes
// them: one for all the parts when it takes them whole. *done: the bytes written. 0, or -1
// with errno.
int32_t WriteParts(int fd, const sample *const parts[], const int32_t counts[], int32_t n_parts,
                   off_t offset, size_t *done) {
  *done = 0;
  for (int32_t first = 0; first < n_parts;) {
    iovec iov[kMaxWriteParts];
    int n = 0;
    size_t want = 0;
    for (; n < kMaxWriteParts && first + n < n_parts; n++) {
      iov[n].iov_base = const_cast<sample *>(parts[first + n]);
      iov[n].iov_len = static_cast<size_t>(counts[first + n]) * kSampleSize;
      want += iov[n].iov_len;
    }
    // Writes what is left of these parts, stepping over what a short write took.
    size_t took = 0;
    int at = 0;
    while (took < want) {
      ssize_t w = pwritev(fd, iov + at, n - at, offset + static_cast<off_t>(*done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        return -1;
      }
      took += static_cast<size_t>(w);
      *done += static_cast<size_t>(w);
      for (size_t left = static_cast<size_t>(w); left > 0 && at < n;) {
        const size_t step = std::min(left, iov[at].iov_len);
        iov[at].iov_base = static_cast<char *>(iov[at].iov_base) + step;
        iov[at].iov_len -= step;
        left -= step;
        if (iov[at].iov_len == 0) at++;
      }
      while (at < n && iov[at].iov_len == 0) at++;
    }
    first += n;
  }
  return 0;
}

void InsertSorted(file_list *fl, file_entry *e) {
  if (fl->last == nullptr) {
    fl->first = fl->last = e;
    return;
  }
  file_entry *at = fl->last;
  while (at != nullptr && at->beg_pt.t > e->beg_pt.t) at = at->older;
  e->older = at;
  e->newer = at ? at->newer : fl->first;
  if (e->newer)
    e->newer->older = e;
  else
    fl->last = e;
  if (at)
    at->newer = e;
  else
    fl->first = e;
  // Invariant 2 around the new entry, in the terms of the search above.
  UT_CHECK(e->older == nullptr || !(e->older->beg_pt.t > e->beg_pt.t));
  UT_CHECK(e->newer == nullptr || e->newer->beg_pt.t > e->beg_pt.t);
  UT_CHECK((e->older ? e->older->newer : fl->first) == e);
  UT_CHECK((e->newer ? e->newer->older : fl->last) == e);
}

void Unlink(file_list *fl, file_entry *e) {
  if (e->older)
    e->older->newer = e->newer;
  else
    fl->first = e->newer;
  if (e->newer)
    e->newer->older = e->older;
  else
    fl->last = e->older;
  e->older = e->newer = nullptr;
}

// An unlinked entry that owns a copy of filename and knows nothing of its file yet; null when
// out of memory.
file_entry *NewEntry(const char *filename) {
  auto *e = static_cast<file_entry *>(ME_ZMalloc(sizeof(file_entry)));
  if (e == nullptr) return nullptr;
  e->filename = ME_Strsav(filename);
  if (e->filename == nullptr) {
    ME_Free(e);
    return nullptr;
  }
  return e;
}

void FreeEntry(file_entry *e) {
  filestore::DropBlocks(e);
  ME_Free(e->filename);
  ME_Free(e);
}

}  // namespace

char *new_fname(char *buf, size_t size, const char *point, const char *ext, time_t when) {
  struct tm local;
  char date[10];
  if (localtime_r(&when, &local) == nullptr || strftime(date, sizeof date, "%Y%m%d", &local) == 0)
    return nullptr;
  int len = snprintf(buf, size, "%s.%s.%s", point, date, ext);
  if (len < 0 || static_cast<size_t>(len) >= size) return nullptr;
  return buf;
}

int32_t file_touch(int fd, sample *first, sample *last) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < kSampleSize) return -1;
  // The last whole sample: a torn tail is not a sample.
  off_t last_at = (st.st_size / kSampleSize - 1) * kSampleSize;
  if (ReadFully(fd, first, kSampleSize, 0) != kSampleSize) return -1;
  if (ReadFully(fd, last, kSampleSize, last_at) != kSampleSize) return -1;
  return 0;
}

int32_t file_path(char *buf, const file_list *fl, const file_entry *e) {
  int len = snprintf(buf, kPathSize, "%s/%s", fl->dir, e->filename);
  if (len < 0 || len >= kPathSize) {
    fprintf(stderr, "path too long: %s/%s\n", fl->dir, e->filename);
    return -1;
  }
  return 0;
}

int32_t enum_files(file_list *fl) {
  dirent **names = nullptr;
  int n = scandir(fl->dir, &names, nullptr, CompareNames);
  if (n < 0) {
    fprintf(stderr, "can't open directory '%s'\n", fl->dir);
    return 0;
  }
  size_t prefix = strlen(fl->point);
  char path[kPathSize];
  for (int i = 0; i < n; i++) {
    const char *name = names[i]->d_name;
    if (strncmp(name, fl->point, prefix) != 0) continue;
    file_entry *e = NewEntry(name);
    if (e == nullptr) continue;
    bool ok = false;
    int fd = -1;
    struct stat st;
    if (file_path(path, fl, e) != 0) {
      // reported by file_path
    } else if ((fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      fprintf(stderr, "can't open file --> %s\n", name);
    } else if (fstat(fd, &st) != 0) {
      fprintf(stderr, "can't fstat file (%s) --> %s\n", strerror(errno), name);
    } else if (!S_ISREG(st.st_mode)) {
      fprintf(stderr, "not a regular file, skipped --> %s\n", name);
    } else if (st.st_size < kSampleSize) {
      fprintf(stderr, "wrong file size --> %s\n", name);
    } else if (file_touch(fd, &e->beg_pt, &e->end_pt) != 0) {
      fprintf(stderr, "can't read file (%s) --> %s\n", strerror(errno), name);
    } else if (e->end_pt.t < e->beg_pt.t || std::isnan(e->beg_pt.t) || std::isnan(e->end_pt.t)) {
      fprintf(stderr, "end_pt.t < beg_pt.t --> %s\n", name);
    } else {
      ok = true;
    }
    if (fd >= 0) close(fd);
    if (ok)
      InsertSorted(fl, e);
    else
      FreeEntry(e);
  }
  for (int i = 0; i < n; i++) free(names[i]);
  free(names);
  return 0;
}

int32_t delete_old_files(file_list *fl, double cutoff) {
  char path[kPathSize];
  file_entry *next = nullptr;
  for (file_entry *e = fl->first; e != nullptr; e = next) {
    next = e->newer;
    if (!(e->end_pt.t < cutoff)) continue;
    // Invariant 7: the current file stays, and so does a file whose samples reach the cut-off
    // although its entry ends before it (samples written after a clock went back).
    if (e == fl->last || strcmp(e->filename, fl->last->filename) == 0) continue;
    if (e->refused) continue;  // invariant 8
    if (file_path(path, fl, e) != 0) return -1;
    if (HoldsSampleFrom(path, cutoff)) {
      fprintf(stderr, "%s holds samples at or after the cut-off: kept\n", path);
      continue;
    }
    // The entry goes only once its file is gone, so its data stays visible until then.
    if (remove(path) != 0 && errno != ENOENT) {
      printf("Error removing %s\n", path);
      return -1;
    }
    Unlink(fl, e);
    // Another entry may name the same file: its blocks are gone with it.
    for (file_entry *o = fl->first; o != nullptr; o = o->newer)
      if (strcmp(o->filename, e->filename) == 0) filestore::DropBlocks(o);
    FreeEntry(e);
  }
  return 0;
}

file_list *file_list_create(const char *dir, const char *point) {
  auto *fl = static_cast<file_list *>(ME_ZMalloc(sizeof(file_list)));
  if (fl == nullptr) return nullptr;
  fl->dir = ME_Strsav(dir);
  fl->point = ME_Strsav(point);
  if (fl->dir == nullptr || fl->point == nullptr) {
    file_list_destroy(fl);
    return nullptr;
  }
  return fl;
}

void file_list_clear(file_list *fl) {
  while (fl->first != nullptr) {
    file_entry *e = fl->first;
    fl->first = e->newer;
    FreeEntry(e);
  }
  fl->last = nullptr;
}

void file_list_destroy(file_list *fl) {
  if (fl == nullptr) return;
  file_list_clear(fl);
  ME_Free(fl->dir);
  ME_Free(fl->point);
  ME_Free(fl);
}

file_entry *file_list_find(const file_list *fl, const char *filename) {
  for (file_entry *e = fl->last; e != nullptr; e = e->older)
    if (strcmp(e->filename, filename) == 0) return e;
  return nullptr;
}

// Puts an unlinked entry at the end of the list.
static void LinkLast(file_list *fl, file_entry *e) {
  e->older = fl->last;
  if (fl->last)
    fl->last->newer = e;
  else
    fl->first = e;
  fl->last = e;
}

void file_list_move_last(file_list *fl, file_entry *e) {
  if (e == fl->last) return;
  Unlink(fl, e);
  LinkLast(fl, e);
}

file_entry *file_list_append(file_list *fl, const char *filename) {
  file_entry *e = NewEntry(filename);
  if (e == nullptr) return nullptr;
  LinkLast(fl, e);
  return e;
}

int32_t file_append(const file_list *fl, const file_entry *e, const sample *const parts[],
                    const int32_t counts[], int32_t n_parts) {
  char path[kPathSize];
  if (file_path(path, fl, e) != 0) return 0;
  // Invariant 6: a name of the point's own directory, never a path that leads out of it.
  if (strchr(e->filename, '/') != nullptr || strcmp(e->filename, "..") == 0 ||
      strcmp(e->filename, ".") == 0) {
    fprintf(stderr, "can't open %s: not a file of %s\n", path, fl->dir);
    return 0;
  }
  if (e->refused) {
    fprintf(stderr, "can't write %s: refused when the files were listed, left untouched\n", path);
    return 0;
  }
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path, flags, kDataFileMode);
  // The point's directory went (the histories were removed and made anew): it is made again,
  // alone. mkdir makes no parent and does not follow a link in its place.
  if (fd < 0 && errno == ENOENT) {
    if (mkdir(fl->dir, kPointDirMode) == 0) {
      fprintf(stderr, "%s was missing: made anew\n", fl->dir);
      fd = open(path, flags, kDataFileMode);
    } else {
      errno = ENOENT;  // the reason the file could not be opened
    }
  }
  if (fd < 0) {
    fprintf(stderr, "can't open %s: %s\n", path,
            errno == ELOOP ? "a symbolic link, not written through" : strerror(errno));
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "can't open %s: not a regular file\n", path);
    close(fd);
    return 0;
  }
  // Start at the last whole sample so a torn tail never misaligns what follows; the size
  // comes from the fstat above, and the writes give their offset (no seeks).
  const off_t end = st.st_size - st.st_size % static_cast<off_t>(kSampleSize);
  size_t done = 0;
  if (WriteParts(fd, parts, counts, n_parts, end, &done) != 0) {
    fprintf(stderr, "can't write %s: %s\n", path, strerror(errno));
  }
  const int32_t written = static_cast<int32_t>(done / kSampleSize);
  if (close(fd) != 0) fprintf(stderr, "can't close %s: %s\n", path, strerror(errno));
  return written;
}
