// The process channel and the process's connection to it, made on first demand.
#include "ipc/ip_conn.h"

#include "platform/pf_kernel.h"

namespace {

int32_t PulseChid = -1;
int32_t PulseCoid = -1;

}  // namespace

void IP_SetChannelID(int32_t chid) {
  PulseChid = chid;
}
void IP_SetConnectionID(int32_t coid) {
  PulseCoid = coid;
}

int32_t IP_GetChannelID() {
  if (PulseChid == -1) PulseChid = pf::ChannelCreate(0);
  return PulseChid;
}

int32_t IP_GetConnectionID() {
  if (PulseCoid == -1) {
    const int32_t chid = IP_GetChannelID();
    if (chid == -1) return -1;
    PulseCoid = pf::ConnectAttach(0, 0, chid, pf::kSideChannel, 0);
  }
  return PulseCoid;
}

bool IP_IsOwnConnection(int32_t coid) {
  return coid != -1 && coid == PulseCoid;
}
