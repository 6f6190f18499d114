// pelko-stream-client: frame-stream clients in a process of their own, for the whole-road
// benchmark. It opens N WebSocket clients on one stream path, reads whole messages on one
// thread each, and after a warm-up counts the messages of each client during the
// measurement; on the JSON stream it also notes each message's latency from the frame's
// record time ("timestamp", milliseconds, so the figure carries up to 1 ms of rounding).
// Prints one JSON line at the end. With --save, the first client's last binary message
// (its JPEG, without the 20-byte header) is written to that file, for the bench to encode
// the same picture with libjpeg-turbo.
// Usage: pelko-stream-client --port P [--path /ws/frames/binary] [--clients N]
//                            [--warmup-ms W] [--measure-ms M] [--save FILE]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/http/raw_conn.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string path = "/ws/frames/binary";
  int clients = 1;
  std::chrono::milliseconds warmup{2000};
  std::chrono::milliseconds measure{5000};
  std::string save;
};

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Client {
 public:
  Client(const Options& o, Clock::time_point from, Clock::time_point to, bool keep)
      : json_(!o.path.ends_with("binary")), keep_(keep && !json_), from_(from), to_(to) {
    // The server may print its start line a moment before it accepts.
    for (auto deadline = Clock::now() + 5s;;) {
      conn_ = std::make_unique<http::testing::RawConn>(o.port);
      if (conn_->connected() || Clock::now() > deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    conn_->Send("GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n" +
                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:" + std::to_string(o.port) +
                "\r\n\r\n");
    ok_ = conn_->ReadUntil("\r\n\r\n") && conn_->buffer().starts_with("HTTP/1.1 101");
    conn_->TakeThrough("\r\n\r\n");
  }

  bool ok() const { return ok_; }
  void Run() {
    while (Clock::now() < to_) {
      auto& b = conn_->buffer();
      if (!conn_->ReadAtLeast(2, 200ms)) continue;
      std::size_t header = 2;
      uint64_t len = static_cast<unsigned char>(b[1]) & 0x7F;
      if (len >= 126) {
        const std::size_t extra = len == 126 ? 2 : 8;
        if (!conn_->ReadAtLeast(2 + extra, 1s)) continue;
        len = 0;
        for (std::size_t i = 0; i < extra; ++i)
          len = (len << 8) | static_cast<unsigned char>(b[2 + i]);
        header += extra;
      }
      if (!conn_->ReadAtLeast(header + len, 10s)) continue;
      const auto now = Clock::now();
      const int64_t wall = WallMicros();
      // Only frames count: the server's pings, sent while it holds a frame for a slow
      // reader, are control frames and would inflate the rate.
      const bool data = (static_cast<unsigned char>(b[0]) & 0x08) == 0;
      if (data && now >= from_ && now < to_) {
        ++messages_;
        bytes_ += len;
        if (json_) {
          const std::string_view head(b.data() + header, std::min<uint64_t>(len, 160));
          const auto at = head.find("\"timestamp\":");
          if (at != std::string_view::npos)
            latencies_.push_back(wall - 1000 * std::strtoll(head.data() + at + 12, nullptr, 10));
        }
        if (keep_ && len > 20) last_.assign(b.data() + header + 20, len - 20);
      }
      conn_->Take(header + len);
    }
  }
  uint64_t messages() const { return messages_; }
  uint64_t bytes() const { return bytes_; }
  const std::vector<int64_t>& latencies() const { return latencies_; }
  const std::string& last() const { return last_; }

 private:
  std::unique_ptr<http::testing::RawConn> conn_;
  const bool json_;
  const bool keep_;  // the last JPEG
  std::string last_;
  const Clock::time_point from_, to_;
  bool ok_ = false;
  uint64_t messages_ = 0;
  uint64_t bytes_ = 0;              // of the messages counted
  std::vector<int64_t> latencies_;  // microseconds
};

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") o.port = std::atoi(v.c_str());
    if (a == "--path") o.path = v;
    if (a == "--clients") o.clients = std::atoi(v.c_str());
    if (a == "--warmup-ms") o.warmup = std::chrono::milliseconds(std::atoi(v.c_str()));
    if (a == "--measure-ms") o.measure = std::chrono::milliseconds(std::atoi(v.c_str()));
    if (a == "--save") o.save = v;
  }
  if (o.port <= 0 || o.clients < 1) {
    std::fprintf(stderr, "usage: pelko-stream-client --port P [--clients N] ...\n");
    return 2;
  }
  const auto from = Clock::now() + o.warmup, to = from + o.measure;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < o.clients; ++i) {
    clients.push_back(std::make_unique<Client>(o, from, to, i == 0 && !o.save.empty()));
    if (!clients.back()->ok()) {
      std::fprintf(stderr, "handshake refused\n");
      return 1;
    }
  }
  std::printf("connected\n");
  std::fflush(stdout);
  {
    std::vector<std::jthread> threads;
    for (auto& c : clients) threads.emplace_back([&c] { c->Run(); });
  }
  uint64_t total = 0, fewest = UINT64_MAX, bytes = 0;
  std::vector<int64_t> latencies;
  for (auto& c : clients) {
    total += c->messages();
    bytes += c->bytes();
    fewest = std::min(fewest, c->messages());
    latencies.insert(latencies.end(), c->latencies().begin(), c->latencies().end());
  }
  if (!o.save.empty()) std::ofstream(o.save, std::ios::binary) << clients.front()->last();
  const double seconds = std::chrono::duration<double>(o.measure).count();
  std::printf(
      "{\"clients\":%d,\"messages_per_s\":%.2f,\"fewest_per_s\":%.2f,"
      "\"latency_p50_ms\":%.2f,\"latency_p99_ms\":%.2f,\"bytes_per_message\":%.0f}\n",
      o.clients, static_cast<double>(total) / o.clients / seconds,
      static_cast<double>(fewest) / seconds, Percentile(latencies, 0.5) / 1e3,
      Percentile(latencies, 0.99) / 1e3,
      total ? static_cast<double>(bytes) / static_cast<double>(total) : 0.0);
  return 0;
}
