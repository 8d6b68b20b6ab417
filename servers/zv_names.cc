// Invariants of the name table:
// 1. A name has at most one registration; it belongs to the process that added it (verified
//    sender) and to the connection the add came over.
// 2. A registration is never handed out for a holder that is no longer alive: lookups check the
//    holder and erase it when it died, so clients looking for a dead task fail and recover.
// 3. Every registration's task description fits in a client's reply buffer.
// 4. A registration read from a state file belongs to no connection: it lives while its holder,
//    identified by process id and start time, runs.
#include "servers/zv_names.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/ut_lisp.h"

namespace zv {
namespace {

constexpr int kMaxFields = 16;
constexpr long kThisNode = 0;

std::string ErrorReply(int error) {
  return "(error " + std::to_string(error) + ")";
}

const std::string kOkReply = "(ok)";

// Converts a number field (decimal, 0x hexadecimal or 0 octal) into a 32-bit value; false when
// the field is not a whole number in range.
bool ToInt32(const char *field, int32_t *value) {
  if (field == nullptr || *field == '\0') return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(field, &end, 0);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

std::string NameTable::Handle(std::string_view request, const Caller &caller) {
  // The text ends at its first terminator; the parser works in place on a copy.
  std::string text(request.substr(0, request.find('\0')));
  char *argv[kMaxFields] = {};
  int32_t argc = 0;
  UT_LispParse(text.data(), kMaxFields, &argc, argv);
  if (argc <= 0 || argc >= kMaxFields) return ErrorReply(EINVAL);
  std::string_view word = argv[0];
  if (word == "find") return Find(argc, argv);
  if (word == "findid") return FindId(argc, argv);
  if (word == "add") return Add(argc, argv, caller);
  if (word == "domain") return Domain(argc, argv, caller);
  if (word == "remove") return Remove(argc, argv, caller);
  if (word == "count") return Count(argc);
  if (word == "names") return Names(argc, argv);
  return ErrorReply(ENOSYS);
}

int NameTable::DropConnection(uint64_t connection) {
  int dropped = 0;
  for (auto it = names_.begin(); it != names_.end();) {
    if (it->second.connection == connection) {
      it = names_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  if (dropped > 0) ++generation_;
  return dropped;
}

std::string NameTable::Save() {
  DropDead();
  std::string text;
  for (const auto &[name, r] : names_) {
    char line[kReplySize + 64];
    if (UT_LispString(line, sizeof line, "(%s %s %s %d %d %ld)\n", name.c_str(), r.domain.c_str(),
                      r.qname.c_str(), static_cast<int>(r.pid), static_cast<int>(r.chid),
                      static_cast<long>(r.holder_start)) == 0)
      text += line;
  }
  return text;
}

int NameTable::Restore(std::string_view text) {
  int taken = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    char *argv[kMaxFields] = {};
    int32_t argc = 0;
    UT_LispParse(line.data(), kMaxFields, &argc, argv);
    int32_t pid = 0, chid = 0;
    char *rest = nullptr;
    if (argc != 6 || *argv[0] == '\0' || !ToInt32(argv[3], &pid) || !ToInt32(argv[4], &chid))
      continue;
    uint64_t start = std::strtoull(argv[5], &rest, 10);
    // Only a holder that still runs since before the restart keeps its name.
    if (*rest != '\0' || start == 0 || sv::ProcessStartTime(pid) != start) continue;
    Registration r;
    r.domain = argv[1];
    r.qname = argv[2];
    r.pid = pid;
    r.chid = chid;
    r.holder = sv::ProcessIdentify(pid);
    r.holder_start = start;
    r.connection = kNoConnection;
    names_.insert_or_assign(argv[0], std::move(r));
    ++taken;
  }
  if (taken > 0) ++generation_;
  return taken;
}

NameTable::Map::iterator NameTable::Live(std::string_view name) {
  auto it = names_.find(name);
  if (it != names_.end() && !sv::ProcessAlive(it->second.holder)) {
    names_.erase(it);
    ++generation_;
    return names_.end();
  }
  return it;
}

void NameTable::DropDead() {
  for (auto it = names_.begin(); it != names_.end();) {
    if (sv::ProcessAlive(it->second.holder)) {
      ++it;
    } else {
      it = names_.erase(it);
      ++generation_;
    }
  }
}

// The task description: name, domain, queue name, node name, node descriptor, pid, channel.
// Empty when it does not fit in a client's reply buffer.
std::string NameTable::Describe(const std::string &name, const Registration &r) const {
  char text[kReplySize];
  if (UT_LispString(text, sizeof text, "(%s %s %s %s %d %d %d)\n", name.c_str(), r.domain.c_str(),
                    r.qname.c_str(), node_name_.c_str(), static_cast<int>(kThisNode),
                    static_cast<int>(r.pid), static_cast<int>(r.chid)) != 0) {
    return std::string();
  }
  return text;
}

// (find "name")
std::string NameTable::Find(int argc, char **argv) {
  if (argc != 2) return ErrorReply(EINVAL);
  auto it = Live(argv[1]);
  if (it == names_.end()) return ErrorReply(ENOENT);
  return Describe(it->first, it->second);
}

// (findid nd pid chid): the first name, in name order, registered with that address.
std::string NameTable::FindId(int argc, char **argv) {
  int32_t nd = 0, pid = 0, chid = 0;
  if (argc != 4 || !ToInt32(argv[1], &nd) || !ToInt32(argv[2], &pid) || !ToInt32(argv[3], &chid)) {
    return ErrorReply(EINVAL);
  }
  if ((nd & 0xFFFF) != kThisNode) return ErrorReply(ENOENT);
  for (auto it = names_.begin(); it != names_.end(); ++it) {
    if (it->second.pid != pid || it->second.chid != chid) continue;
    auto live = Live(it->first);
    if (live == names_.end()) break;  // the holder died; its other names go on later lookups
    return Describe(live->first, live->second);
  }
  return ErrorReply(ENOENT);
}

// (add "name" "domain" "qname" "nd" nd pid chid). A task registers only itself: the process
// id must be the verified sender's, the node this one, and the sender one of the owner's.
std::string NameTable::Add(int argc, char **argv, const Caller &caller) {
  int32_t nd = 0, pid = 0, chid = 0;
  if (argc != 8 || *argv[1] == '\0' || !ToInt32(argv[5], &nd) || !ToInt32(argv[6], &pid) ||
      !ToInt32(argv[7], &chid) || chid < 0) {
    return ErrorReply(EINVAL);
  }
  if ((nd & 0xFFFF) != kThisNode || pid != caller.holder.pid || !caller.owner) {
    return ErrorReply(EPERM);
  }
  auto it = Live(argv[1]);
  if (it != names_.end() && !sv::SameProcess(it->second.holder, caller.holder)) {
    return ErrorReply(EEXIST);
  }
  Registration r;
  r.domain = argv[2];
  r.qname = argv[3];
  r.pid = pid;
  r.chid = chid;
  r.holder = caller.holder;
  r.holder_start = sv::ProcessStartTime(pid);
  r.connection = caller.connection;
  std::string name = argv[1];
  if (Describe(name, r).empty()) return ErrorReply(ENAMETOOLONG);
  names_.insert_or_assign(std::move(name), std::move(r));
  ++generation_;
  return kOkReply;
}

NameTable::Map::iterator NameTable::Held(std::string_view name, const Caller &caller,
                                         std::string *error) {
  auto it = Live(name);
  if (it == names_.end()) {
    *error = ErrorReply(ENOENT);
  } else if (!sv::SameProcess(it->second.holder, caller.holder)) {
    *error = ErrorReply(EPERM);
    it = names_.end();
  }
  return it;
}

// (domain "name" "domain"): only the holder changes its domain.
std::string NameTable::Domain(int argc, char **argv, const Caller &caller) {
  if (argc != 3) return ErrorReply(EINVAL);
  std::string error;
  auto it = Held(argv[1], caller, &error);
  if (it == names_.end()) return error;
  Registration changed = it->second;
  changed.domain = argv[2];
  if (Describe(it->first, changed).empty()) return ErrorReply(ENAMETOOLONG);
  it->second = std::move(changed);
  ++generation_;
  return kOkReply;
}

// (remove "name"): only the holder removes its name.
std::string NameTable::Remove(int argc, char **argv, const Caller &caller) {
  if (argc != 2) return ErrorReply(EINVAL);
  std::string error;
  auto it = Held(argv[1], caller, &error);
  if (it == names_.end()) return error;
  names_.erase(it);
  ++generation_;
  return kOkReply;
}

// (count): the number of live registrations.
std::string NameTable::Count(int argc) {
  if (argc != 1) return ErrorReply(EINVAL);
  DropDead();
  return "(" + std::to_string(names_.size()) + ")";
}

// (names first last): the names with index first to last, both included, in name order. A page
// stops early where the next name would not fit in a client's reply buffer; the client asks for
// the next page from the count it has, so nothing is skipped.
std::string NameTable::Names(int argc, char **argv) {
  int32_t first = 0, last = 0;
  if (argc != 3 || !ToInt32(argv[1], &first) || !ToInt32(argv[2], &last) || first < 0) {
    return ErrorReply(EINVAL);
  }
  DropDead();
  std::string reply = "(";
  int32_t index = 0;
  for (const auto &[name, r] : names_) {
    if (index > last) break;
    if (index++ < first) continue;
    char field[kReplySize];
    if (UT_LispString(field, sizeof field, reply.size() > 1 ? " %s" : "%s", name.c_str()) != 0)
      break;
    if (reply.size() + std::strlen(field) + 2 > static_cast<size_t>(kReplySize)) break;
    reply += field;
  }
  reply += ")";
  return reply;
}

}  // namespace zv
