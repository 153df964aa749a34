/*
 * Roots a request path, cleans it and puts back the trailing slash that cleaning drops.
 */
#include "http/canonical_path.h"

#include "http/clean_path.h"

namespace parley {

std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted = "/";
    rooted += path;
    path = rooted;
  }
  std::string clean = CleanPath(path);
  // The root already ends in its slash.
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace parley
