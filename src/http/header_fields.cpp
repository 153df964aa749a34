/*
 * Keeps header lines in one vector in the order they were added and finds them by a linear scan,
 * so lines of one name need not be adjacent.
 */
#include "http/header_fields.h"

#include <algorithm>

#include "util/ascii.h"

namespace parley {

void HeaderFields::Set(std::string_view name, std::string_view value) {
  // The new line goes to the end, not to the old one's place: Set of A on A, B leaves B, A.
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

std::string_view HeaderFields::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFoldAscii(f.first, name)) return f.second;
  }
  // An absent field and an empty value look alike here; Has tells them apart.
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

}  // namespace parley
