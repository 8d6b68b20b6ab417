// A second client process for the server tests: one command per line on standard input, one
// answer line on standard output (the commands are listed in harness.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "ipc/ip_queue_proto.h"
#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"

namespace {

constexpr uint32_t kQueueSetSize = IP_QUEUE_SET_SIZE;
constexpr uint32_t kZorvekInform = 0x80147B03;  // to device, 20 bytes, class 0x7B, command 3

std::map<std::string, int> Queues;  // the queues this peer reads, by name

std::string Zorvek(int *fd, const std::string &text) {
  if (*fd < 0) *fd = pf::open("/dev/zorvek/.control", O_RDWR);
  if (*fd < 0) return "error " + std::to_string(errno);
  if (pf::write(*fd, text.c_str(), text.size() + 1) < 0) return "error " + std::to_string(errno);
  char reply[1024] = {};
  if (pf::read(*fd, reply, sizeof reply - 1) < 0) return "error " + std::to_string(errno);
  std::string r = reply;
  while (!r.empty() && r.back() == '\n') r.pop_back();
  return r;
}

std::string Queue(const std::string &args) {
  size_t blank = args.find(' ');
  std::string name = args.substr(0, blank);
  int32_t size = blank == std::string::npos ? 16 : std::stoi(args.substr(blank + 1));
  int fd = pf::open(("/dev/brumel/" + name).c_str(), O_RDONLY | O_CREAT);
  if (fd < 0) return "error " + std::to_string(errno);
  int error = pf::devctl(fd, kQueueSetSize, &size, sizeof size, nullptr);
  if (error != 0) return "error " + std::to_string(error);
  Queues[name] = fd;
  return "ok";
}

// The 20 bytes of a notify or inform request: a pulse event with `code` for a connection of
// this process to channel `chid` of process `pid`, then `condition`. False when it cannot
// connect.
bool EventTo(const std::string &pid, const std::string &chid, const std::string &code,
             int32_t condition, uint8_t out[IP_QUEUE_NOTIFY_BYTES]) {
  const int coid =
      pf::ConnectAttach(pf::kLocalNode, std::stoi(pid), std::stoi(chid), pf::kSideChannel, 0);
  if (coid < 0) return false;
  pf::EncodeSigEvent(pf::PulseEvent(coid, pf::kDefaultPriority, std::stoi(code), 0), out);
  for (int i = 0; i < 4; ++i) out[pf::kSigEventSize + i] = static_cast<uint8_t>(condition >> 8 * i);
  return true;
}

// "NAME PID CHID CODE": arms the arrival event of its queue NAME with a pulse to another
// process's channel.
std::string Arm(const std::string &args) {
  char name[256], pid[32], chid[32], code[32];
  if (sscanf(args.c_str(), "%255s %31s %31s %31s", name, pid, chid, code) != 4) return "usage";
  auto it = Queues.find(name);
  if (it == Queues.end()) return "no queue";
  uint8_t block[IP_QUEUE_NOTIFY_BYTES] = {};
  if (!EventTo(pid, chid, code, IP_QUEUE_COND_ARRIVAL, block)) return "error connect";
  const int error = pf::devctl(it->second, IP_QUEUE_NOTIFY, block, sizeof block, nullptr);
  return error == 0 ? "ok" : "error " + std::to_string(error);
}

// "PID CHID CODE": asks the name server to tell of changes with a pulse to another process's
// channel.
std::string Inform(int *fd, const std::string &args) {
  char pid[32], chid[32], code[32];
  if (sscanf(args.c_str(), "%31s %31s %31s", pid, chid, code) != 3) return "usage";
  if (*fd < 0) *fd = pf::open("/dev/zorvek/.control", O_RDWR);
  if (*fd < 0) return "error " + std::to_string(errno);
  uint8_t block[IP_QUEUE_NOTIFY_BYTES] = {};
  if (!EventTo(pid, chid, code, 0, block)) return "error connect";
  const int error = pf::devctl(*fd, kZorvekInform, block, sizeof block, nullptr);
  return error == 0 ? "ok" : "error " + std::to_string(error);
}

}  // namespace

int main() {
  int zorvek = -1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string word = line.substr(0, line.find(' '));
    std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    std::string answer;
    if (word == "hello") {
      answer = "hello";
    } else if (word == "zorvek") {
      answer = Zorvek(&zorvek, rest);
    } else if (word == "queue") {
      answer = Queue(rest);
    } else if (word == "arm") {
      answer = Arm(rest);
    } else if (word == "inform") {
      answer = Inform(&zorvek, rest);
    } else if (word == "orphan") {
      std::cout << "ok" << std::endl;
      if (fork() == 0) {
        // The child holds every descriptor of the peer until the test closes the input.
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        _exit(0);
      }
      return 0;
    } else {
      answer = "unknown command " + word;
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
