/*
 * Runs a program as a child process whose output a test reads through pipes. Spawn returns a Child
 * holding the read ends, ReadUntil takes text from one, and Wait or Stop reaps the process and
 * closes them. A started Child has to reach Wait or Stop, since it has no destructor to do this.
 */
#include "tests/support/ts_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "servers/sv_launch.h"

namespace ts {

std::string Program(const std::string &relative) {
  return sv::BuildDir() + "/" + relative;
}

Child Spawn(const std::string &program, const std::vector<std::string> &args, Output output) {
  int out[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return Child{};
  if (output == Output::kSeparate && pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return Child{};
  }
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    // The death signal misses a parent that ended before this call; a changed getppid() reveals
    // that case.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // dup2 clears close-on-exec on the copies, so they outlive the exec while the pipe's own
    // descriptors close.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1] >= 0 ? err[1] : out[1], STDERR_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, readers would never see the stream end.
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (c.pid < 0) {
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
    return Child{};
  }
  c.out = out[0];
  c.err = err[0];
  return c;
}

std::string ReadUntil(int fd, const std::string &needle, Clock::time_point deadline) {
  std::string text;
  while (text.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Whole milliseconds: 0.7 ms left counts as 0.
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char chunk[512];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    // Text after the needle in this chunk is returned too, so a later call won't see it.
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

int Wait(Child *child, Clock::time_point deadline) {
  int status = -1;
  if (child->pid > 0 && !sv::WaitExit(child->pid, deadline, &status)) {
    kill(child->pid, SIGKILL);
    waitpid(child->pid, &status, 0);
  }
  if (child->out >= 0) close(child->out);
  if (child->err >= 0) close(child->err);
  *child = Child{};
  return status;
}

int Stop(Child *child, Clock::time_point deadline) {
  if (child->pid <= 0) return -1;
  kill(child->pid, SIGTERM);
  return Wait(child, deadline);
}

}  // namespace ts
