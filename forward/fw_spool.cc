// qlforward's spool.
//
// 1. Records of one point are in the spool in strictly increasing time: Append takes only
//    samples newer than the point's newest time, and the newest times move with it.
// 2. The state file names the send position, the newest times, the counters and how far the
//    newest segment was filled when it was saved. Records found beyond that at start (written,
//    then a crash before the state) are kept and counted, so nothing is taken twice.
// 3. The segment of the batch in flight is never dropped, so a commit always lands in a
//    segment that exists; drops take the oldest other segment, never the one being filled.
// 4. unsent_ is the number of records at or after the send position, less those in unusable_.
// 5. A batch never holds a record of unusable_: Take passes over them and stops before the next.
#include "forward/fw_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "util/ut_file.h"
#include "util/ut_le.h"

namespace fw {
namespace {

constexpr const char *kStateFile = "state";
constexpr const char *kPointsFile = "points";
constexpr const char *kSegmentSuffix = ".seg";

void Encode(const Record &r, unsigned char *out) {
  UT_PutLE32(out, r.point);
  UT_PutLE32(out + 4, 0);
  UT_PutLE64(out + 8, static_cast<uint64_t>(r.t_ms));
  uint64_t bits;
  memcpy(&bits, &r.v, sizeof bits);
  UT_PutLE64(out + 16, bits);
}

Record Decode(const unsigned char *in) {
  Record r;
  r.point = UT_GetLE32(in);
  r.t_ms = static_cast<int64_t>(UT_GetLE64(in + 8));
  const uint64_t bits = UT_GetLE64(in + 16);
  memcpy(&r.v, &bits, sizeof bits);
  return r;
}

std::string Errno(const std::string &what) {
  return what + ": " + strerror(errno);
}

// Writes all `size` bytes. A write cut short is followed by one of the rest, whose error is the
// cause (a full disk, a file size limit): a short count sets no errno. 0, or -1 with errno.
int WriteAll(int fd, const unsigned char *p, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Reads `count` records from `first` of the file at `path`.
std::vector<Record> ReadRecords(const std::string &path, uint32_t first, uint32_t count) {
  std::vector<Record> out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::vector<unsigned char> buf(static_cast<size_t>(count) * kRecordSize);
  const ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(first) * kRecordSize);
  close(fd);
  for (ssize_t off = 0; n > 0 && off + static_cast<ssize_t>(kRecordSize) <= n; off += kRecordSize) {
    out.push_back(Decode(buf.data() + off));
  }
  return out;
}

}  // namespace

std::string Spool::SegmentPath(uint64_t segment) const {
  char name[32];
  snprintf(name, sizeof name, "%012llu%s", static_cast<unsigned long long>(segment),
           kSegmentSuffix);
  return dir_ + "/" + name;
}

uint32_t Spool::SegmentCount(uint64_t s) const {
  struct stat st {};
  if (stat(SegmentPath(s).c_str(), &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_size / static_cast<off_t>(kRecordSize));
}

bool Spool::Open(std::string *error, int64_t latest_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno("cannot make the spool directory " + dir_);
    return false;
  }
  std::ifstream points(dir_ + "/" + kPointsFile);
  for (std::string line; std::getline(points, line);) {
    if (!line.empty()) points_.push_back(line);
  }
  newest_.assign(points_.size(), INT64_MIN);
  uint64_t saved_segment = 0;
  uint32_t saved_count = 0;
  {
    std::ifstream state(dir_ + "/" + kStateFile);
    for (std::string line; std::getline(state, line);) {
      std::istringstream in(line);
      std::string word;
      in >> word;
      if (word == "position") {
        in >> read_segment_ >> read_index_;
      } else if (word == "appended") {
        in >> saved_segment >> saved_count;
      } else if (word == "counters") {
        in >> counters_.spooled >> counters_.sent >> counters_.dropped >> counters_.rejected;
      } else if (word == "newest") {
        uint32_t p = 0;
        int64_t ms = 0;
        if (in >> p >> ms && p < newest_.size()) newest_[p] = ms;
      }
    }
  }
  DIR *d = opendir(dir_.c_str());
  if (d == nullptr) {
    *error = Errno("cannot read the spool directory " + dir_);
    return false;
  }
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    const size_t suffix = strlen(kSegmentSuffix);
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kSegmentSuffix) != 0) {
      continue;
    }
    char *end = nullptr;
    const unsigned long long n = strtoull(name.c_str(), &end, 10);
    if (end != name.c_str() + name.size() - suffix) continue;
    segments_.push_back(n);
  }
  closedir(d);
  std::sort(segments_.begin(), segments_.end());
  for (uint64_t s : segments_) {
    // A record torn by a crash in the middle of a write is cut off.
    struct stat st {};
    if (stat(SegmentPath(s).c_str(), &st) == 0 && st.st_size % kRecordSize != 0) {
      if (truncate(SegmentPath(s).c_str(), st.st_size - st.st_size % kRecordSize) != 0) {
        *error = Errno("cannot repair the spool segment " + SegmentPath(s));
        return false;
      }
    }
    counts_.push_back(SegmentCount(s));
  }
  // The send position in an existing segment (or past the end).
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (segments_[i] < read_segment_) continue;
    if (segments_[i] > read_segment_) {
      read_segment_ = segments_[i];
      read_index_ = 0;
    }
    read_index_ = std::min(read_index_, counts_[i]);
    break;
  }
  unsent_ = 0;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (segments_[i] > read_segment_) unsent_ += counts_[i];
    if (segments_[i] == read_segment_) unsent_ += counts_[i] - read_index_;
  }
  // Every record in order: one that cannot be right is no point's previous record; an unsent
  // one is set aside. Records written after the last state save are counted now, their times
  // taken as the newest.
  std::vector<int64_t> previous(points_.size(), INT64_MIN);
  for (size_t i = 0; i < segments_.size(); ++i) {
    const std::vector<Record> records = ReadRecords(SegmentPath(segments_[i]), 0, counts_[i]);
    for (uint32_t k = 0; k < records.size(); ++k) {
      const Record &r = records[k];
      const bool unsent =
          segments_[i] > read_segment_ || (segments_[i] == read_segment_ && k >= read_index_);
      const bool after_save =
          segments_[i] > saved_segment || (segments_[i] == saved_segment && k >= saved_count);
      if (after_save) counters_.spooled++;
      if (r.point >= points_.size() || r.t_ms <= previous[r.point] || r.t_ms > latest_ms) {
        if (unsent) unusable_.insert({segments_[i], k});
        continue;
      }
      previous[r.point] = r.t_ms;
      if (after_save) newest_[r.point] = std::max(newest_[r.point], r.t_ms);
    }
  }
  if (!unusable_.empty()) {
    counters_.unusable = static_cast<int64_t>(unusable_.size());
    unsent_ -= counters_.unusable;
    fprintf(stderr,
            "qlforward: %lld records of the spool %s cannot be right (a point outside its "
            "table, a time not after the point's previous one or past what can have been "
            "read): they are not sent\n",
            static_cast<long long>(counters_.unusable), dir_.c_str());
  }
  RemoveSentLocked();
  return SaveStateLocked(error);
}

bool Spool::SavePointsLocked(std::string *error) {
  std::string text;
  for (const std::string &p : points_) text += p + "\n";
  if (UT_ReplaceFile((dir_ + "/" + kPointsFile).c_str(), text.data(), text.size()) != 0) {
    *error = Errno("cannot write " + dir_ + "/" + kPointsFile);
    return false;
  }
  return true;
}

bool Spool::SaveStateLocked(std::string *error) {
  std::ostringstream out;
  out << "position " << read_segment_ << " " << read_index_ << "\n";
  out << "appended " << (segments_.empty() ? 0 : segments_.back()) << " "
      << (counts_.empty() ? 0 : counts_.back()) << "\n";
  out << "counters " << counters_.spooled << " " << counters_.sent << " " << counters_.dropped
      << " " << counters_.rejected << "\n";
  for (size_t p = 0; p < newest_.size(); ++p) {
    if (newest_[p] != INT64_MIN) out << "newest " << p << " " << newest_[p] << "\n";
  }
  const std::string text = out.str();
  if (UT_ReplaceFile((dir_ + "/" + kStateFile).c_str(), text.data(), text.size()) != 0) {
    *error = Errno("cannot write " + dir_ + "/" + kStateFile);
    return false;
  }
  return true;
}

uint32_t Spool::PointIndex(const std::string &name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (uint32_t i = 0; i < points_.size(); ++i) {
    if (points_[i] == name) return i;
  }
  points_.push_back(name);
  newest_.push_back(INT64_MIN);
  std::string error;
  SavePointsLocked(&error);
  return static_cast<uint32_t>(points_.size() - 1);
}

const std::string &Spool::PointName(uint32_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  static const std::string kNone;
  return index < points_.size() ? points_[index] : kNone;
}

int64_t Spool::Newest(uint32_t point) {
  std::lock_guard<std::mutex> lock(mu_);
  return point < newest_.size() ? newest_[point] : INT64_MIN;
}

bool Spool::Append(const std::vector<Record> &records, std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t done = 0;
  while (done < records.size()) {
    if (segments_.empty() || counts_.back() >= kSegmentRecords) {
      segments_.push_back(segments_.empty() ? read_segment_ : segments_.back() + 1);
      counts_.push_back(0);
      if (segments_.size() == 1) {
        read_segment_ = segments_.back();
        read_index_ = 0;
      }
    }
    const size_t n =
        std::min(records.size() - done, static_cast<size_t>(kSegmentRecords - counts_.back()));
    std::vector<unsigned char> buf(n * kRecordSize);
    for (size_t i = 0; i < n; ++i) Encode(records[done + i], buf.data() + i * kRecordSize);
    const std::string path = SegmentPath(segments_.back());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && WriteAll(fd, buf.data(), buf.size()) == 0 && fdatasync(fd) == 0;
    if (!ok) *error = Errno("cannot write the spool segment " + path);
    if (fd >= 0) close(fd);
    if (!ok) {
      // A part that reached the file is cut off again, so the file matches the counts.
      if (truncate(path.c_str(), static_cast<off_t>(counts_.back()) * kRecordSize) != 0) {
        // Left as it is: the next start counts what it holds beyond the saved state.
      }
      std::string ignored;
      SaveStateLocked(&ignored);
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      const Record &r = records[done + i];
      if (r.point < newest_.size()) newest_[r.point] = std::max(newest_[r.point], r.t_ms);
    }
    counts_.back() += static_cast<uint32_t>(n);
    counters_.spooled += static_cast<int64_t>(n);
    unsent_ += static_cast<int64_t>(n);
    done += n;
    const size_t max_segments =
        std::max<size_t>(2, static_cast<size_t>((limit_ + kSegmentRecords - 1) / kSegmentRecords));
    while (segments_.size() > max_segments) DropOldestLocked();
  }
  return SaveStateLocked(error);
}

void Spool::DropOldestLocked() {
  for (size_t i = 0; i + 1 < segments_.size(); ++i) {
    const uint64_t s = segments_[i];
    if (s == in_flight_) continue;
    int64_t lost = 0;
    if (s > read_segment_) lost = counts_[i];
    if (s == read_segment_) lost = counts_[i] - read_index_;
    // Unusable records of it were never unsent samples.
    const auto first = unusable_.lower_bound({s, s == read_segment_ ? read_index_ : 0});
    const auto end = unusable_.lower_bound({s + 1, 0});
    lost -= std::distance(first, end);
    unusable_.erase(unusable_.lower_bound({s, 0}), end);
    if (s == read_segment_) {
      read_segment_ = segments_[i + 1];
      read_index_ = 0;
    }
    counters_.dropped += lost;
    unsent_ -= lost;
    unlink(SegmentPath(s).c_str());
    segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(i));
    counts_.erase(counts_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
  // Only the segment in flight and the one being filled are left: the drop waits for the send.
}

void Spool::RemoveSentLocked() {
  while (!segments_.empty()) {
    const bool before = segments_[0] < read_segment_;
    const bool done = segments_[0] == read_segment_ && read_index_ >= counts_[0] &&
                      segments_.size() > 1 && segments_[0] != in_flight_;
    if (!before && !done) break;
    unlink(SegmentPath(segments_[0]).c_str());
    segments_.erase(segments_.begin());
    counts_.erase(counts_.begin());
    if (done) {
      read_segment_ = segments_[0];
      read_index_ = 0;
    }
  }
}

Batch Spool::Take(size_t most) {
  std::lock_guard<std::mutex> lock(mu_);
  Batch b;
  bool passed = false;  // over unusable records: the send position moved
  for (bool more = true; more;) {
    more = false;
    RemoveSentLocked();
    for (size_t i = 0; i < segments_.size(); ++i) {
      if (segments_[i] != read_segment_) continue;
      uint32_t available = counts_[i] - std::min(read_index_, counts_[i]);
      if (available == 0) break;
      const auto next = unusable_.lower_bound({read_segment_, read_index_});
      if (next != unusable_.end() && next->first == read_segment_) {
        if (next->second == read_index_) {
          unusable_.erase(next);
          read_index_++;
          passed = more = true;
          break;
        }
        available = std::min(available, next->second - read_index_);
      }
      b.segment = read_segment_;
      b.first = read_index_;
      b.records = ReadRecords(SegmentPath(read_segment_), read_index_,
                              static_cast<uint32_t>(std::min<size_t>(available, most)));
      if (!b.records.empty()) in_flight_ = read_segment_;
      break;
    }
  }
  if (passed) {
    std::string ignored;
    SaveStateLocked(&ignored);
  }
  return b;
}

void Spool::Commit(const Batch &batch, size_t handled, int64_t sent, int64_t rejected) {
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_ = UINT64_MAX;
  counters_.sent += sent;
  counters_.rejected += rejected;
  const uint32_t end = batch.first + static_cast<uint32_t>(handled);
  if (batch.segment == read_segment_ && end > read_index_) {
    unsent_ -= end - std::max(read_index_, batch.first);
    read_index_ = end;
  }
  RemoveSentLocked();
  std::string error;
  SaveStateLocked(&error);
}

Counters Spool::counters() {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_;
}

int64_t Spool::Unsent() {
  std::lock_guard<std::mutex> lock(mu_);
  return unsent_;
}

}  // namespace fw
