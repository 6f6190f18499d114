#pragma once
// Private to the transport: the parser that reads an HTTP/1.1 request off a connection.
// Beast's parser checks the syntax, the framing and the limits; ours keeps what it
// finds, counting the body's memory in the server's budget as the body grows.

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>

#include "http/http.h"
#include "http/memory_budget.h"

namespace http::detail {

// What a request head may hold besides its size in bytes.
struct HeadLimits {
  std::size_t maxFields = 100;  // more are refused as header_limit (431)
  // The connection's buffer that the head is read into; counted with the head.
  const boost::beast::flat_buffer* buffer = nullptr;
};

// Reads a request straight into an http::Request, with no field store of Beast's own in
// between. One per request, on the connection's thread; not thread-safe.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // The body's memory is counted in `share` as it grows, up to `maxBody` bytes; the head's
  // (its fields as stored, and the buffer it was read into) in `head` before it is stored.
  RequestParser(Request& req, BudgetShare& share, std::size_t maxBody, BudgetShare& head,
                HeadLimits limits)
      : req_(req), share_(share), head_(head), limits_(limits), expected_(maxBody) {
    body_limit(maxBody);
  }

  [[nodiscard]] boost::beast::http::verb method() const { return method_; }
  [[nodiscard]] int version() const { return version_; }
  // Whether reading stopped because the server's budget for bodies and heads was spent.
  [[nodiscard]] bool overBudget() const { return overBudget_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // The longest name or value Beast's own field store takes; a longer one is refused.
  static constexpr std::size_t kMaxFieldPart = 65533;

  // basic_parser
  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override { return Append(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return Append(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t Append(string_view part, error_code& ec);
  // Counts `more` bytes of the head; false, with the reading stopped, when the budget
  // cannot take them.
  bool CountHead(std::size_t more, error_code& ec);

  Request& req_;
  BudgetShare& share_;
  BudgetShare& head_;
  const HeadLimits limits_;
  std::size_t headBytes_ = 0;
  std::size_t expected_;  // the announced length, else the limit
  bool overBudget_ = false;
  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  int version_ = 11;
};

}  // namespace http::detail
