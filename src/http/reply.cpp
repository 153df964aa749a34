/*
 * Builds JSON bodies from typed members and sends them, or an error text, through a
 * ResponseWriter. Each body is assembled whole before its single write. An error reply passes from
 * writeErrorReply, which wraps the message, to writePlainErrorReply, which settles the header
 * fields before it sends the status and then the body.
 */
#include "http/reply.h"

#include <algorithm>

#include "json/member_text.h"
#include "json/writer.h"

namespace parley {

namespace {

void appendMemberValue(std::string* out, const ReplyMember::Value& value) {
  if (auto* text = std::get_if<std::string_view>(&value)) {
    json::AppendString(out, *text);
  } else if (auto* number = std::get_if<std::int64_t>(&value)) {
    *out += std::to_string(*number);
  } else if (auto* flag = std::get_if<bool>(&value)) {
    *out += *flag ? "true" : "false";
  } else {
    const std::vector<std::string>* list =
        std::get<const std::vector<std::string>*>(value);
    // A null pointer and an empty list give the same output, so a caller may pass either for "no
    // entries".
    if (!list || list->empty()) {
      *out += "null";
      return;
    }
    *out += '[';
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) *out += ',';
      json::AppendString(out, (*list)[i]);
    }
    *out += ']';
  }
}

}  // namespace

std::string JSONReplyBody(std::initializer_list<ReplyMember> members) {
  // Elements of an initializer_list are const and cannot be reordered, so pointers to them are
  // sorted. Members b = 1 and a = true come out as {"a":true,"b":1} and a line feed.
  std::vector<const ReplyMember*> sorted;
  sorted.reserve(members.size());
  for (const ReplyMember& m : members) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(),
            [](const ReplyMember* a, const ReplyMember* b) {
              return a->name < b->name;
            });
  std::string body = "{";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) body += ',';
    json::AppendString(&body, sorted[i]->name);
    body += ':';
    appendMemberValue(&body, sorted[i]->value);
  }
  body += "}\n";
  return body;
}

void writeJSONReply(ResponseWriter& w,
                    std::initializer_list<ReplyMember> members) {
  w.Write(JSONReplyBody(members));
}

void writePlainErrorReply(ResponseWriter& w, int status, std::string_view text) {
  HeaderFields& h = w.Header();
  // A length set earlier for another body would not match this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body += text;
  body += '\n';
  w.Write(body);
}

void writeErrorReply(ResponseWriter& w, int status, std::string_view message) {
  // This form has a space after the colon, unlike the output of JSONReplyBody.
  std::string text = "{\"error\": \"";
  text += message;
  text += "\"}";
  writePlainErrorReply(w, status, text);
}

std::optional<std::string> decodeJSONBody(Request& r, std::string_view member) {
  return json::ReadMemberText(*r.body, member);
}

}  // namespace parley
