// What the real transport writes for any reply a handler makes: a status, fields with any
// bytes in their names and values, a body buffered or streamed in parts, to GET or HEAD, on
// HTTP/1.1 (two pipelined requests, so that the first reply's framing must be exact) or
// HTTP/1.0. Beast's strict client parser must read every reply whole, with the status, the
// fields (line breaks and other control bytes made blanks, fields with names that are no
// token left out) and the body the handler gave. The transport owns the framing fields, so
// the handler sets none of them.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "http/headers.h"
#include "loopback.h"

namespace {

namespace bhttp = boost::beast::http;

constexpr int kStatuses[] = {200, 201, 204, 206, 301, 304, 400, 403,
                             404, 405, 413, 431, 500, 503, 299, 599};

// One reply, read off the fuzz input.
struct Reply {
  bool head = false;
  bool http10 = false;
  bool streamed = false;
  int status = 200;
  http::Headers fields;
  std::vector<std::string> parts;  // the body, one Write (and, streamed, one Flush) each
};

bool Framing(std::string_view name) {
  for (std::string_view f :
       {"Content-Length", "Transfer-Encoding", "Connection", "Upgrade", "Trailer", "Keep-Alive"})
    if (base::EqualFold(name, f)) return true;
  return false;
}

// Flags, a status, then fields "name:value" and body parts, each ended by 0xFF.
Reply Read(std::string_view in) {
  Reply r;
  if (in.size() < 2) return r;
  r.head = in[0] & 1;
  r.http10 = in[0] & 2;
  r.streamed = in[0] & 4;
  r.status = kStatuses[static_cast<unsigned char>(in[1]) % std::size(kStatuses)];
  in.remove_prefix(2);
  while (!in.empty()) {
    const auto end = in.find('\xFF');
    std::string_view item = in.substr(0, end);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    const auto colon = item.find(':');
    if (!item.empty() && item[0] == 'B') {
      r.parts.emplace_back(item.substr(1));
    } else if (colon != std::string_view::npos && !Framing(item.substr(0, colon))) {
      r.fields.Set(item.substr(0, colon), item.substr(colon + 1));
    }
  }
  return r;
}

const Reply* current = nullptr;  // the input being served; one Exchange at a time

fuzz::Loopback& Server() {
  static fuzz::Loopback* server =
      new fuzz::Loopback([](const http::Request&, http::ResponseWriter& w) {
        for (const auto& [name, value] : current->fields) w.Header().Set(name, value);
        w.WriteHeader(current->status);
        for (const std::string& part : current->parts) {
          w.Write(part);
          if (current->streamed) w.Flush();
        }
      });
  return *server;
}

bool Token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7F ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
            std::string_view::npos)
      return false;
  return true;
}

// The value as a client reads it: control bytes but tabs made blanks, blanks at the ends cut.
std::string Expected(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = ' ';
  const auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

[[noreturn]] void Fail(const char* what, std::string_view answer) {
  std::fprintf(stderr, "http_reply_fuzz: %s\n--- answer ---\n%.*s\n", what,
               static_cast<int>(std::min<std::size_t>(answer.size(), 4096)), answer.data());
  std::abort();
}

// Reads one reply off the front of `answer` and checks it against `r`.
void Check(const Reply& r, std::string_view& answer, bool last) {
  bhttp::response_parser<bhttp::string_body> p;
  p.eager(true);
  p.header_limit(1 << 24);
  p.body_limit(1 << 26);
  if (r.head) p.skip(true);
  boost::beast::error_code ec;
  while (!p.is_done()) {
    const std::size_t used =
        answer.empty() ? 0 : p.put(boost::asio::buffer(answer.data(), answer.size()), ec);
    answer.remove_prefix(used);
    if (answer.empty() || ec == bhttp::error::need_more) {
      if (p.is_done()) break;
      // Only the last reply may end with the connection (a body read to its end).
      if (!last) Fail("reply cut short", answer);
      ec = {};
      p.put_eof(ec);
      if (ec) Fail(("reply cut short: " + ec.message()).c_str(), answer);
      break;
    }
    if (ec) Fail(("malformed reply: " + ec.message()).c_str(), answer);
  }
  const auto& m = p.get();
  if (m.result_int() != static_cast<unsigned>(r.status)) Fail("wrong status", answer);
  for (const auto& [name, value] : r.fields) {
    if (!Token(name)) continue;
    const auto it = m.find(name);
    if (it == m.end()) Fail("a field is missing", answer);
    if (std::string_view(it->value()) != Expected(value)) Fail("a field's value changed", answer);
  }
  const bool bodyAllowed = !(r.status / 100 == 1 || r.status == 204 || r.status == 304);
  std::string body;
  for (const std::string& part : r.parts) body += part;
  if (!r.head && bodyAllowed && m.body() != body) Fail("wrong body", answer);
  if ((r.head || !bodyAllowed) && !m.body().empty()) Fail("a body where none may be", answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Reply r = Read(std::string_view(reinterpret_cast<const char*>(data), size));
  current = &r;
  const std::string method = r.head ? "HEAD" : "GET";
  const std::string request =
      method + " /x " + (r.http10 ? "HTTP/1.0" : "HTTP/1.1") + "\r\nHost: localhost\r\n\r\n";
  // On HTTP/1.1 the connection stays for a second request, unless the reply ends it.
  const std::string answer = Server().Exchange(r.http10 ? request : request + request);
  std::string_view rest = answer;
  if (rest.empty()) Fail("no reply", rest);
  Check(r, rest, r.http10);
  if (!r.http10 && !rest.empty()) Check(r, rest, true);
  current = nullptr;
  return 0;
}
