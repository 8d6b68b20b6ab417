// The name server client's reading of a lookup reply: any bytes the control file may return.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The client reads at most 1023 bytes and terminates them.
  char reply[IP_ZORVEK_BUFFER_SIZE];
  const size_t n = size < sizeof reply - 1 ? size : sizeof reply - 1;
  memcpy(reply, data, n);
  reply[n] = '\0';
  IP_Task task;
  IP_TaskZero(&task);
  IP_ZorvekTaskFromReply(reply, &task);
  IP_TaskFreeTexts(&task);
  return 0;
}
