// The "points" request: the points the historian records, with their metadata and newest
// sample, in pages that fit one reply. Called by the request table of request.cc.
//
//   request  "points FIRST"      FIRST: 0 for the first page, then the NEXT of the last reply
//   reply    (COUNT NEXT (NAME DOMAIN "DESCRIPTION" "UNIT" LOW HIGH GAP T V) ...)
//
// COUNT is the number of recorded points, NEXT where the next page starts (0 after the last
// page). LOW and HIGH (the normal range) and T V (the newest sample) are "-" when unknown;
// numbers are written so that they read back exactly. A point's position stays the same while
// the historian runs (a reload that adds points adds them at the end), so the pages of one
// listing neither repeat nor skip a point.
#pragma once

#include "historian/protocol.h"
#include "historian/request.h"

// `args` is the text after the word. "ERROR" when FIRST is missing or negative.
request_reply points_request(history_set *set, const char *request, const char *args);
