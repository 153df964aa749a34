#include "http/reply.h"

#include <algorithm>

#include "http/json.h"

namespace parley {

namespace {

// For each byte, how many bytes its entity adds (0 for a byte copied as it
// stands), and the entity.
struct EntityTable {
  unsigned char extra[256] = {};
  const char* text[256] = {};
  constexpr EntityTable() {
    const struct {
      unsigned char c;
      const char* entity;
      unsigned char n;
    } kList[] = {{'&', "&amp;", 5},
                 {'<', "&lt;", 4},
                 {'>', "&gt;", 4},
                 {'"', "&#34;", 5},
                 {'\'', "&#39;", 5}};
    for (const auto& e : kList) {
      extra[e.c] = e.n - 1;
      text[e.c] = e.entity;
    }
  }
};
constexpr EntityTable kEntities;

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
  std::string text = "{\"error\": \"";
  text += message;
  text += "\"}";
  writePlainErrorReply(w, status, text);
}

std::optional<std::string> decodeJSONBody(Request& r, std::string_view member) {
  return json::ReadMemberText(*r.body, member);
}

std::size_t HtmlEscapedSize(std::string_view s) {
  std::size_t size = s.size();
  for (unsigned char c : s) size += kEntities.extra[c];
  return size;
}

void AppendHtmlEscaped(std::string* out, std::string_view s) {
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out->reserve(out->size() + n);
  std::size_t run = 0;  // start of the pending run of unescaped bytes
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char extra = kEntities.extra[data[i]];
    if (extra == 0) continue;
    out->append(s.data() + run, i - run);
    out->append(kEntities.text[data[i]], extra + 1);
    run = i + 1;
  }
  out->append(s.data() + run, n - run);
}

}  // namespace parley
