/*
 * Records a reply in memory: WriteHeader takes effect once, fixing the status and a copy of the
 * pending headers, and Write and Flush first start a 200 reply if none has begun.
 */
#include "http/response_recorder.h"

namespace http {

void ResponseRecorder::WriteHeader(int code) {
  if (wroteHeader) return;
  wroteHeader = true;
  status = code;
  sent_ = pending_;
}

bool ResponseRecorder::Write(std::string_view data) {
  WriteHeader(200);
  body.append(data);
  return true;
}

bool ResponseRecorder::Flush() {
  WriteHeader(200);
  ++flushes;
  return true;
}

std::unique_ptr<WebSocket> ResponseRecorder::AcceptWebSocket(const Request&, std::string_view) {
  if (wroteHeader || !offered_) return nullptr;
  upgraded = true;
  WriteHeader(101);
  return std::move(offered_);
}

}  // namespace http
