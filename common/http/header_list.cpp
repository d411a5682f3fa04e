/*
 * Checks a request's method and headers and turns them into the curl_slist libcurl sends, adding
 * or dropping lines where libcurl's own handling of a body would interfere.
 */
#include "common/http/header_list.h"

#include "common/http/curl_library.h"

namespace tolvo::common::http {
namespace {

[[nodiscard]] Status append(SlistPtr& list, const std::string& line) {
  curl_slist* grown = libcurl().slist_append(list.get(), line.c_str());
  if (grown == nullptr) return fail(Code::kInternal, "out of memory building headers");
  (void)list.release();
  // slist_append returns the head of the same list, so ownership is released first; a plain reset
  // would free the nodes still in use.
  list.reset(grown);
  return {};
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<SlistPtr> build_header_list(const HttpRequest& request) {
  if (auto st = check_header(request.method, ""); !st) {
    return fail(Code::kInvalidArgument, "invalid request method");
  }
  const bool has_body = request.body_length.has_value();
  bool caller_expect = false;
  SlistPtr list;
  for (const auto& [name, value] : request.headers) {
    if (auto st = check_header(name, value); !st) return std::unexpected(st.error());
    // The length goes out from body_length instead, so the two cannot disagree.
    if (has_body && iequals(name, "content-length")) continue;
    if (iequals(name, "expect")) caller_expect = true;
    // libcurl sends "Name;" as a header with an empty value, while "Name:" would remove it.
    if (auto st = append(list, value.empty() ? name + ";" : name + ": " + value); !st) {
      return std::unexpected(st.error());
    }
  }
  // An empty "Expect:" stops libcurl from adding its own 100-continue wait.
  if (has_body && !caller_expect) {
    if (auto st = append(list, "Expect:"); !st) return std::unexpected(st.error());
  }
  return list;
}

}  // namespace tolvo::common::http
