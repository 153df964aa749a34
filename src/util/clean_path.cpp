#include "util/clean_path.h"

namespace parley {

namespace {

void dropLastSegment(std::string* out, std::size_t floor) {
  while (out->size() > floor && out->back() != '/') out->pop_back();
  if (out->size() > floor) out->pop_back();  // the slash before it
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  if (rooted) out = "/";
  // Length of the part of `out` that ".." may not remove: the root, or a
  // run of leading ".." segments of a relative path.
  std::size_t floor = out.size();
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      if (out.size() > floor) {
        dropLastSegment(&out, floor);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += seg;
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace parley
