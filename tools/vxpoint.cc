// vxpoint: reads, creates and writes points on their point servers from the command line.
//
//   vxpoint [options] create NAME...
//   vxpoint [options] write [--type T] [--time SECONDS] NAME VALUE
//   vxpoint [options] write-existing [--type T] [--time SECONDS] NAME VALUE [NAME VALUE]...
//   vxpoint [options] watch [--count N] NAME...
//
//   vxpoint [options] read [--create] NAME...
//
// Exit status: 0 when every command succeeded, 1 when one failed, 2 for a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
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

// Turns one command line into requests to point servers, and their results into printed lines and
// an exit status. main parses the arguments into an Options record, checks that the node directory
// exists, sets up the client task and one message, and runs the chosen command with them. The
// commands pass PT_Point records to the VX_ client calls and fold the status codes through Report
// into 0 or 1. A usage error found after parsing is thrown as UsageError back to main, which
// destroys the message and returns 2.
constexpr int kFailed = 1, kUsageError = 2;

// Thrown for a usage error: the message, then exit status 2.
struct UsageError {
  std::string why;
};

[[noreturn]] void Usage(const std::string &why) {
  throw UsageError{why};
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
  // A string point without text prints as an empty pair of quotes, since a null pointer must not
  // reach %s.
  if (p.type == PT_STRING) printf("\"%s\"", p.value.str != nullptr ? p.value.str : "");
  // 17 significant digits are enough to read a double back exactly.
  if (p.type == PT_REAL) printf("%.17g", p.value.real);
  if (p.type == PT_INTEGER) printf("%d", p.value.integer);
  printf(" conf %d security %d locked %d time %u.%09u\n", p.conf, p.security, p.locked, p.seconds,
         p.nanoseconds);
}

// Why a command failed, in the words of the point server's status codes.
std::string Reason(int result) {
  switch (result) {
    case -1:
      return "the point server cannot be reached (is the node started? bash tools/qlnode status)";
    case 1:
      return "refused: the name is not a point name of a registered point server, or the "
             "record does not fit";
    case 7:
      return "the point is locked";
    case 8:
      return "the client's security level (--security) is below the point's";
    case 9:
      return "no such point (vxpoint read --create makes it)";
    case 12:
      return "the subscriber is not registered or has no queue";
    case 13:
      return "the point server cannot parse the command";
    case 20:
      return "the point exists already";
  }
  // A code without wording of its own above gets the general text plus its number: 6 gives "Queue
  // is full (status 6)".
  return std::string(ST_StatusName(result)) + " (status " + std::to_string(result) + ")";
}

// Reduces a status to 0 or 1, so callers can OR the results of several points together and go on
// after a failure.
int Report(const char *what, const char *name, int result) {
  if (result == 0) return 0;
  fprintf(stderr, "vxpoint: %s %s: %s\n", what, name, Reason(result).c_str());
  return 1;
}

struct WriteOptions {
  int16_t type = PT_REAL;
  uint32_t seconds = 0, nanoseconds = 0;
  int16_t conf = 100;
};

// The write options as given on the command line, checked.
WriteOptions ReadWriteOptions(const std::string &type, const std::string &time, long conf) {
  WriteOptions w;
  if (type == "string") {
    w.type = PT_STRING;
  } else if (type == "real") {
    w.type = PT_REAL;
  } else if (type == "integer") {
    w.type = PT_INTEGER;
  } else {
    Usage("--type takes string, real or integer");
  }
  if (!time.empty()) {
    char *end = nullptr;
    const double t = strtod(time.c_str(), &end);
    // An unparsed rest, as in "12x", leaves end before the terminator. The negated comparison also
    // refuses NaN, and the upper bound is 2^32, which would overflow the 32-bit seconds.
    if (*end != '\0' || !(t >= 0) || t >= 4294967296.0) Usage("--time takes seconds");
    w.seconds = static_cast<uint32_t>(t);
    // For 12.25 this gives 12 seconds and 250000000 nanoseconds. A fraction such as 0.9999999999
    // rounds up to a full 1000000000, which the next line holds at the largest valid value.
    w.nanoseconds = static_cast<uint32_t>(std::lround((t - std::floor(t)) * 1e9));
    if (w.nanoseconds >= 1000000000u) w.nanoseconds = 999999999u;
  }
  // The range test must come before the narrowing cast: 40000 would otherwise turn into -25536.
  if (conf < INT16_MIN || conf > INT16_MAX) Usage("--conf takes a number from -32768 to 32767");
  w.conf = static_cast<int16_t>(conf);
  return w;
}

// Fills a record from a value text; false when the value does not fit the type.
bool FillValue(PT_Point *p, char *name, const char *value, const WriteOptions &w) {
  p->name = name;
  p->type = w.type;
  p->conf = w.conf;
  p->seconds = w.seconds;
  p->nanoseconds = w.nanoseconds;
  // Both fields zero stand for no time given, so the stamp is taken here, separately for each
  // point.
  if (p->seconds == 0 && p->nanoseconds == 0) PT_SetCurrentTime(p, 1);
  char *end = nullptr;
  long n;
  switch (w.type) {
    case PT_STRING:
      p->value.str = ME_Strsav(value);
      return p->value.str != nullptr;
    case PT_REAL:
      p->value.real = strtod(value, &end);
      // Empty text needs its own test, because strtod then stops at the terminator as it does
      // after a complete number. Overflowing input such as "1e999" becomes infinity and is refused
      // by isfinite.
      return *value != '\0' && *end == '\0' && std::isfinite(p->value.real);
    case PT_INTEGER:
      if (!UT_ParseLong(value, INT32_MIN, INT32_MAX, &n)) return false;
      p->value.integer = static_cast<int32_t>(n);
      return true;
  }
  return false;
}

// Filled by the parser and only read by the commands. read, create and watch use names; the two
// write commands use pairs, a flat list in which names and values alternate. A count of -1 means
// no limit.
struct Options {
  std::string node, domain, type = "real", time;
  long security = 0, conf = 100, count = -1;
  bool create = false;
  std::vector<std::string> names, pairs;
};

// The client's own task: a watcher registers with a queue for the reports; the other commands
// need only a channel for the replies.
IP_Task *Me(bool watch, const Options &o) {
  // The process id keeps watchers that run at the same time apart, as it is part of both names
  // passed to IP_ZorvekInit.
  const std::string task = "vxpoint-" + std::to_string(getpid());
  const char *domain = o.domain.empty() ? nullptr : o.domain.c_str();
  IP_Task *me = watch ? IP_ZorvekInit(task.c_str(), domain, task.c_str(), 0, 0)
                      : IP_TaskCreateMe(0, "vxpoint", domain, nullptr, 0);
  if (me != nullptr) me->user_value = static_cast<int32_t>(o.security);
  return me;
}

int Read(IP_Task *me, IP_Msg *msg, const Options &o) {
  int failed = 0;
  for (const std::string &name : o.names) {
    PT_Point p{};
    // The record wants a writable name, while the options are const, hence a copy for each turn of
    // the loop.
    std::string copy = name;
    p.name = copy.data();
    const int r = o.create ? VX_ReadPoint(me, &p, msg) : VX_ReadExistingPoint(me, &p, msg);
    failed |= Report("read", name.c_str(), r);
    if (r == 0) Print(p);
    // The name belongs to the local string, so it is detached before PT_ClearPoint handles the
    // record.
    p.name = nullptr;
    PT_ClearPoint(&p);
  }
  return failed;
}

int Create(IP_Task *me, IP_Msg *msg, const Options &o) {
  int failed = 0;
  for (const std::string &name : o.names) {
    PT_Point p{};
    std::string copy = name;
    p.name = copy.data();
    failed |= Report("create", name.c_str(), VX_CreatePoint(me, &p, msg));
    p.name = nullptr;
    PT_ClearPoint(&p);
  }
  return failed;
}

int Write(IP_Task *me, IP_Msg *msg, const Options &o, bool existing) {
  const WriteOptions w = ReadWriteOptions(o.type, o.time, o.conf);
  const size_t pairs = o.pairs.size() / 2;
  // Three words make one pair and a remainder, so the odd count is tested apart from the pair
  // count.
  if (pairs == 0 || o.pairs.size() % 2 != 0) Usage("expected NAME VALUE pairs");
  if (!existing && pairs != 1) Usage("write takes one NAME VALUE");
  // Both vectors get their full size up front: the records point into the strings, and growing the
  // vector could move those. The records start zeroed, so clear can also run over ones not filled
  // yet.
  std::vector<std::string> names(pairs);
  std::vector<PT_Point> points(pairs);
  const auto clear = [&] {
    for (PT_Point &p : points) {
      p.name = nullptr;
      PT_ClearPoint(&p);
    }
  };
  for (size_t k = 0; k < pairs; ++k) {
    names[k] = o.pairs[2 * k];
    // All values are converted before anything is sent, so one bad value in a batch means that no
    // point is written.
    if (!FillValue(&points[k], names[k].data(), o.pairs[2 * k + 1].c_str(), w)) {
      // Usage throws, which would skip the clear at the end of the function.
      clear();
      Usage("the value \"" + o.pairs[2 * k + 1] + "\" of " + names[k] + " is no " + o.type);
    }
  }
  int failed = 0;
  if (!existing) {
    failed |= Report("write", names[0].c_str(), VX_WritePoint(me, &points[0], msg));
  } else {
    // The batch answers one status: a failure names every point of it.
    std::string all;
    for (const std::string &name : names) all += (all.empty() ? "" : ", ") + name;
    failed |= Report("write-existing", all.c_str(),
                     VX_WriteExistingPoints(me, points.data(), static_cast<int>(pairs), msg));
  }
  clear();
  return failed;
}

int Watch(IP_Task *me, IP_Msg *msg, const Options &o) {
  int failed = 0;
  for (const std::string &name : o.names) {
    PT_Point p{};
    std::string copy = name;
    p.name = copy.data();
    failed |= Report("watch", name.c_str(), VX_RegisterPoint(me, &p, msg));
    p.name = nullptr;
    PT_ClearPoint(&p);
  }
  long count = o.count;
  // One failed registration keeps the loop from starting, and the command ends with status 1. A
  // count of -1 is never decremented, so it never reaches 0.
  while (!failed && count != 0) {
    IP_MsgInfo info{};
    // Anything other than a report from the queue is dropped, and the wait goes on.
    if (IP_Receive(me, msg, &info) != IP_KIND_QUEUE || info.msg_type != VX_MSG_REPORT) continue;
    char *pos = IP_MsgData(msg);
    // The received length includes the message header, which is taken off to find the end of the
    // data.
    char *end = pos + (info.received - IP_MSG_HEADER_SIZE);
    // One message may carry several records: each parse moves pos to the next one. The count is
    // tested here too, so --count 2 stops after the second record of a message that holds three.
    while (count != 0 && pos != nullptr && pos < end && *pos != '\0') {
      char name[PT_NAME_AREA_SIZE];
      PT_Point p{};
      p.name = name;
      if (VX_ParsePointData(&p, name, sizeof name, pos, static_cast<int>(end - pos), &pos) != 0) {
        fprintf(stderr, "vxpoint: a report that does not decode\n");
        // Without a decoded record there is no known start for the next, so the rest of this
        // message is given up and the next one awaited.
        break;
      }
      Print(p);
      PT_ClearPoint(&p);
      if (count > 0) --count;
    }
    // Output to a pipe or file is fully buffered, so without this a reader would see reports late.
    fflush(stdout);
  }
  return failed;
}

// The parser keeps references to the fields of o, which must therefore outlive it. Both write
// commands bind the same fields, as only one command runs.
void WriteOptionsOf(CLI::App *sub, Options *o) {
  sub->add_option("--type", o->type, "string, real or integer (default real)");
  sub->add_option("--time", o->time,
                  "the time stamp, seconds since the epoch with a fraction (default now)");
  sub->add_option("--conf", o->conf, "the confidence (default 100)");
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  CLI::App app{
      "vxpoint: reads, creates and writes points on their point servers.\n"
      "Exit status: 0 when every command succeeded, 1 when one failed, 2 usage."};
  // Exactly one command is required, so just one of the parsed() tests further down holds.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("vxpoint (quorlog) ") + QL_VERSION);
  app.add_option("--node", o.node, "the node directory (else QUORLOG_NODE_DIR or its default)");
  app.add_option("--domain", o.domain, "the domain of names without one (default \"default\")");
  app.add_option("--security", o.security, "the client's security level (default 0)")
      ->check(CLI::Range(INT16_MIN, INT16_MAX));

  CLI::App *read = app.add_subcommand("read",
                                      "print each point: NAME TYPE VALUE conf C security "
                                      "S locked L time SEC.NSEC");
  read->add_option("NAME", o.names, "the points")->required();
  read->add_flag("--create", o.create, "create a point that does not exist (real 0)");
  CLI::App *create = app.add_subcommand("create", "create points (real 0 until written)");
  create->add_option("NAME", o.names, "the points")->required();
  CLI::App *write = app.add_subcommand("write", "write a point, creating it when missing");
  WriteOptionsOf(write, &o);
  write->add_option("NAME VALUE", o.pairs, "the point and its value")->required();
  CLI::App *existing =
      app.add_subcommand("write-existing", "write existing points, batched per domain");
  WriteOptionsOf(existing, &o);
  existing->add_option("NAME VALUE", o.pairs, "pairs of point and value")->required();
  CLI::App *watch = app.add_subcommand("watch", "subscribe and print every change");
  watch->add_option("--count", o.count, "stop after N records (default: until interrupted)")
      ->check(CLI::Validator(
          [](std::string &text) {
            long n = 0;
            return UT_ParseLong(text.c_str(), 1, LONG_MAX, &n) ? std::string()
                                                               : "takes a count of 1 or more";
          },
          "N", "count"));
  watch->add_option("NAME", o.names, "the points")->required();

  // Looks for the first word that is neither an option nor the value of one, to answer an unknown
  // command with the list of commands before the parser runs. In "--node d raed X" it skips "d"
  // and stops at "raed".
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--node" || a == "--domain" || a == "--security") {
      ++i;
      continue;
    }
    if (a.empty() || a[0] == '-') continue;
    const auto subs = app.get_subcommands({});
    if (std::none_of(subs.begin(), subs.end(),
                     [&](const CLI::App *c) { return c->get_name() == a; })) {
      fprintf(stderr,
              "vxpoint: unknown command %s. Commands: read, create, write, "
              "write-existing, watch. Run vxpoint --help.\n",
              a.c_str());
      return kUsageError;
    }
    break;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // Help and version requests arrive as exceptions too, and exit returns 0 for them; other parse
    // errors become 2.
    return app.exit(e) == 0 ? 0 : kUsageError;
  }
  UT_LogInitJournalOnly();  // run by a unit or timer, its messages reach the journal leveled
  // Has to precede the NodeDirPath call, so that --node takes precedence over a value already in
  // the environment.
  if (!o.node.empty()) setenv(pf::kNodeDirVariable, o.node.c_str(), 1);
  // A client never makes the node directory: without it no node runs there.
  const std::string node = pf::NodeDirPath();
  struct stat st;
  if (stat(node.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr,
            "vxpoint: the node directory %s does not exist, so no node runs there. Start one "
            "with: bash tools/qlnode start --node %s (or give --node DIR)\n",
            node.c_str(), node.c_str());
    return kFailed;
  }
  IP_Task *me = Me(watch->parsed(), o);
  IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
  if (me == nullptr || msg == nullptr) {
    fprintf(stderr, "vxpoint: cannot set up the client on node directory %s: %s\n", node.c_str(),
            strerror(errno));
    return kFailed;
  }
  try {
    int failed = 0;
    // Type, time and value errors surface only here, after the client is set up; with no node
    // directory the same command line ends with 1 instead of 2.
    if (read->parsed()) failed = Read(me, msg, o);
    if (create->parsed()) failed = Create(me, msg, o);
    if (write->parsed()) failed = Write(me, msg, o, false);
    if (existing->parsed()) failed = Write(me, msg, o, true);
    if (watch->parsed()) failed = Watch(me, msg, o);
    IP_MsgDestroy(msg);
    // What was printed must have reached standard output (a full disk, a closed pipe).
    if (fflush(stdout) != 0 || ferror(stdout)) {
      fprintf(stderr, "vxpoint: cannot write the output: %s\n",
              errno != 0 ? strerror(errno) : "write error");
      return kFailed;
    }
    return failed;
  } catch (const UsageError &e) {
    IP_MsgDestroy(msg);
    fprintf(stderr, "vxpoint: %s\nRun vxpoint --help for the forms of the commands.\n",
            e.why.c_str());
    return kUsageError;
  }
}
