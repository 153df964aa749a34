#include "json/member_text.h"

#include <utility>

#include "json/member_name.h"
#include "json/parser.h"

namespace parley::json {

namespace {

// Keeps, of the value read, only the text of the top-level object's member
// named like `key`; fails as soon as the value can no longer yield one.
class MemberFinder {
 public:
  explicit MemberFinder(std::string_view key) : key_(key) {}

  bool Open(Kind kind) {
    if (wanted_ || (depth_ == 0 && kind != Kind::kObject)) return false;
    ++depth_;
    return true;
  }
  TextSink Name() {
    if (depth_ != 1) return TextSink();
    name_.clear();
    // A name that matches has at most three bytes per byte of the key (the
    // Kelvin sign stands for k); one byte more tells that it is longer.
    return TextSink(&name_, 3 * key_.size() + 1);
  }
  bool Named() {
    wanted_ = depth_ == 1 && NameMatches(name_, key_);
    return true;
  }
  bool Scalar(Kind kind, bool, TextSink* text) {
    if (depth_ == 0 || wanted_) {
      if (kind == Kind::kNull) return true;
      if (depth_ == 0 || kind != Kind::kString) return false;
      text_.clear();
      *text = TextSink(&text_);
    }
    return true;
  }
  void Close() { --depth_; }
  void Complete() { wanted_ = false; }

  std::string& text() { return text_; }

 private:
  const std::string_view key_;
  int depth_ = 0;        // open containers
  bool wanted_ = false;  // the value next is that of a matching member
  std::string name_;     // the start of a member name of the top level
  std::string text_;     // the text of the last matching string member
};

}  // namespace

std::optional<std::string> ReadMemberText(ByteSource& in,
                                          std::string_view key) {
  Input input(&in);
  MemberFinder finder(key);
  if (!Reader<MemberFinder>(&input, &finder).Read()) return std::nullopt;
  return std::move(finder.text());
}

}  // namespace parley::json
