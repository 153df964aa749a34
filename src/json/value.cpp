#include "json/value.h"

#include <utility>
#include <vector>

#include "json/parser.h"

namespace parley::json {

namespace {

// Builds the tree of the value read.
class TreeBuilder {
 public:
  bool Open(Kind kind) {
    stack_.emplace_back();
    stack_.back().container.kind = kind;
    return true;
  }
  TextSink Name() {
    std::string& key = stack_.back().key;
    key.clear();
    return TextSink(&key);
  }
  bool Named() { return true; }
  bool Scalar(Kind kind, bool boolean, TextSink* text) {
    value_ = Value();
    value_.kind = kind;
    value_.boolean = boolean;
    *text = TextSink(&value_.text);
    return true;
  }
  void Close() {
    value_ = std::move(stack_.back().container);
    stack_.pop_back();
  }
  void Complete() {
    if (stack_.empty()) return;  // value_ is the whole value
    Frame& f = stack_.back();
    if (f.container.kind == Kind::kObject) {
      f.container.members.emplace_back(std::move(f.key), std::move(value_));
    } else {
      f.container.items.push_back(std::move(value_));
    }
  }

  Value& value() { return value_; }

 private:
  struct Frame {
    Value container;
    std::string key;  // the pending member name of an object
  };
  std::vector<Frame> stack_;  // the open containers, innermost last
  Value value_;               // the value last completed
};

ParseResult parseTree(Input* in) {
  TreeBuilder tree;
  Reader<TreeBuilder> reader(in, &tree);
  ParseResult result;
  if (reader.Read()) {
    result.value = std::move(tree.value());
  } else {
    result.error = std::move(reader.error());
  }
  return result;
}

}  // namespace

Value::Value(const Value& other) {
  std::vector<std::pair<Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    to->kind = from->kind;
    to->boolean = from->boolean;
    to->text = from->text;
    // Children are made empty first and filled in later from the work list;
    // neither vector grows again, so the pointers stay valid.
    to->items.resize(from->items.size());
    for (std::size_t i = 0; i < from->items.size(); ++i) {
      work.emplace_back(&to->items[i], &from->items[i]);
    }
    to->members.reserve(from->members.size());
    for (const auto& [key, value] : from->members) {
      to->members.emplace_back(key, Value());
      work.emplace_back(&to->members.back().second, &value);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {
  // Children with children of their own are moved to a flat list and taken
  // apart there, so that no destructor below this one recurses.
  std::vector<Value> pending;
  auto take_children = [&pending](Value& v) {
    for (Value& item : v.items) {
      if (!item.items.empty() || !item.members.empty()) {
        pending.push_back(std::move(item));
      }
    }
    for (auto& member : v.members) {
      Value& item = member.second;
      if (!item.items.empty() || !item.members.empty()) {
        pending.push_back(std::move(item));
      }
    }
  };
  take_children(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
}

ParseResult ParseWhole(std::string_view text) {
  Input in(text);
  ParseResult result = parseTree(&in);
  if (!result.value) return result;
  while (in.pos() != in.end()) {
    unsigned char c = static_cast<unsigned char>(*in.pos());
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      result.value.reset();
      result.error = "invalid character " + Quoted(c) + " after top-level value";
      return result;
    }
    in.Advance();
  }
  return result;
}

ParseResult ParseFirst(ByteSource& in) {
  Input input(&in);
  return parseTree(&input);
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "null";
}

}  // namespace parley::json
