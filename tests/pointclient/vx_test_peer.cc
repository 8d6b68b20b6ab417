// A point server that answers from a script, for the point client tests: the answers a real
// point server gives only when another client acts between two commands.
//
//   vx_test_peer DOMAIN LOG ANSWER...
//
// Registers /vx/DOMAIN on the name server and answers the n-th command with the n-th ANSWER
// (the last one repeats): "STATUS" or "STATUS:DATA", DATA going back as the reply's text. Every
// command is logged to LOG as "STATUS COMMAND", as the real server's command log has it. Ends
// with status 0 on SIGTERM.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipc/ip_msg.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_reply.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "pointclient/vx_parse.h"

namespace {

volatile sig_atomic_t Stopping = 0;

void OnTerm(int) {
  Stopping = 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: vx_test_peer DOMAIN LOG ANSWER...\n");
    return 2;
  }
  struct sigaction sa = {};
  sa.sa_handler = OnTerm;  // no SA_RESTART: the receive returns
  sigaction(SIGTERM, &sa, nullptr);
  const std::string domain = argv[1];
  IP_Task *me = IP_ZorvekInit((VX_SERVER_PREFIX + domain).c_str(), domain.c_str(),
                              ("vx/" + domain).c_str(), 0, 0);
  IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
  FILE *log = fopen(argv[2], "a");
  if (me == nullptr || msg == nullptr || log == nullptr) {
    perror("vx_test_peer");
    return 1;
  }
  fprintf(stderr, "vx_test_peer: ready\n");
  for (int n = 0; !Stopping;) {
    IP_MsgInfo info;
    if (IP_Receive(me, msg, &info) != IP_KIND_MESSAGE) continue;
    const std::string answer = argv[3 + std::min(n++, argc - 4)];
    const size_t colon = answer.find(':');
    const int status = atoi(answer.substr(0, colon).c_str());
    const std::string data = colon == std::string::npos ? "" : answer.substr(colon + 1);
    fprintf(log, "%d %s\n", status, IP_MsgData(msg));
    fflush(log);
    const int length = data.empty() ? 0 : static_cast<int>(data.size()) + 1;
    IP_MsgBrevan(msg, data.c_str(), length, VX_MSG_COMMAND, status);
    IP_MsgInfoReply(&info, msg);
  }
  fclose(log);
  IP_MsgDestroy(msg);
  IP_TaskDestroy(me);
  return 0;
}
