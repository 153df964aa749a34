// Fuzzes the decoding of the configuration file: any bytes decode without
// fault, and a syntax error reports the reader's error and leaves every
// field at its default.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"
#include "fuzz_check.h"
#include "json/value.h"

namespace {

bool IsDefault(const parley::Config& c) {
  return c.Server.IpAddress.empty() && c.Server.Port == 0 &&
         c.Server.TrustedProxies.empty() && c.Paths.DatabasePath.empty() &&
         c.Paths.IndexJsPath.empty() && c.Paths.IndexCssPath.empty() &&
         c.Paths.IndexHtmlPath.empty() && c.Paths.MessagesHtmlPath.empty() &&
         c.Options.MessageMaxAge == 0 && c.Options.NameMaxLength == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  parley::ConfigDecodeResult decoded = parley::DecodeConfig(input);
  parley::json::ParseResult parsed = parley::json::ParseWhole(input);
  if (!parsed.value) {
    FUZZ_CHECK(decoded.error);
    FUZZ_CHECK(*decoded.error == parsed.error);
    FUZZ_CHECK(IsDefault(decoded.config));
  } else if (parsed.value->kind != parley::json::Kind::kNull &&
             parsed.value->kind != parley::json::Kind::kObject) {
    FUZZ_CHECK(decoded.error);
  }
  if (decoded.error) FUZZ_CHECK(!decoded.error->empty());
  return 0;
}
