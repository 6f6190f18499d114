#include "http/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>

namespace http::detail {

namespace bhttp = boost::beast::http;

void RequestParser::on_request_impl(bhttp::verb method, string_view methodText, string_view target,
                                    int version, error_code& ec) {
  method_ = method;
  version_ = version;
  // The whole head is in the buffer by now: it is held until the request is done.
  if (!CountHead(
          (limits_.buffer ? limits_.buffer->capacity() : 0) + methodText.size() + target.size(),
          ec))
    return;
  req_.method.assign(methodText.data(), methodText.size());
  req_.target.assign(target.data(), target.size());
}

namespace {

// What a stored string costs beyond its place in the field: nothing within its inline room.
std::size_t HeapBytes(std::size_t size) { return size < sizeof(std::string) ? 0 : size + 1; }

}  // namespace

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value,
                                  error_code& ec) {
  if (name.size() > kMaxFieldPart || value.size() > kMaxFieldPart ||
      req_.headers.size() >= limits_.maxFields) {
    ec = bhttp::error::header_limit;
    return;
  }
  // Twice the field's place: the field list grows by doubling.
  if (!CountHead(2 * sizeof(Headers::Field) + HeapBytes(name.size()) + HeapBytes(value.size()), ec))
    return;
  req_.headers.Add(std::string_view(name.data(), name.size()),
                   std::string_view(value.data(), value.size()));
}

bool RequestParser::CountHead(std::size_t more, error_code& ec) {
  headBytes_ += more;
  if (head_.HoldAtLeast(headBytes_)) return true;
  overBudget_ = true;
  ec = bhttp::error::buffer_overflow;
  return false;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) expected_ = static_cast<std::size_t>(*length);  // within the body limit
}

// The body grows with what arrived, not with what was announced: a client that
// announces 64 MiB and sends a trickle holds a trickle's memory.
std::size_t RequestParser::Append(string_view part, error_code& ec) {
  std::string& body = req_.body;
  const std::size_t want = body.size() + part.size();
  if (want > body.capacity()) {
    const std::size_t doubled = std::max(2 * body.capacity(), std::size_t{64} << 10);
    const std::size_t grown = std::max(want, std::min(doubled, expected_));
    if (!ReserveCounted(body, grown, share_)) {
      overBudget_ = true;
      ec = bhttp::error::buffer_overflow;
      return 0;
    }
  }
  body.append(part.data(), part.size());
  return part.size();
}

}  // namespace http::detail
