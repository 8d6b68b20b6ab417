// The stored series of a history and its scans.
//
// Invariants:
//  1. A snapshot names each data file with the number of whole samples it held then; a scan
//     reads no sample beyond that number, so samples appended later (by a flush of the memory
//     the snapshot copied) are never seen twice.
//  2. A data file is read in chunks of kChunkSamples samples at multiples of that count. What a
//     scan learns of a whole chunk (its earliest and latest time, its latest sample, whether
//     its times never decrease) stays true while the file exists: appends only replace a torn
//     tail, never a whole sample. The facts are kept per path with the file's device and inode
//     and dropped when another file stands at that path.
//  3. A chunk whose facts say it lies wholly outside [t0, t1] is not read: its facts alone give
//     what the scan learns from it. A chunk wholly inside, in time order after every sample
//     before it, may be taken by its facts alone (take_whole); it then counts as seen.
#include "historian/stored.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace {

constexpr int32_t kChunkSamples = 8192;

}  // namespace

namespace {

struct file_facts {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<chunk_facts> chunks;  // chunks 0 .. size-1 of the file
};

// Process-wide, touched by the receive loop's thread only.
std::unordered_map<std::string, file_facts> &Index() {
  static std::unordered_map<std::string, file_facts> index;
  return index;
}

chunk_facts Facts(const sample *s, int32_t n) {
  chunk_facts f;
  if (n == 0) return f;
  f.first_t = s[0].t;
  f.latest = s[0];
  double min_t = s[0].t, max_t = s[0].t, prev = s[0].t;
  bool ordered = true;
  for (int32_t i = 1; i < n; i++) {
    const double t = s[i].t;
    ordered &= t >= prev;
    prev = t;
    min_t = t < min_t ? t : min_t;
    if (t >= max_t) {
      max_t = t;
      f.latest = s[i];
    }
  }
  f.min_t = min_t;
  f.max_t = max_t;
  f.ordered = ordered;
  if (!ordered) return f;
  f.n = n;
  f.first = s[0];
  f.last = s[n - 1];
  double sum = 0, area = 0, lo = s[0].v, hi = s[0].v;
  for (int32_t i = 0; i < n; i++) {
    const double v = s[i].v;
    if (i + 1 < n) area += v * (s[i + 1].t - s[i].t);
    sum += v;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  f.sum = sum;
  f.area = area;
  f.min_v = lo;
  f.max_v = hi;
  return f;
}

// Keeps the samples with a time, in order. Returns how many.
int32_t DropUntimed(sample *s, int32_t n) {
  int32_t kept = 0;
  while (kept < n && !std::isnan(s[kept].t)) kept++;
  for (int32_t i = kept; i < n; i++)
    if (!std::isnan(s[i].t)) s[kept++] = s[i];
  return kept;
}

}  // namespace

void stored_snapshot(const history *h, double now, stored_series *out) {
  out->files.clear();
  out->memory.clear();
  out->now = now;
  if (h->file_list != nullptr) {
    char path[kPathSize];
    for (const file_entry *e = h->file_list->first; e != nullptr; e = e->newer) {
      if (file_path(path, h->file_list, e) != 0) continue;
      struct stat st;
      const int64_t n = stat(path, &st) == 0 ? st.st_size / kSampleSize : 0;
      if (n > 0) out->files.push_back({path, n});
    }
  }
  for (const sample_buf *b : {h->old_buf, h->new_buf})
    if (b != nullptr && b->n_samples > 0)
      out->memory.insert(out->memory.end(), b->samples, b->samples + b->n_samples);
}

void stored_forget_index() {
  Index().clear();
}

stored_scan::stored_scan(const stored_series *series, double t0, double t1)
    : series_(series), t0_(t0), t1_(t1) {
  buf_.resize(kChunkSamples);
}

stored_scan::~stored_scan() {
  suspend();
}

void stored_scan::suspend() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void stored_scan::rewind() {
  suspend();
  part_ = 0;
  next_ = 0;
  has_prior_ = later_ = seen_ = false;
  ordered_ = true;
  prior_ = {};
  last_ = 0;
}

// What a chunk that is not read tells: it lies wholly before t0 or wholly after t1.
void stored_scan::Learn(const chunk_facts &f) {
  if (f.empty()) return;
  if (f.max_t > t1_) later_ = true;
  if (f.min_t > t1_) return;
  if (!has_prior_ || f.latest.t >= prior_.t) {
    prior_ = f.latest;
    has_prior_ = true;
  }
  if (!f.ordered || (seen_ && f.first_t < last_)) ordered_ = false;
  last_ = f.max_t;
  seen_ = true;
}

// The range's part of the n samples at s, whose facts say whether they are in time order.
int32_t stored_scan::Take(sample *s, int32_t n, bool sorted, const sample **span, int32_t *count) {
  if (sorted) {
    const sample *end = s + n;
    const sample *lo = std::partition_point(static_cast<const sample *>(s), end,
                                            [&](const sample &x) { return x.t < t0_; });
    const sample *hi = std::partition_point(lo, end, [&](const sample &x) { return x.t <= t1_; });
    if (lo > s && (!has_prior_ || lo[-1].t >= prior_.t)) {
      prior_ = lo[-1];
      has_prior_ = true;
    }
    if (hi < end) later_ = true;
    if (hi > s) {
      if (seen_ && s[0].t < last_) ordered_ = false;
      last_ = hi[-1].t;
      seen_ = true;
    }
    *span = lo;
    *count = static_cast<int32_t>(hi - lo);
    return *count;
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < n; i++) {
    const sample x = s[i];
    if (x.t > t1_) {
      later_ = true;
      continue;
    }
    if (seen_ && x.t < last_) ordered_ = false;
    last_ = x.t;
    seen_ = true;
    if (x.t < t0_) {
      if (!has_prior_ || x.t >= prior_.t) {
        prior_ = x;
        has_prior_ = true;
      }
      continue;
    }
    s[kept++] = x;
  }
  *span = s;
  *count = kept;
  return kept;
}

// One chunk of the current part: 1 with its samples of the range (perhaps none), 0 when the
// series is done, -1 on a read error.
int32_t stored_scan::NextChunk(const sample **span, int32_t *count, const chunk_facts **whole) {
  *count = 0;
  const size_t files = series_->files.size();
  if (part_ > files) return 0;
  if (part_ == files) {
    const std::vector<sample> &m = series_->memory;
    if (next_ >= static_cast<int64_t>(m.size())) {
      part_++;
      return 0;
    }
    const auto n = static_cast<int32_t>(std::min<int64_t>(kChunkSamples, m.size() - next_));
    std::copy_n(m.data() + next_, n, buf_.data());
    next_ += n;
    const int32_t kept = DropUntimed(buf_.data(), n);
    Take(buf_.data(), kept, Facts(buf_.data(), kept).ordered, span, count);
    return 1;
  }
  const stored_part &p = series_->files[part_];
  if (next_ >= p.n) {
    suspend();
    part_++;
    next_ = 0;
    return 1;
  }
  file_facts *facts = nullptr;
  if (fd_ < 0) {
    fd_ = open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      fprintf(stderr, "cannot read %s: %s\n", p.path.c_str(), strerror(errno));
      suspend();
      return -1;
    }
    file_facts &ff = Index()[p.path];
    if (ff.dev != st.st_dev || ff.ino != st.st_ino ||
        static_cast<int64_t>(ff.chunks.size()) * kChunkSamples * kSampleSize > st.st_size) {
      ff = file_facts{st.st_dev, st.st_ino, {}};
    }
  }
  facts = &Index()[p.path];
  const int64_t chunk = next_ / kChunkSamples;
  const auto n = static_cast<int32_t>(std::min<int64_t>(kChunkSamples, p.n - next_));
  const bool whole_chunk = n == kChunkSamples;
  if (whole_chunk && chunk < static_cast<int64_t>(facts->chunks.size())) {
    const chunk_facts &f = facts->chunks[chunk];
    if (f.empty() || f.max_t < t0_ || f.min_t > t1_) {
      Learn(f);
      next_ += n;
      return 1;
    }
    if (whole != nullptr && filter_ && f.ordered && f.min_t >= t0_ && f.max_t <= t1_ &&
        (!seen_ || f.first_t >= last_) && filter_(f)) {
      last_ = f.max_t;
      seen_ = true;
      next_ += n;
      *whole = &f;
      return 1;
    }
  }
  const size_t bytes = static_cast<size_t>(n) * kSampleSize;
  size_t got = 0;
  while (got < bytes) {
    const ssize_t r = pread(fd_, reinterpret_cast<char *>(buf_.data()) + got, bytes - got,
                            static_cast<off_t>(next_ * kSampleSize + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      fprintf(stderr, "cannot read %s: %s\n", p.path.c_str(),
              r < 0 ? strerror(errno) : "the file is shorter than when the read began");
      suspend();
      return -1;
    }
    got += static_cast<size_t>(r);
  }
  next_ += n;
  const bool known = whole_chunk && chunk < static_cast<int64_t>(facts->chunks.size());
  // A chunk known to hold only timed samples needs no pass to drop the others.
  const int32_t kept = known && !facts->chunks[chunk].untimed ? n : DropUntimed(buf_.data(), n);
  bool sorted;
  if (known) {
    sorted = facts->chunks[chunk].ordered;
  } else {
    chunk_facts f = Facts(buf_.data(), kept);
    f.untimed = kept != n;
    sorted = f.ordered;
    if (whole_chunk && chunk == static_cast<int64_t>(facts->chunks.size()))
      facts->chunks.push_back(f);
  }
  Take(buf_.data(), kept, sorted, span, count);
  return 1;
}

int32_t stored_scan::next(const sample **span, int32_t *count, const chunk_facts **whole) {
  if (whole != nullptr) *whole = nullptr;
  for (;;) {
    const int32_t r = NextChunk(span, count, whole);
    if (r <= 0) {
      if (r == 0 && part_ <= series_->files.size()) continue;  // the next part
      if (r == 0) suspend();
      return r;
    }
    if (*count > 0 || (whole != nullptr && *whole != nullptr)) return 1;
  }
}
