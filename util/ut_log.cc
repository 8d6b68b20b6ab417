#include "util/ut_log.h"

// 1. A line goes out whole, in one write(), once its newline arrives; a line without one is
//    written at exit, so nothing printed is lost.
// 2. The level travels at the head of the line as "<N>", the form journald reads; off the journal
//    it is turned into a name after the time stamp.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char *kLevelNames[] = {"emerg",   "alert",  "crit", "err",
                                       "warning", "notice", "info", "debug"};
constexpr size_t kPrefixSize = 3;  // "<N>"

struct LineWriter {
  int fd;
  int level;
  bool journal;
  std::string pending;
};

LineWriter *Writers[2] = {nullptr, nullptr};

void WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to: the line is dropped, the daemon goes on
    done += static_cast<size_t>(n);
  }
}

void EmitLine(LineWriter *w, std::string_view line) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  WriteAll(w->fd, UT_LogFormat(line, w->level, w->journal, now));
}

ssize_t WriteCookie(void *cookie, const char *buf, size_t size) {
  auto *w = static_cast<LineWriter *>(cookie);
  w->pending.append(buf, size);
  size_t start = 0;
  for (size_t nl; (nl = w->pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    EmitLine(w, std::string_view(w->pending).substr(start, nl - start));
  }
  w->pending.erase(0, start);
  return static_cast<ssize_t>(size);
}

void FlushPending() {
  for (LineWriter *w : Writers) {
    if (w == nullptr) continue;
    fflush(w->fd == STDOUT_FILENO ? stdout : stderr);
    if (!w->pending.empty()) EmitLine(w, w->pending);
    w->pending.clear();
  }
}

FILE *OpenWriter(int fd, int level, LineWriter **slot) {
  auto *w = new LineWriter{fd, level, UT_IsJournalStream(fd), {}};
  cookie_io_functions_t io{};
  io.write = WriteCookie;
  FILE *f = fopencookie(w, "w", io);
  if (f == nullptr) {
    delete w;
    return nullptr;
  }
  setvbuf(f, nullptr, _IOLBF, 0);
  *slot = w;
  return f;
}

// The level a line gives itself with "<N>", or -1.
int LineLevel(std::string_view line) {
  if (line.size() < kPrefixSize || line[0] != '<' || line[2] != '>') return -1;
  if (line[1] < '0' || line[1] > '7') return -1;
  return line[1] - '0';
}

}  // namespace

std::string UT_LogFormat(std::string_view line, int default_level, bool journal,
                         const timespec &now) {
  int level = LineLevel(line);
  if (level >= 0) {
    line.remove_prefix(kPrefixSize);
  } else {
    level = default_level;
  }
  std::string out;
  if (journal) {
    out = "<" + std::to_string(level) + ">";
  } else {
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    strftime(zone, sizeof zone, "%z", &local);  // +HHMM
    snprintf(stamp + n, sizeof stamp - n, ".%03ld%.3s:%.2s ", now.tv_nsec / 1000000, zone,
             zone + 3);
    out = stamp;
    out += kLevelNames[level];
    out += ' ';
  }
  out.append(line);
  out += '\n';
  return out;
}

bool UT_IsJournalStream(int fd) {
  const char *env = getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (sscanf(env, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

namespace {

void Install(bool journal_only) {
  if (Writers[0] != nullptr || Writers[1] != nullptr) return;
  fflush(stdout);
  fflush(stderr);
  // Without a writer the plain stream stays: the lines go out without their level.
  if (!journal_only || UT_IsJournalStream(STDOUT_FILENO)) {
    if (FILE *out = OpenWriter(STDOUT_FILENO, UT_LEVEL_INFO, &Writers[0])) stdout = out;
  }
  if (!journal_only || UT_IsJournalStream(STDERR_FILENO)) {
    if (FILE *err = OpenWriter(STDERR_FILENO, UT_LEVEL_ERR, &Writers[1])) stderr = err;
  }
  atexit(FlushPending);
}

}  // namespace

void UT_LogInit() {
  Install(false);
}

void UT_LogInitJournalOnly() {
  Install(true);
}
