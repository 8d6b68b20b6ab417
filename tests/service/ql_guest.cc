// A client of a shared node that tries what only the node's owner may do, one attempt per
// argument, and prints one line per attempt: "ATTEMPT ok" or "ATTEMPT refused ERRNO-NAME".
//   register   register the name "quorlog-guest" on the name server
//   take       register the name "quorlog" (run while the historian is down)
//   queue      make a queue of its own on the queue server
//   write      write a forged report into the historian's queue
//   end        send the historian an unsupported request (prints the reply's text)
//   flush      ask the historian to flush: it answers while it runs
//   delete     ask the historian to delete old data files, the number after a space and stuck
//              to the word (prints each reply's text)
// Exit status 0 when every attempt ran, 2 when the node cannot be reached at all.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipc/ip_msg.h"
#include "ipc/ip_queue.h"
#include "ipc/ip_send.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"

namespace {

void Report(const char *attempt, bool ok, int error) {
  if (ok) {
    printf("%s ok\n", attempt);
  } else {
    printf("%s refused %s\n", attempt, strerrorname_np(error));
  }
}

// Sends `text` to the historian; the reply's text, or "" when the send failed.
std::string Send(IP_Task *me, IP_Task *historian, const std::string &text) {
  IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
  std::string reply;
  IP_MsgBrevan(msg, text.c_str(), static_cast<int>(text.size()) + 1, 0, 0);
  if (IP_TaskSendSync(me, historian, msg, msg) == 0) {
    reply.assign(IP_MsgData(msg), strnlen(IP_MsgData(msg), IP_HeaderLength(msg->header)));
  }
  IP_MsgDestroy(msg);
  return reply;
}

}  // namespace

int main(int argc, char **argv) {
  IP_Task *me = IP_TaskCreateMe(0, "guest", nullptr, nullptr, 0);
  if (me == nullptr) {
    printf("no node: %s\n", strerror(errno));
    return 2;
  }
  if (argc == 2 && std::string(argv[1]) == "take") {
    int r = IP_ZorvekAdd("quorlog", nullptr, nullptr, 0, 0, 0);
    Report("take", r == 0, errno);
    IP_TaskDestroy(me);
    return 0;
  }
  IP_Task *historian = IP_ZorvekLookupName("quorlog");
  if (historian == nullptr) {
    printf("no historian: %s\n", strerror(errno));
    return 2;
  }
  for (int i = 1; i < argc; i++) {
    const std::string attempt = argv[i];
    if (attempt == "register") {
      int r = IP_ZorvekAdd("quorlog-guest", nullptr, nullptr, 0, 0, 0);
      Report("register", r == 0, errno);
    } else if (attempt == "queue") {
      int q = IP_QueueOpen("guest-queue", 0, 16, O_RDONLY | O_CREAT);
      Report("queue", q >= 0, errno);
    } else if (attempt == "write") {
      int q = IP_QueueOpen(historian->qname, 0, 0, O_WRONLY);
      const char forged[] = "Ferolt_14_0117 real 666";
      bool ok = q >= 0 && IP_QueueWrite(q, forged, sizeof forged) >= 0;
      Report("write", ok, errno);
    } else if (attempt == "end") {
      printf("end answered %s\n", Send(me, historian, "shutdown now").c_str());
    } else if (attempt == "flush") {
      printf("flush answered %s\n", Send(me, historian, "flush").c_str());
    } else if (attempt == "delete") {
      // Every form the historian would carry out as delete_old_files, the number stuck to the
      // word too.
      for (const char *text : {"delete_old_files 1e12", "delete_old_files1e12"})
        printf("%s answered %s\n", text, Send(me, historian, text).c_str());
    }
  }
  IP_TaskDestroy(historian);
  IP_TaskDestroy(me);
  return 0;
}
