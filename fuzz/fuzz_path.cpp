// Fuzzes the path functions of the route table: CleanPath, CanonicalPath,
// PercentDecode, EscapePath and SplitTarget, with the invariants they
// promise. A redirect to a canonical path must never redirect again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/request_target.h"
#include "http/response_writer.h"
#include "util/clean_path.h"

namespace {

// True when some segment of the slash-separated `path` (past its first
// byte when `rooted`) equals `seg`.
bool HasSegment(std::string_view path, std::string_view seg) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(i, end - i) == seg) return true;
    i = end + 1;
  }
  return false;
}

void CheckCleanPath(std::string_view in) {
  const std::string clean = parley::CleanPath(in);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(parley::CleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean == "/" || clean.back() != '/');
  const bool rooted = !in.empty() && in.front() == '/';
  FUZZ_CHECK(rooted == (clean.front() == '/'));
  if (clean != ".") FUZZ_CHECK(!HasSegment(clean, "."));
  if (rooted) {
    FUZZ_CHECK(!HasSegment(std::string_view(clean).substr(1), ".."));
  } else {
    // ".." stays only as a run of leading segments.
    std::string_view rest = clean;
    while (rest == ".." || rest.starts_with("../")) {
      rest.remove_prefix(rest.size() == 2 ? 2 : 3);
    }
    if (!rest.empty()) FUZZ_CHECK(!HasSegment(rest, ".."));
  }
}

void CheckCanonicalPath(std::string_view in) {
  const std::string canonical = parley::CanonicalPath(in);
  FUZZ_CHECK(!canonical.empty() && canonical.front() == '/');
  FUZZ_CHECK(canonical.find("//") == std::string::npos);
  FUZZ_CHECK(canonical.find("/./") == std::string::npos);
  FUZZ_CHECK(canonical.find("/../") == std::string::npos);
  FUZZ_CHECK(!canonical.ends_with("/.") && !canonical.ends_with("/.."));
  FUZZ_CHECK(parley::CanonicalPath(canonical) == canonical);
  const bool trailing = !in.empty() && in.back() == '/';
  FUZZ_CHECK(trailing == (canonical.back() == '/') || canonical == "/");

  // The router sends a non-canonical path to EscapePath(canonical); that
  // target must reach the same canonical path and not be redirected again.
  parley::Request r;
  r.target = parley::EscapePath(canonical);
  FUZZ_CHECK(parley::SplitTarget(&r));
  FUZZ_CHECK(r.path == canonical);
  FUZZ_CHECK(!r.has_query);
}

void CheckPercent(std::string_view in) {
  const std::string escaped = parley::EscapePath(in);
  const std::optional<std::string> back = parley::PercentDecode(escaped);
  FUZZ_CHECK(back && *back == in);
  for (char c : escaped) {
    FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '?' && c != '#');
  }
  const std::optional<std::string> decoded = parley::PercentDecode(in);
  if (decoded) {
    FUZZ_CHECK(decoded->size() <= in.size());
    if (in.find('%') == std::string_view::npos) FUZZ_CHECK(*decoded == in);
  }
}

void CheckSplitTarget(std::string_view in) {
  parley::Request r;
  r.target = std::string(in);
  if (!parley::SplitTarget(&r)) return;
  FUZZ_CHECK(!r.raw_path.empty() && r.raw_path.front() == '/');
  const std::optional<std::string> decoded = parley::PercentDecode(r.raw_path);
  FUZZ_CHECK(decoded && *decoded == r.path);
  FUZZ_CHECK(r.raw_path.find('?') == std::string::npos);
  FUZZ_CHECK(r.has_query || r.query.empty());
  if (in.front() == '/') {
    std::string rebuilt = r.raw_path;
    if (r.has_query) rebuilt += "?" + r.query;
    FUZZ_CHECK(rebuilt == in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckCleanPath(input);
  CheckCanonicalPath(input);
  CheckPercent(input);
  CheckSplitTarget(input);
  return 0;
}
