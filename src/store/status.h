// Status: the outcome of a store statement: ok, or SQLite's failure text.
#ifndef PARLEY_STORE_STATUS_H_
#define PARLEY_STORE_STATUS_H_

#include <string>
#include <utility>

namespace parley {

// A plain value.
class Status {
 public:
  // Ok.
  Status() = default;
  static Status Failure(std::string text) { return Status(std::move(text)); }

  bool ok() const { return !failed_; }
  // SQLite's text of the failure; "" when ok.
  const std::string& text() const { return text_; }

 private:
  explicit Status(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

}  // namespace parley

#endif  // PARLEY_STORE_STATUS_H_
