// The point server's drops files: written whole by the server, read strictly by subscribers.
//
// 1. A file is either understood whole or not at all: a reader never takes a part of a file.
// 2. A reader never blocks on what it finds in the node directory (no FIFO, no device) and
//    never reads more than VX_DROPS_FILE_MAX bytes of one file.
#include "pointclient/vx_drops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/ut_file.h"
#include "util/ut_lisp.h"

namespace {

constexpr const char *kPrefix = "vxserver-";
constexpr const char *kSuffix = ".drops";
constexpr const char *kHeader = "(vxdrops 1)\n";
constexpr const char *kWord = "dropped";
constexpr int kFields = 3;          // dropped QUEUE COUNT
constexpr size_t kMaxFiles = 1024;  // drops files of one node directory that a sum reads
constexpr size_t kMaxDigits = 20;   // the digits of the largest uint64_t

bool IsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Decimal digits only, no sign, within uint64_t.
bool ParseCount(const char *text, uint64_t *out) {
  const size_t n = strlen(text);
  if (n == 0 || n > kMaxDigits) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// One "(dropped "QUEUE" COUNT)" line (without its newline) as text.
bool FormatLine(const std::string &queue, uint64_t count, std::string *out) {
  std::vector<char> area(2 * queue.size() + 32);  // every byte escaped at worst
  if (UT_LispString(area.data(), static_cast<int32_t>(area.size()), "(dropped %s ",
                    queue.c_str()) != UT_LISP_OK) {
    return false;
  }
  *out = area.data();
  *out += std::to_string(count);
  *out += ')';
  return true;
}

}  // namespace

std::string VX_DropsFileName(std::string_view domain) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name = kPrefix;
  for (char c : domain) {
    if (IsPlain(c)) {
      name += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    }
  }
  return name + kSuffix;
}

std::string VX_FormatDrops(const VX_DropCounts &counts, size_t *left_out) {
  std::string text = kHeader;
  size_t skipped = 0;
  std::string line;
  for (const auto &[queue, count] : counts) {
    if (count == 0) continue;
    if (queue.empty() || !FormatLine(queue, count, &line) ||
        text.size() + line.size() + 1 > VX_DROPS_FILE_MAX) {
      ++skipped;
      continue;
    }
    text += line;
    text += '\n';
  }
  if (left_out != nullptr) *left_out = skipped;
  return text;
}

bool VX_ParseDrops(std::string_view text, VX_DropCounts *counts, std::string *why) {
  auto bad = [&](size_t line, const char *what) {
    *why = "line " + std::to_string(line) + ": " + what;
    return false;
  };
  const std::string_view header = kHeader;
  if (text.substr(0, header.size()) != header) return bad(1, "not a drops file");
  VX_DropCounts found;
  size_t line_number = 1;
  for (size_t at = header.size(); at < text.size();) {
    ++line_number;
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return bad(line_number, "not ended by a newline");
    std::string line(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() != '(' || line.back() != ')' ||
        line.find('\0') != std::string::npos) {
      return bad(line_number, "not one expression");
    }
    char *fields[kFields + 1] = {};
    int32_t argc = 0;
    const char *stop = UT_LispParse(line.data(), kFields + 1, &argc, fields);
    if (stop != line.data() + line.size()) return bad(line_number, "not one expression");
    uint64_t count = 0;
    if (argc != kFields || strcmp(fields[0], kWord) != 0 || fields[1][0] == '\0' ||
        !ParseCount(fields[2], &count)) {
      return bad(line_number, "not a count of dropped reports");
    }
    if (!found.emplace(fields[1], count).second) return bad(line_number, "a queue named twice");
  }
  *counts = std::move(found);
  return true;
}

int VX_WriteDrops(const std::string &path, const VX_DropCounts &counts, size_t *left_out) {
  const std::string text = VX_FormatDrops(counts, left_out);
  return UT_ReplaceFile(path.c_str(), text.data(), text.size());
}

int VX_ReadDrops(const std::string &path, VX_DropCounts *counts, std::string *why) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 1;
    *why = path + ": " + strerror(errno);
    return -1;
  }
  struct stat st {};
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= VX_DROPS_FILE_MAX;
  if (!ok)
    *why = path + ": not a regular file of at most " + std::to_string(VX_DROPS_FILE_MAX) + " bytes";
  // One byte more than the bound is asked for, so that a file that grew is noticed.
  if (ok) text.resize(VX_DROPS_FILE_MAX + 1);
  size_t got = 0;
  while (ok && got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = path + ": " + strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (ok && got > VX_DROPS_FILE_MAX) {
    *why = path + ": longer than " + std::to_string(VX_DROPS_FILE_MAX) + " bytes";
    ok = false;
  }
  if (!ok) return -1;
  text.resize(got);
  if (!VX_ParseDrops(text, counts, why)) {
    *why = path + ": " + *why;
    return -1;
  }
  return 0;
}

bool VX_SumDrops(const std::string &dir, std::string_view queue, uint64_t *sum, std::string *why) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) {
      *sum = 0;  // no node directory: no point server ran, none dropped
      return true;
    }
    *why = dir + ": " + strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (const struct dirent *e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, strlen(kPrefix)) == kPrefix && EndsWith(name, kSuffix))
      names.emplace_back(name);
  }
  closedir(d);
  if (names.size() > kMaxFiles) {
    *why = dir + ": more than " + std::to_string(kMaxFiles) + " drops files";
    return false;
  }
  uint64_t total = 0;
  for (const std::string &name : names) {
    VX_DropCounts counts;
    const int read = VX_ReadDrops(dir + "/" + name, &counts, why);
    if (read < 0) return false;
    if (read > 0) continue;  // removed since the listing
    const auto it = counts.find(queue);
    if (it == counts.end()) continue;
    if (it->second > UINT64_MAX - total) {
      *why = "the counts add up beyond 64 bits";
      return false;
    }
    total += it->second;
  }
  *sum = total;
  return true;
}
