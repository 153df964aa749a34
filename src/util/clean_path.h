// CleanPath: purely lexical cleaning of slash-separated paths.
#ifndef PARLEY_UTIL_CLEAN_PATH_H_
#define PARLEY_UTIL_CLEAN_PATH_H_

#include <string>
#include <string_view>

namespace parley {

// The shortest path naming the same place by lexical rules alone: runs of
// slashes become one, "." segments go, ".." removes the segment before it
// (and is dropped at the root; kept at the start of a relative path), and
// no trailing slash remains but on "/". An empty path cleans to ".".
// Symbolic links are not resolved.
std::string CleanPath(std::string_view path);

}  // namespace parley

#endif  // PARLEY_UTIL_CLEAN_PATH_H_
