// HeaderFields: the header fields of a request or a reply, in order.
#ifndef PARLEY_HTTP_HEADER_FIELDS_H_
#define PARLEY_HTTP_HEADER_FIELDS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parley {

// An ordered list of header fields. Names compare without regard to ASCII
// letter case; a name may occur on several lines.
class HeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every line of that name by one line.
  void Set(std::string_view name, std::string_view value);
  // Appends a line, keeping earlier lines of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every line of that name.
  void Del(std::string_view name);
  // The value of the first line of that name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The values of every line of that name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace parley

#endif  // PARLEY_HTTP_HEADER_FIELDS_H_
