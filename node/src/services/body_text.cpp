#include "services/body_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace services {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The "charset" parameter of a media type, lower case, without quotes.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    content_type.remove_prefix(at + 1);
    at = content_type.find(';');
    std::string_view param = trim(content_type.substr(0, at));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || base::ascii_lower(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return base::ascii_lower(value);
  }
  return std::nullopt;
}

// Labels that browsers read differently from the charset registry: Latin-1
// and ASCII as windows-1252, plain UTF-16 as little-endian.
std::string_view converter_name(std::string_view label) {
  static constexpr std::array<std::string_view, 17> kWindows1252 = {
      "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
      "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"};
  if (std::find(kWindows1252.begin(), kWindows1252.end(), label) != kWindows1252.end()) return "windows-1252";
  if (label == "utf-16" || label == "utf-16le" || label == "unicode" || label == "ucs-2" || label == "csunicode" ||
      label == "iso-10646-ucs-2" || label == "unicodefeff")
    return "UTF-16LE";
  if (label == "utf-16be" || label == "unicodefffe") return "UTF-16BE";
  return label;
}

// Charsets whose decoding never shrinks the text below half its bytes, so a
// cap on the bytes read bounds the text. Stateful ones (ISO-2022,
// HZ, UTF-7, SCSU, BOCU, EBCDIC with shifts) can turn any number of bytes
// into nothing and are read as UTF-8 instead.
bool decodable(UConverterType type) {
  switch (type) {
    case UCNV_SBCS:
    case UCNV_DBCS:
    case UCNV_MBCS:
    case UCNV_LATIN_1:
    case UCNV_US_ASCII:
    case UCNV_UTF8:
    case UCNV_UTF16_BigEndian:
    case UCNV_UTF16_LittleEndian:
      return true;
    default:
      return false;
  }
}

// Every byte sequence that does not decode becomes one U+FFFD (ICU's own
// substitute is U+001A for some charsets).
void substitute_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                     UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

std::optional<std::string> decode_with(std::string_view name, std::string_view bytes) {
  UErrorCode err = U_ZERO_ERROR;
  const std::string n(name);
  std::unique_ptr<UConverter, void (*)(UConverter*)> cnv(ucnv_open(n.c_str(), &err), ucnv_close);
  if (U_FAILURE(err) || !cnv || !decodable(ucnv_getType(cnv.get()))) return std::nullopt;
  if (ucnv_getType(cnv.get()) == UCNV_UTF8) return base::utf8_lossy(bytes);
  ucnv_setToUCallBack(cnv.get(), substitute_fffd, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), cnv.get(), err);
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return base::utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_with("UTF-16LE", body.substr(2)).value_or("");
  if (body.starts_with("\xFE\xFF")) return decode_with("UTF-16BE", body.substr(2)).value_or("");
  if (content_type) {
    if (auto label = charset_of(*content_type)) {
      if (auto text = decode_with(converter_name(*label), body)) return std::move(*text);
    }
  }
  return base::utf8_lossy(body);
}

std::string status_text(unsigned status) {
  return std::to_string(status) + " " +
         std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}

}  // namespace services
