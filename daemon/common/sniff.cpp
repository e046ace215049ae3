/*
 * Guesses a MIME type from the first bytes of some content. DetectContentType looks for HTML tags
 * and an XML declaration after leading blanks, then for fixed signatures at the very start, then
 * for container formats, and returns at the first match. Content that matches nothing counts as
 * text unless it holds a binary control byte. No state is kept between calls.
 */
#include <algorithm>
#include <cctype>

#include "common/http.h"

namespace velk::http {

namespace {

bool IsWhite(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// An HTML tag signature: the tag (case-insensitive) followed by a blank or ">".
bool HtmlSig(std::string_view data, std::string_view sig) {
  // One byte more than the tag is needed, for the terminator tested at the end; data that stops
  // right after "<B" does not match.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Only the data is folded to upper case, and only where the signature has a letter, so
    // signatures must be written in upper case: a lower-case letter in one could never match.
    if (std::isalpha(static_cast<unsigned char>(sig[i])))
      c = static_cast<unsigned char>(std::toupper(c));
    if (c != static_cast<unsigned char>(sig[i])) return false;
  }
  unsigned char next = static_cast<unsigned char>(data[sig.size()]);
  // The terminator keeps "<B" from matching "<BLOCK>" and "<A" from matching "<ARTICLE>". A tab or
  // line break after the tag does not count.
  return next == ' ' || next == '>';
}

bool Binary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as they occur in
  // text. Bytes from 0x7F up pass too, so UTF-8 is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // substr shortens the count for smaller input, so empty data is fine: it matches no signature
  // and ends as text/plain.
  data = data.substr(0, 512);
  std::string_view trimmed = data;
  while (!trimmed.empty() && IsWhite(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  static constexpr std::string_view htmlTags[] = {"<!DOCTYPE HTML",
                                                  "<HTML",
                                                  "<HEAD",
                                                  "<SCRIPT",
                                                  "<IFRAME",
                                                  "<H1",
                                                  "<DIV",
                                                  "<FONT",
                                                  "<TABLE",
                                                  "<A",
                                                  "<STYLE",
                                                  "<TITLE",
                                                  "<B",
                                                  "<BODY",
                                                  "<BR",
                                                  "<P",
                                                  "<!--"};
  for (auto tag : htmlTags) {
    if (HtmlSig(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Exact {
    std::string_view prefix, type;
  };
  // A string_view made from a plain literal ends at its first zero byte, so signatures starting
  // with one carry an explicit length. "\x00" and "asm" are separate literals because the hex
  // escape would otherwise take the "a" as a further digit.
  static constexpr Exact exact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"OTTO", "font/otf"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"Rar!\x1A\x07", "application/x-rar-compressed"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
      {"OggS\x00", "application/ogg"},
  };
  for (const auto& e : exact) {
    if (data.starts_with(e.prefix)) return std::string(e.type);
  }
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped; 8 + 6 bytes make the
  // minimum of 14.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WAVE") {
    return "audio/wave";
  }
  if (data.size() >= 4 && data.substr(0, 4) == "\x1A\x45\xDF\xA3") return "video/webm";
  if (std::none_of(data.begin(), data.end(),
                   [](char c) { return Binary(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace velk::http
