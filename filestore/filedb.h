// The history file store: per-point data files of 16-byte samples, the file list that describes
// them, range reads over the files and retention. Used by the historian only. Every operation
// opens and closes its files itself; no descriptor stays open between calls.
//
// No call of the file store ends the process: a failure, out of memory included, comes back as
// the result stated beside each call.
//
// Hold samples. A hold sample carries a value on across a gap: in front of every sample whose t
// exceeds that of the sample before it by more than a threshold (2.0 seconds for the historian,
// strictly more), a hold sample with the later t and the earlier value; a gap-filled series is
// thus a step curve. Where the series ends before the requested range end, one more hold sample
// at the range end carries the last value there. count_holds and fill_holds below apply the
// rule; the historian's gap filling (historian/query.h) and query_filled (historian/memdb.h)
// refer here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "util/ut_sample.h"

// The data files and the replies hold samples as memory images (util/ut_sample.h).
static_assert(std::endian::native == std::endian::little, "data files are little-endian");

// The last sample of each whole read block of a data file, kept by range reads
// (block_index.h, private to the file store).
struct block_index;

// One data file. beg_pt / end_pt are its first and last sample, all zero while it is empty.
// `blocks` is owned and released with the entry; null until a range read has read the file.
// `refused`: a file of this name was on disk but not listed (enum_files refused it); it is
// never written and never removed through this entry.
struct file_entry {
  char *filename;
  sample beg_pt;
  sample end_pt;
  file_entry *older;
  file_entry *newer;
  block_index *blocks;
  bool refused;
};

// A point's data files, oldest first; `last` is the current data file.
struct file_list {
  char *dir;
  char *point;
  file_entry *first;
  file_entry *last;
};

// Results of query_files are capped at this many samples (plus less than one block).
constexpr int32_t kQueryFilesLimit = 5000000;
// query_files reads its files in blocks of this many bytes. Where the block index knows the
// blocks to be in time order, the first read of a file starts inside the block that holds the
// range start and may go on to the end of the block after it.
constexpr int32_t kReadBlockSize = 16000;
// Paths of data files are built in buffers of this size; longer paths are refused.
constexpr int32_t kPathSize = 512;
// Data files are created with this mode (the umask applies).
constexpr int kDataFileMode = 0644;
// A point's directory is made with this mode (the umask applies).
constexpr int kPointDirMode = 0755;

// Writes "<point>.<YYYYMMDD>.<ext>" (the local date of `when`) into buf and returns buf; null
// when the name does not fit in size bytes.
char *new_fname(char *buf, size_t size, const char *point, const char *ext, time_t when);

// Reads the first and the last whole sample of an open data file. 0, or -1 when the file holds
// no whole sample or a read fails.
int32_t file_touch(int fd, sample *first, sample *last);

// Adds an entry for every valid data file of fl->dir to fl, ordered by beg_pt.t. Invalid files
// (a FIFO or anything else that is not a regular file among them; a symbolic link to a regular
// file is followed) are reported on standard error and left on disk. Opens nothing that could
// block. Always 0.
int32_t enum_files(file_list *fl);

// Samples of [t0, t1] from the data files, with the last one before t0 and the first one after
// t1 where the files hold them. *result (caller frees with ME_Free, null when *count is 0) and
// *count are always set. Returns 1 when the result holds a sample later than t1, else 0; -1
// when the result could not grow: "can't realloc (N) in query_files" is then printed on
// standard error, N the step (1 a block inside the range, 2 the block of the range end, 3 the
// block of the range start) and the result is empty.
int32_t query_files(file_list *fl, double t0, double t1, sample **result, int32_t *count);

// query_files with hold samples (see the top of this file) inserted as the blocks are read,
// across the gaps wider than threshold seconds; none at the range end. The result equals
// query_files's followed by fill_holds (no sample before the first); the 5,000,000 limit
// counts the samples taken from the files. Same results as query_files.
int32_t query_files_filled(file_list *fl, double t0, double t1, double threshold, sample **result,
                           int32_t *count);

// The number of hold samples fill_holds writes for in[0 .. n) (prev: the sample before in[0], or
// null for none).
int32_t count_holds(const sample *in, int32_t n, const sample *prev, double threshold);
// Writes in[0 .. n) to out with their hold samples (see the top of this file; the sample before
// in[0] is prev, null for none; no hold at a range end). Returns the number written: n +
// count_holds. out and in do not overlap.
int32_t fill_holds(const sample *in, int32_t n, const sample *prev, double threshold, sample *out);

// What a range read over [t0, t1] takes from one block of n > 0 samples in time order: the
// samples block[from .. from + count). `replace`: they replace what the result holds (the block
// lies before the range); else they are appended. `past_end`: they reach past t1.
struct block_take {
  int32_t from;
  int32_t count;
  bool replace;
  bool past_end;
};
block_take block_range(const sample *block, int32_t n, double t0, double t1);

// How many blocks from the start of e's file the entry knows the last sample of: range reads
// pass over those that end before the range without reading them, and read only the part of
// an ordered one that the range needs.
int32_t file_entry_blocks(const file_entry *e);

// Removes the data files whose end_pt.t is before cutoff and their entries, except the current
// file (fl->last), the file of a refused entry and a file that still holds a sample at or after
// cutoff (it is read through to make sure; reported on standard error and kept). 0, or -1 when
// a file could not be removed (its entry stays listed and later entries are not examined).
int32_t delete_old_files(file_list *fl, double cutoff);

// New empty file list for dir and point (copies of both); null when out of memory.
file_list *file_list_create(const char *dir, const char *point);
// Releases every entry; the list becomes empty.
void file_list_clear(file_list *fl);
// Releases the entries and the list itself; null does nothing.
void file_list_destroy(file_list *fl);
// Appends a new empty entry named filename after fl->last. The entry, or null when out of memory.
// The caller lists a name once (file_list_find first).
file_entry *file_list_append(file_list *fl, const char *filename);
// The entry named filename, or null.
file_entry *file_list_find(const file_list *fl, const char *filename);
// Makes e, an entry of fl, the last one: the current data file.
void file_list_move_last(file_list *fl, file_entry *e);

// "<dir>/<filename>" into buf of kPathSize bytes. 0, or -1 (reported) when it does not fit.
int32_t file_path(char *buf, const file_list *fl, const file_entry *e);

// Appends n samples to the data file of entry e, creating it when missing, and fl->dir with it
// when that is missing (the directory alone, never its parent nor through a symbolic link).
// Appends start at the last whole sample, so a torn tail is overwritten. Only a regular file
// directly in fl->dir is written: a symbolic link, a FIFO, a name with a '/' or a refused entry
// is refused with a message. Short writes are completed and EINTR retried; failures are
// reported on standard error with the path. Returns the number of whole samples that reached the
// file (n on success); the entry is not changed.
int32_t file_append(const file_list *fl, const file_entry *e, const sample *const parts[],
                    const int32_t counts[], int32_t n_parts);
