// The parameters of a request: pairs split at their first "=", decoded as the library decodes,
// repeated keys in order, and a form body after the query string.
#include "qlweb/wb_request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs InOrder(const httplib::Params &params) {
  return Pairs(params.begin(), params.end());
}

TEST(RequestParams, PairsSplitAtTheirFirstEquals) {
  const struct {
    const char *text;
    Pairs want;
  } kCases[] = {
      {"match[]={domain=\"default\"}", {{"match[]", "{domain=\"default\"}"}}},
      {"query=count_over_time(x[1m])==1", {{"query", "count_over_time(x[1m])==1"}}},
      {"a==", {{"a", "="}}},
      {"match[]=b&x=1&match[]=a&match[]=b",
       {{"match[]", "b"}, {"match[]", "a"}, {"match[]", "b"}, {"x", "1"}}},
      {"q=%3D+x%2B&k%5B%5D=v", {{"k[]", "v"}, {"q", "= x+"}}},
      {"flag&&v=", {{"flag", ""}, {"v", ""}}},
      {"=orphan&", {}},
      {"", {}},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(InOrder(ParseQueryText(c.text)), c.want) << c.text;
  }
}

TEST(RequestParams, AFormBodyFollowsTheQueryString) {
  httplib::Request req;
  req.target = "/api/v1/series?match[]={a=\"1\"}";
  req.set_header("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(InOrder(RequestParams(req, "match[]={b=\"2\"}&start=1")),
            (Pairs{{"match[]", "{a=\"1\"}"}, {"match[]", "{b=\"2\"}"}, {"start", "1"}}));
  // A body of another type is no form.
  req.headers.clear();
  req.set_header("Content-Type", "application/x-protobuf");
  EXPECT_EQ(InOrder(RequestParams(req, "match[]=x")), (Pairs{{"match[]", "{a=\"1\"}"}}));
  req.target = "/api/v1/flush";
  EXPECT_TRUE(RequestParams(req, "").empty());
}

}  // namespace
