// The point server's state file, written whole and renamed into place.
#include "servers/vxserver_state.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "points/pt_parse.h"
#include "util/ut_file.h"
#include "util/ut_lisp.h"
#include "util/ut_misc.h"

namespace vx {
namespace {

// Saves a server's points and subscriptions as a text of parenthesised expressions and reads them
// back. SaveState writes the version, the points, then each subscriber followed by its
// subscriptions. LoadState depends on that order: the version must come first, and a subscription
// must name a subscriber already read. Each builds its result aside, so the file is replaced only
// once all records are formatted, and the caller's containers change only after the whole file was
// read.
constexpr int kVersion = 1;
constexpr size_t kLineArea = 1 << 20;  // longest line: a string point of up to 256 KiB escaped
// Fields after the leading word; a point expression uses all 8, which makes the argc of 9 tested
// below.
constexpr int kMaxFields = 8;

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

// Appends one formatted line, or leaves *text alone when formatting fails. The static buffer keeps
// 1 MiB off the stack, so only one thread at a time may call this.
bool PutLine(std::string *text, const char *format, ...) {
  static char line[kLineArea];
  va_list args;
  va_start(args, format);
  const int status = UT_VLispString(line, sizeof line, format, args);
  va_end(args);
  if (status != 0) return false;
  *text += line;
  *text += '\n';
  return true;
}

}  // namespace

int SaveState(const std::string &path, const PointServer &server) {
  std::string text = "(vxstate " + std::to_string(kVersion) + ")\n";
  bool ok = true;
  for (const auto &[name, point] : server.points()) {
    // After the first failure ok stops further encoding; the loops run on, but the text is then
    // discarded.
    ok = ok && EncodePoint(name, point, "point", kFormatText, kLineArea - 1, &text);
    text += '\n';
  }
  for (const auto &[addr, s] : server.subscribers()) {
    // The client's address is not saved: a subscriber is found again by its name after a restart.
    ok = ok && PutLine(&text, "(subscriber %s %d %d %d %d)", s.name.c_str(), s.format,
                       s.all ? 1 : 0, s.number, s.flag);
    for (const std::string &point : s.points) {
      ok = ok && PutLine(&text, "(subscribes %s %s)", s.name.c_str(), point.c_str());
    }
  }
  if (!ok) {
    fprintf(stderr, "vxserver: cannot write %s: a record does not fit\n", path.c_str());
    return -1;
  }
  if (UT_ReplaceFile(path.c_str(), text.data(), text.size()) != 0) {
    fprintf(stderr, "vxserver: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

int LoadState(const std::string &path, std::map<std::string, Point, std::less<>> *points,
              std::vector<Subscriber> *subscribers) {
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "r"));
  if (!f) {
    // A missing file is a normal first start: success, with both outputs untouched.
    if (errno == ENOENT) return 0;
    fprintf(stderr, "vxserver: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  std::map<std::string, Point, std::less<>> new_points;
  std::vector<Subscriber> subs;
  // Holds indexes into subs rather than pointers, which would dangle when the vector grows.
  std::map<std::string, size_t> by_name;
  auto line = std::make_unique<char[]>(kLineArea);
  bool seen_version = false;
  for (int n = 1;; ++n) {
    char *end = UT_ReadLispExpression(line.get(), kLineArea, f.get());
    // Null ends the loop at the end of the file and on a read error alike; the ferror test after
    // the loop tells them apart.
    if (end == nullptr) break;
    auto bad = [&](const char *why) {
      fprintf(stderr, "vxserver: %s: expression %d: %s\n", path.c_str(), n, why);
      return -1;
    };
    // An expression cut short by the size of the area or the end of the file.
    if (end == line.get() || end[-1] != ')') return bad("not a complete expression");
    char *argv[kMaxFields + 1] = {};
    int argc = 0;
    // The split works on a copy because the point branch still needs the whole expression in line.
    // The added 1 takes in the byte at end.
    std::string copy(line.get(), static_cast<size_t>(end - line.get()) + 1);
    UT_LispParse(copy.data(), kMaxFields + 1, &argc, argv);
    if (argc < 1) return bad("empty");
    const std::string_view word = argv[0];
    long v[4];
    if (word == "vxstate") {
      if (argc != 2 || !UT_ParseLong(argv[1], INT32_MIN, INT32_MAX, &v[0]) || v[0] != kVersion) {
        return bad("unknown version");
      }
      seen_version = true;
    } else if (!seen_version) {
      return bad("not a point server state file");
    } else if (word == "point") {
      PT_Point record{};
      char name[kMaxName + 1];
      record.name = name;
      const int32_t failed = PT_ParsePointString(&record, name, sizeof name, line.get(), nullptr);
      // The Point owns its string, so the record can be cleared before the result is tested, and a
      // bad record is released as well.
      Point p = FromRecord(record);
      PT_ClearPoint(&record);
      if (failed != 0 || argc != 9 || !ValidPointName(name)) return bad("bad point record");
      new_points[name] = std::move(p);
    } else if (word == "subscriber") {
      // The argument count is tested first, so no absent field is read. The 32-bit bounds make the
      // casts below lossless.
      if (argc != 6 || !UT_ParseLong(argv[2], INT32_MIN, INT32_MAX, &v[0]) ||
          !UT_ParseLong(argv[3], INT32_MIN, INT32_MAX, &v[1]) ||
          !UT_ParseLong(argv[4], INT32_MIN, INT32_MAX, &v[2]) ||
          !UT_ParseLong(argv[5], INT32_MIN, INT32_MAX, &v[3]) || *argv[1] == '\0') {
        return bad("bad subscriber");
      }
      Subscriber s;
      s.name = argv[1];
      s.format = static_cast<int32_t>(v[0]);
      s.all = v[1] != 0;
      s.number = static_cast<int32_t>(v[2]);
      s.flag = static_cast<int32_t>(v[3]);
      // Taken before push_back, the size is the index the new entry will get: 0 for the first
      // subscriber.
      by_name[s.name] = subs.size();
      subs.push_back(std::move(s));
    } else if (word == "subscribes") {
      // A wrong argument count also yields end(), so the next line returns before it looks at
      // argv[2].
      auto it = argc == 3 ? by_name.find(argv[1]) : by_name.end();
      if (it == by_name.end() || !ValidPointName(argv[2])) return bad("bad subscription");
      subs[it->second].points.emplace(argv[2]);
    } else {
      return bad("unknown expression");
    }
  }
  if (ferror(f.get())) {
    fprintf(stderr, "vxserver: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  *points = std::move(new_points);
  *subscribers = std::move(subs);
  return 0;
}

}  // namespace vx
