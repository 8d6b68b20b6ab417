// Reads point records from arbitrary bytes, as a report would hold them: one after another,
// bounded by the received length, and again as a terminated text. Every record read is
// written back in each form and must read back equal; a binary record's name found in place is
// the one its decode copied out.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "points/pt_parse.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool SameValue(const PT_Point &a, const PT_Point &b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case PT_STRING:
      return a.value.str != nullptr && b.value.str != nullptr &&
             strcmp(a.value.str, b.value.str) == 0;
    case PT_REAL:
      return a.value.real == b.value.real || (std::isnan(a.value.real) && std::isnan(b.value.real));
    default:
      return a.value.integer == b.value.integer;
  }
}

void RoundTrip(PT_Point *p, char *name) {
  p->name = name;
  const size_t need =
      2 * (strlen(name) + (p->value.str && p->type == PT_STRING ? strlen(p->value.str) : 0)) + 256;
  std::vector<char> out(need + 1);
  for (int32_t selector : {PT_FORMAT_TEXT, PT_FORMAT_RAW, PT_FORMAT_HEX}) {
    const int32_t n = PT_FormatPoint("write", 0, p, out.data(), static_cast<int32_t>(need),
                                     selector | PT_FORMAT_OWN_SECURITY);
    if (n < 0) {
      Check(selector == PT_FORMAT_TEXT);  // only a name that would split is refused
      continue;
    }
    std::vector<char> bytes(out.data(), out.data() + n + 1);
    PT_Point back{};
    char back_name[PT_NAME_AREA_SIZE];
    char *rest = nullptr;
    Check(PT_ParsePointData(&back, back_name, sizeof back_name, bytes.data(),
                            static_cast<int32_t>(bytes.size()), &rest) == 0);
    Check(rest == bytes.data() + n);
    Check(strcmp(back_name, name) == 0);
    Check(SameValue(*p, back));
    Check(back.conf == p->conf && back.security == p->security && back.locked == p->locked &&
          back.seconds == p->seconds && back.nanoseconds == p->nanoseconds);
    PT_ClearPoint(&back);
  }
  p->name = nullptr;
}

// Reads records from [pos, end) the way a report is read.
void ReadAll(char *pos, char *end, bool terminated) {
  PT_Point p{};
  char name[PT_NAME_AREA_SIZE];
  while (pos != nullptr && pos < end && *pos != '\0') {
    // A binary record read from its bytes has its name where it lies, as the decode copies it.
    // Asked before the decode: a text record's parse rewrites its bytes in place (an escape
    // taken out can leave "hp" in front), and nothing asks for a name in place after that.
    const char *in_place = nullptr;
    int32_t in_place_length = 0;
    int32_t record = 0;
    const bool found =
        PT_BinaryName(pos, static_cast<int32_t>(end - pos), &in_place, &in_place_length, &record);
    std::string in_place_name;
    if (found) {
      Check(in_place > pos && in_place + in_place_length <= end);
      Check(record == -1 || (record > 0 && record <= end - pos));
      in_place_name.assign(in_place, static_cast<size_t>(in_place_length));
    }
    char *next = nullptr;
    const int32_t r = terminated ? PT_ParsePointString(&p, name, sizeof name, pos, &next)
                                 : PT_ParsePointData(&p, name, sizeof name, pos,
                                                     static_cast<int32_t>(end - pos), &next);
    Check(next == nullptr || (next > pos && next <= end));
    if (found && r == 0 && !terminated) {
      // A whole record the decode takes ends where the decode says, under the same name.
      Check(record == next - pos);
      Check(in_place_name == name);
    }
    if (r == 0) RoundTrip(&p, name);
    pos = next;
  }
  PT_ClearPoint(&p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly the received bytes, so that a read past them is caught.
  std::vector<char> received(data, data + size);
  ReadAll(received.data(), received.data() + size, false);
  std::string text(reinterpret_cast<const char *>(data), size);
  ReadAll(text.data(), text.data() + text.size(), true);
  return 0;
}
