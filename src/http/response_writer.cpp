/*
 * Keeps header fields as a list in the order they were added and searches it from the front on
 * each lookup. Names are stored as given but compared through EqualFoldAscii, so their letter case
 * does not matter. A body reader over a string and a trimmer of blanks stand beside it.
 */
#include "http/response_writer.h"

#include <algorithm>
#include <cstring>

namespace parley {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

}  // namespace

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Drops every line of the name first, so the new one stands alone, at the end of the list and not
// in the old place.
void HeaderFields::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderFields::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderFields::Del(std::string_view name) {
  std::erase_if(fields_,
                [&](const Field& f) { return EqualFoldAscii(f.first, name); });
}

// An absent name and an empty value look alike here; Has tells them apart. The view points into
// the list, so use it before the list changes.
std::string_view HeaderFields::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFoldAscii(f.first, name)) return f.second;
  }
  return {};
}

bool HeaderFields::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) {
    return EqualFoldAscii(f.first, name);
  });
}

std::vector<std::string_view> HeaderFields::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& f : fields_) {
    if (EqualFoldAscii(f.first, name)) values.push_back(f.second);
  }
  return values;
}

// Ten bytes read four at a time give 4, 4, 2 and then 0.
std::size_t StringBodyReader::Read(char* buf, std::size_t n) {
  std::size_t count = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

}  // namespace parley
