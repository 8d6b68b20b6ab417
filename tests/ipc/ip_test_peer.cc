// Peer program of the message layer tests: the other end of sends, queues, pulses and name
// server exchanges. Every mode prints what it got on standard output and exits 0 on success.
//
//   ip_test_peer serve NAME                 register NAME, answer each message (see Serve)
//   ip_test_peer send NAME TYPE TEXT         framed synchronous send, prints the reply
//   ip_test_peer async NAME TYPE TEXT COUNT  COUNT framed messages into NAME's queue
//   ip_test_peer pulse NAME CODE             a pulse with CODE
//   ip_test_peer raw NAME TEXT               TEXT without header ("" sends 0 bytes)
//   ip_test_peer fakezorvek LOG REPLY...     a name server that logs each request to LOG and
//                                            answers with the REPLYs in turn (the last repeats)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/ip_msg.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_reply.h"
#include "ipc/ip_send.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"

namespace {

// Everything a mode made, released before the peer exits (the leak checker counts it).
std::vector<IP_Task *> Tasks;
std::vector<IP_Msg *> Msgs;

IP_Task *Keep(IP_Task *task) {
  if (task != nullptr) Tasks.push_back(task);
  return task;
}

IP_Msg *NewMsg(int capacity) {
  Msgs.push_back(IP_MsgCreate(nullptr, capacity, 0));
  return Msgs.back();
}

int Fail(const char *what) {
  printf("FAIL %s: %s\n", what, strerror(errno));
  return 1;
}

// Answers every synchronous message with "echo:<bytes received>:<text>", type 0 and status 1,
// until the text "quit"; a message of type 99 is answered twice and the result of the second
// reply is printed.
int Serve(const char *name) {
  std::string qname = std::string("q/") + name;
  IP_Task *me = Keep(IP_ZorvekInit(name, nullptr, qname.c_str(), 0, 0));
  if (me == nullptr) return Fail("IP_ZorvekInit");
  fprintf(stderr, "peer: ready\n");
  IP_Msg *msg = NewMsg(256);
  for (;;) {
    IP_MsgInfo info{};
    int kind = IP_Receive(me, msg, &info);
    if (kind != IP_KIND_MESSAGE) continue;
    // The receive terminated the data; an empty message has none.
    std::string text = info.received > IP_MSG_HEADER_SIZE ? IP_MsgData(msg) : "";
    std::string reply = "echo:" + std::to_string(info.received) + ":" + text;
    int type = info.msg_type;
    IP_MsgBrevan(msg, reply.c_str(), static_cast<int>(reply.size()) + 1, 0, 1);
    IP_MsgInfoReply(&info, msg);
    if (type == 99) {
      errno = 0;
      int second = IP_MsgInfoReply(&info, msg);
      printf("second=%d errno=%d\n", second, errno);
      fflush(stdout);
    }
    if (text == "quit") return 0;
  }
}

IP_Task *Find(const char *name) {
  IP_Task *to = Keep(IP_ZorvekLookupName(name));
  if (to == nullptr) Fail("lookup");
  return to;
}

IP_Task *Me() {
  return IP_TaskCreateMe(0, "peer", nullptr, nullptr, 0);
}

// Prints the reply's status, type and text, and how many bytes of the reply buffer the reply
// and its terminator covered (the buffer is filled with 0x7F first).
int Send(const char *name, int type, const char *text) {
  IP_Task *me = Me(), *to = Find(name);
  if (me == nullptr || to == nullptr) return 1;
  IP_Msg *msg = NewMsg(64);
  IP_Msg *reply = NewMsg(64);
  if (IP_MsgBrevan(msg, text, static_cast<int>(strlen(text)) + 1, type, 0) != 0)
    return Fail("frame");
  memset(reply->header, 0x7F, reply->size);
  if (IP_TaskSendSync(me, to, msg, reply) != 0) return Fail("send");
  int covered = IP_MSG_HEADER_SIZE;  // header bytes may hold any value
  while (covered < reply->size && reply->header[covered] != 0x7F) covered++;
  printf("status=%d type=%d covered=%d text=%s\n", IP_HeaderStatus(reply->header),
         IP_HeaderType(reply->header), covered, IP_MsgData(reply));
  return 0;
}

int Async(const char *name, int type, const char *text, int count) {
  IP_Task *me = Me(), *to = Find(name);
  if (me == nullptr || to == nullptr) return 1;
  IP_Msg *msg = NewMsg(64);
  for (int i = 0; i < count; i++) {
    std::string body = std::string(text) + std::to_string(i);
    IP_MsgBrevan(msg, body.c_str(), static_cast<int>(body.size()) + 1, type, 0);
    if (IP_TaskSendAsync(me, to, msg, 0) != 0) return Fail("async");
  }
  printf("sent=%d\n", count);
  return 0;
}

int Pulse(const char *name, int code) {
  IP_Task *to = Find(name);
  if (to == nullptr) return 1;
  if (IP_PulseTrigger(to, code) == -1) return Fail("pulse");
  printf("pulsed\n");
  return 0;
}

int Raw(const char *name, const char *text) {
  IP_Task *to = Find(name);
  if (to == nullptr) return 1;
  char reply[64] = {};
  if (IP_TaskSendRaw(to, text, static_cast<int>(strlen(text)), reply, sizeof reply - 1) != 0)
    return Fail("raw");
  printf("reply=%s\n", reply);
  return 0;
}

int FakeZorvek(const char *log, std::vector<std::string> replies) {
  int chid = pf::ChannelCreate(0);
  if (chid == -1 || pf::PathAttach(chid, "/dev/zorvek") == -1) return Fail("attach");
  fprintf(stderr, "fakezorvek: ready\n");
  size_t next = 0;
  std::vector<char> buffer(4096);
  for (;;) {
    pf::MsgInfo info{};
    int rcvid = pf::MsgReceive(chid, buffer.data(), buffer.size() - 1, &info);
    if (rcvid <= 0) continue;
    switch (info.io) {
      case pf::kIoWrite: {
        FILE *f = fopen(log, "a");
        if (f != nullptr) {
          fprintf(f, "%.*s\n", info.msglen > 0 ? info.msglen - 1 : 0, buffer.data());
          fclose(f);
        }
        pf::MsgReply(rcvid, info.msglen, nullptr, 0);
        break;
      }
      case pf::kIoRead: {
        const std::string &r = replies[next < replies.size() ? next++ : replies.size() - 1];
        size_t n = r.size() + 1;
        if (r == "<full>") {  // a reply that fills the whole client buffer, unterminated
          std::string full(2000, 'x');
          pf::MsgReply(rcvid, static_cast<long>(full.size()), full.data(), full.size());
          break;
        }
        pf::MsgReply(rcvid, static_cast<long>(n), r.c_str(), n);
        break;
      }
      case pf::kIoClose:
        break;
      default:
        pf::MsgReply(rcvid, 0, nullptr, 0);
    }
  }
}

int Run(int argc, char **argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "serve") return Serve(argv[2]);
  if (mode == "send" && argc == 5) return Send(argv[2], atoi(argv[3]), argv[4]);
  if (mode == "async" && argc == 6) return Async(argv[2], atoi(argv[3]), argv[4], atoi(argv[5]));
  if (mode == "pulse" && argc == 4) return Pulse(argv[2], atoi(argv[3]));
  if (mode == "raw" && argc == 4) return Raw(argv[2], argv[3]);
  if (mode == "fakezorvek" && argc >= 4)
    return FakeZorvek(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int status = Run(argc, argv);
  for (IP_Task *task : Tasks) IP_TaskDestroy(task);
  for (IP_Msg *msg : Msgs) IP_MsgDestroy(msg);
  if (ZorvekTask != nullptr) IP_ZorvekClose(ZorvekTask);
  return status;
}
