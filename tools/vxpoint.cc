// vxpoint: reads, creates and writes points on their point servers from the command line.
//
//   vxpoint [options] read NAME...
//   vxpoint [options] create NAME...
//   vxpoint [options] write [--type T] [--time SECONDS] NAME VALUE
//   vxpoint [options] write-existing [--type T] [--time SECONDS] NAME VALUE [NAME VALUE]...
//   vxpoint [options] watch [--count N] NAME...
//
// Exit status: 0 when every command succeeded, 1 when one failed, 2 for a usage error.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ipc/ip_msg.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_node.h"
#include "pointclient/vx_user.h"
#include "util/me_util.h"
#include "util/ql_version.h"
#include "util/st_tools.h"
#include "util/ut_log.h"
#include "util/ut_misc.h"

namespace {

constexpr const char *kUsage =
    "usage: vxpoint [options] COMMAND ...\n"
    "  read NAME...                      print each point (a missing one is created)\n"
    "  create NAME...                    create points (real 0 until written)\n"
    "  write NAME VALUE                  write a point, creating it when missing\n"
    "  write-existing NAME VALUE...      write existing points, batched per domain\n"
    "  watch [--count N] NAME...         subscribe and print every change (N records, else\n"
    "                                    until interrupted)\n"
    "options (before the command):\n"
    "  --node DIR        the node directory (else QUORLOG_NODE_DIR or its default)\n"
    "  --domain NAME     the domain of names without one (default \"default\")\n"
    "  --security N      the client's security level (default 0)\n"
    "  --version         print the version\n"
    "options of write and write-existing:\n"
    "  --type T          string, real or integer (default real)\n"
    "  --time SECONDS    the time stamp, seconds since the epoch with a fraction (default now)\n"
    "  --conf N          the confidence (default 100)\n";

[[noreturn]] void Usage(const char *why) {
  fprintf(stderr, "vxpoint: %s\n%s", why, kUsage);
  exit(2);
}

const char *TypeName(int type) {
  switch (type) {
    case PT_STRING:
      return "string";
    case PT_REAL:
      return "real";
    case PT_INTEGER:
      return "integer";
  }
  return "unknown";
}

void Print(const PT_Point &p) {
  printf("%s %s ", p.name, TypeName(p.type));
  if (p.type == PT_STRING) printf("\"%s\"", p.value.str != nullptr ? p.value.str : "");
  if (p.type == PT_REAL) printf("%.17g", p.value.real);
  if (p.type == PT_INTEGER) printf("%d", p.value.integer);
  printf(" conf %d security %d locked %d time %u.%09u\n", p.conf, p.security, p.locked, p.seconds,
         p.nanoseconds);
}

int Report(const char *what, const char *name, int result) {
  if (result == 0) return 0;
  const char *why = result == -1 ? "the point server cannot be reached" : ST_StatusName(result);
  fprintf(stderr, "vxpoint: %s %s: %s (%d)\n", what, name, why, result);
  return 1;
}

struct WriteOptions {
  int16_t type = PT_REAL;
  uint32_t seconds = 0, nanoseconds = 0;
  int16_t conf = 100;
};

// The write options after the command word; returns the index of the first name.
int ParseWriteOptions(int argc, char **argv, int i, WriteOptions *w) {
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string opt = argv[i];
    const char *value = argv[i + 1];
    long n;
    if (opt == "--type") {
      const std::string t = value;
      if (t == "string") {
        w->type = PT_STRING;
      } else if (t == "real") {
        w->type = PT_REAL;
      } else if (t == "integer") {
        w->type = PT_INTEGER;
      } else {
        Usage("--type takes string, real or integer");
      }
    } else if (opt == "--time") {
      char *end = nullptr;
      const double t = strtod(value, &end);
      if (*end != '\0' || !(t >= 0) || t >= 4294967296.0) Usage("--time takes seconds");
      w->seconds = static_cast<uint32_t>(t);
      w->nanoseconds = static_cast<uint32_t>(std::lround((t - std::floor(t)) * 1e9));
      if (w->nanoseconds >= 1000000000u) w->nanoseconds = 999999999u;
    } else if (opt == "--conf") {
      if (!UT_ParseLong(value, INT16_MIN, INT16_MAX, &n)) Usage("--conf takes a number");
      w->conf = static_cast<int16_t>(n);
    } else {
      Usage(("unknown option " + opt).c_str());
    }
  }
  return i;
}

// Fills a record from a value text; false when the value does not fit the type.
bool FillValue(PT_Point *p, char *name, const char *value, const WriteOptions &w) {
  p->name = name;
  p->type = w.type;
  p->conf = w.conf;
  p->seconds = w.seconds;
  p->nanoseconds = w.nanoseconds;
  if (p->seconds == 0 && p->nanoseconds == 0) PT_SetCurrentTime(p, 1);
  char *end = nullptr;
  long n;
  switch (w.type) {
    case PT_STRING:
      p->value.str = ME_Strsav(value);
      return p->value.str != nullptr;
    case PT_REAL:
      p->value.real = strtod(value, &end);
      return *value != '\0' && *end == '\0' && std::isfinite(p->value.real);
    case PT_INTEGER:
      if (!UT_ParseLong(value, INT32_MIN, INT32_MAX, &n)) return false;
      p->value.integer = static_cast<int32_t>(n);
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  const char *domain = nullptr;
  long security = 0;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (opt == "--version") {
      printf("vxpoint (quorlog) %s\n", QL_VERSION);
      return 0;
    }
    if (i + 1 >= argc) Usage(("missing value of " + opt).c_str());
    if (opt == "--node") {
      setenv(pf::kNodeDirVariable, argv[i + 1], 1);
    } else if (opt == "--domain") {
      domain = argv[i + 1];
    } else if (opt == "--security") {
      if (!UT_ParseLong(argv[i + 1], INT16_MIN, INT16_MAX, &security)) {
        Usage("--security takes a number");
      }
    } else {
      Usage(("unknown option " + opt).c_str());
    }
  }
  if (i >= argc) Usage("no command");
  UT_LogInitJournalOnly();  // run by a unit or timer, its messages reach the journal leveled
  const std::string command = argv[i++];

  // A client needs no name and no queue for its commands, only its channel for the replies;
  // a watcher registers with a queue for the reports.
  const std::string task = "vxpoint-" + std::to_string(getpid());
  IP_Task *me = command == "watch" ? IP_ZorvekInit(task.c_str(), domain, task.c_str(), 0, 0)
                                   : IP_TaskCreateMe(0, "vxpoint", domain, nullptr, 0);
  IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
  if (me == nullptr || msg == nullptr) {
    fprintf(stderr, "vxpoint: cannot set up the client: %s\n", strerror(errno));
    return 1;
  }
  me->user_value = static_cast<int32_t>(security);

  int failed = 0;
  if (command == "read" || command == "create") {
    if (i >= argc) Usage("no point name");
    for (; i < argc; ++i) {
      PT_Point p{};
      p.name = argv[i];
      const int r = command == "read" ? VX_ReadPoint(me, &p, msg) : VX_CreatePoint(me, &p, msg);
      failed |= Report(command.c_str(), argv[i], r);
      if (r == 0 && command == "read") Print(p);
      PT_ClearPoint(&p);
    }
  } else if (command == "write" || command == "write-existing") {
    WriteOptions w;
    i = ParseWriteOptions(argc, argv, i, &w);
    const int pairs = (argc - i) / 2;
    if (pairs == 0 || (argc - i) % 2 != 0) Usage("expected NAME VALUE pairs");
    if (command == "write" && pairs != 1) Usage("write takes one NAME VALUE");
    std::vector<PT_Point> points(static_cast<size_t>(pairs));
    for (int k = 0; k < pairs; ++k) {
      if (!FillValue(&points[k], argv[i + 2 * k], argv[i + 2 * k + 1], w)) {
        Usage(("bad value for " + std::string(argv[i + 2 * k])).c_str());
      }
    }
    if (command == "write") {
      failed |= Report("write", points[0].name, VX_WritePoint(me, &points[0], msg));
    } else {
      failed |= Report("write", "points", VX_WriteExistingPoints(me, points.data(), pairs, msg));
    }
    for (PT_Point &p : points) PT_ClearPoint(&p);
  } else if (command == "watch") {
    long count = -1;
    if (i + 1 < argc && strcmp(argv[i], "--count") == 0) {
      if (!UT_ParseLong(argv[i + 1], 1, LONG_MAX, &count)) Usage("--count takes a number");
      i += 2;
    }
    if (i >= argc) Usage("no point name");
    for (; i < argc; ++i) {
      PT_Point p{};
      p.name = argv[i];
      const int r = VX_RegisterPoint(me, &p, msg);
      failed |= Report("watch", argv[i], r);
      PT_ClearPoint(&p);
    }
    while (!failed && count != 0) {
      IP_MsgInfo info{};
      if (IP_Receive(me, msg, &info) != IP_KIND_QUEUE || info.msg_type != VX_MSG_REPORT) continue;
      char *pos = IP_MsgData(msg);
      char *end = pos + (info.received - IP_MSG_HEADER_SIZE);
      while (count != 0 && pos != nullptr && pos < end && *pos != '\0') {
        char name[PT_NAME_AREA_SIZE];
        PT_Point p{};
        p.name = name;
        if (VX_ParsePointData(&p, name, sizeof name, pos, static_cast<int>(end - pos), &pos) != 0) {
          fprintf(stderr, "vxpoint: a report that does not decode\n");
          break;
        }
        Print(p);
        PT_ClearPoint(&p);
        if (count > 0) --count;
      }
      fflush(stdout);
    }
  } else {
    Usage(("unknown command " + command).c_str());
  }
  IP_MsgDestroy(msg);
  return failed;
}
