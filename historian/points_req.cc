// The "points" request.
//
//  1. A page holds whole records only, as many as fit the reply buffer; one record always fits
//     an empty page (names, descriptions and units are bounded by the configuration).
//  2. A page costs the records it holds and the stopped histories it steps over, never a walk
//     of the whole set.
#include "historian/points_req.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/cf_config.h"
#include "historian/hist_points.h"
#include "util/ut_lisp.h"

namespace {

constexpr const char *kUnknown = "-";
// Room for the head "(COUNT NEXT " and the closing parenthesis.
constexpr int32_t kHeadRoom = 32;
constexpr int32_t kRecordRoom = kReplyBufferSize - kHeadRoom;
static_assert(kRecordRoom > 2 * static_cast<int32_t>(cf::kMaxRecordedName + cf::kMaxDomain +
                                                     cf::kMaxDescription + cf::kMaxUnit) +
                                5 * 32,
              "one record of the longest texts, each escaped, fits one page");

char Reply[kReplyBufferSize];

struct Number {
  char text[32];
};

Number Exact(double v) {
  Number n;
  snprintf(n.text, sizeof n.text, "%.17g", v);
  return n;
}

Number Maybe(const std::optional<double> &v) {
  Number n;
  if (v.has_value()) return Exact(*v);
  snprintf(n.text, sizeof n.text, "%s", kUnknown);
  return n;
}

// The domain of a history added without configuration: the part of its name before a colon.
std::string DomainOf(const history *h) {
  if (h->meta != nullptr) return h->meta->domain;
  const char *colon = strchr(h->point_name, ':');
  return colon == nullptr ? cf::kHistorianDomain
                          : std::string(h->point_name, static_cast<size_t>(colon - h->point_name));
}

// One record into out (size bytes). False when it does not fit.
bool Record(const history *h, char *out, int32_t size) {
  static const std::string kEmpty;
  const point_meta *m = h->meta;
  sample newest{};
  const bool has = newest_sample(h, &newest);
  const Number low = Maybe(m != nullptr ? m->low : std::nullopt);
  const Number high = Maybe(m != nullptr ? m->high : std::nullopt);
  const Number gap = Exact(h->gap_threshold);
  const Number t = has ? Exact(newest.t) : Maybe(std::nullopt);
  const Number v = has ? Exact(newest.v) : Maybe(std::nullopt);
  const std::string domain = DomainOf(h);
  return UT_LispString(out, size, " (%a %a %s %s %a %a %a %a %a)", h->point_name, domain.c_str(),
                       (m != nullptr ? m->description : kEmpty).c_str(),
                       (m != nullptr ? m->unit : kEmpty).c_str(), low.text, high.text, gap.text,
                       t.text, v.text) == UT_LISP_OK;
}

request_reply Error(const char *request) {
  printf("%s\n", request);
  snprintf(Reply, sizeof Reply, "ERROR");
  return {Reply, static_cast<int32_t>(strlen(Reply)) + 1, 0, false};
}

}  // namespace

request_reply points_request(history_set *set, const char *request, const char *args) {
  int32_t first = 0;
  if (sscanf(args, "%d", &first) != 1 || first < 0) return Error(request);
  std::string records;
  char one[kRecordRoom];
  int32_t next = first;
  for (; next < set->hist_count; next++) {
    const history *h = &set->hist_list[next];
    if (!h->recording) continue;
    if (!Record(h, one, sizeof one)) {
      if (records.empty()) continue;  // a name too long for any page (never configured)
      break;
    }
    if (records.size() + strlen(one) > static_cast<size_t>(kRecordRoom - 1)) break;
    records += one;
  }
  if (next >= set->hist_count) next = 0;
  const int n =
      snprintf(Reply, sizeof Reply, "(%d %d%s)", recording_count(set), next, records.c_str());
  return {Reply, n + 1, 0, false};
}
