// A second client process for the server tests: one command per line on standard input, one
// answer line on standard output (the commands are listed in harness.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "ipc/ip_queue_proto.h"
#include "platform/pf_resmgr.h"

namespace {

constexpr uint32_t kQueueSetSize = IP_QUEUE_SET_SIZE;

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
  return "ok";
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
