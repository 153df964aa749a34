// HTML escaping of the texts the replies put into markup: the message
// fragments and the redirect body.
#ifndef PARLEY_HTTP_HTML_ESCAPE_H_
#define PARLEY_HTTP_HTML_ESCAPE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace parley {

// Appends `s` with & < > " ' written as &amp; &lt; &gt; &#34; &#39;.
void AppendHtmlEscaped(std::string* out, std::string_view s);

// The number of bytes AppendHtmlEscaped appends for `s`.
std::size_t HtmlEscapedSize(std::string_view s);

}  // namespace parley

#endif  // PARLEY_HTTP_HTML_ESCAPE_H_
