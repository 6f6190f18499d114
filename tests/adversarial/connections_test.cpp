// The real executable's connections under attack: error replies whose drain is fed a byte
// now and then, descriptors run out, bodies and WebSocket messages left unfinished across
// many connections, a small JPEG of enormous size, fields that say two things at once, and
// close frames and fragments that break the WebSocket rules. After each the server still
// serves.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "base/base64.h"
#include "pelko_fixture.h"
#include "unit/http/ws_client.h"

namespace {

using namespace adversarial;
using namespace std::chrono_literals;
using http::testing::RawConn;
using http::testing::WsClient;
using http::testing::WsFrame;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// One masked client frame; `announce` claims a longer payload than the one sent.
std::string ClientFrame(int opcode, std::string_view payload, bool fin = true,
                        std::uint64_t announce = 0) {
  const std::uint64_t length = std::max<std::uint64_t>(announce, payload.size());
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (length < 126) {
    out += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    out += static_cast<char>(0x80 | 126);
    for (int i = 1; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  const char key[4] = {0x5a, 0x13, 0x7e, 0x21};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += payload[i] ^ key[i % 4];
  return out;
}

int CloseCode(const WsFrame& f) {
  if (f.opcode != 8 || f.payload.size() < 2) return -1;
  return (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
}

// The first close frame the server sends, skipping other messages; -1 when none comes.
int NextCloseCode(WsClient& ws, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = ws.Next(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    if (!frame) return -1;
    if (frame->opcode == 8) return CloseCode(*frame);
  }
  return -1;
}

std::string Origin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

pid_t PidOnPort(const Pelko& pelko) {
  // The fixture keeps the process to itself; the port's owner is found through /proc.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find("-port=" + std::to_string(pelko.port) + '\0') != std::string::npos &&
        args.starts_with(PELKO_BINARY))
      return std::stoi(name);
  }
  return -1;
}

// After an error reply the server drains what the client still sends for a moment. Every
// slot's client feeds that drain a byte every 0.1 s from the start: once the drain's short
// deadline has passed, the slots are free again and others are served.
TEST(ConnectionsTest, SlowDrainsAfterErrorRepliesFreeTheirSlots) {
  Pelko pelko;
  constexpr int kSlots = 256;
  std::mutex mu;
  std::vector<std::unique_ptr<RawConn>> drips;
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done) {
      {
        std::lock_guard lock(mu);
        for (auto& c : drips) (void)c->Send("x");
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < kSlots; ++i) {
    auto c = std::make_unique<RawConn>(pelko.port);
    EXPECT_TRUE(c->Send("GET /\x01 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::lock_guard lock(mu);
    drips.push_back(std::move(c));
  }
  std::this_thread::sleep_for(3s);
  const auto status = testsupport::HttpGet(pelko.port, "/api/status").status;
  done = true;
  feeder.join();
  EXPECT_EQ(status, 200);
  for (auto& c : drips) {
    EXPECT_TRUE(c->ReadToEOF(2s));
    EXPECT_THAT(c->buffer(), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  }
}

// With every descriptor taken the server cannot accept; it must wait and go on serving once
// descriptors are free again, however long that takes. The process runs on a clock 100
// times as fast (libfaketime), so that twenty minutes of its time pass in a few seconds.
TEST(ConnectionsTest, RunningOutOfDescriptorsIsWaitedOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's runtime must come first; libfaketime is preloaded first";
#endif
  constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  ASSERT_TRUE(fs::exists(kFakeTime)) << "libfaketime is missing (scripts/deps/adversarial.txt)";
  const int port = testsupport::FreePort();
  const fs::path dir = fs::temp_directory_path() / ("pelko-emfile-" + std::to_string(port));
  fs::create_directories(dir);
  std::ofstream(dir / "vlm-config.json") << R"({"providers":[]})";
  // Its clock runs 100 times as fast.
  auto env = HeadlessEnv(dir);
  env["LD_PRELOAD"] = kFakeTime;
  env["FAKETIME"] = "+0 x100";
  auto p = testsupport::Subprocess::Start(
      {.argv = {"prlimit", "--nofile=96:96", "--", PELKO_BINARY, "-port=" + std::to_string(port),
                "-open-browser=false", "-shm=false", "-fps=1",
                "-vlm-config=" + (dir / "vlm-config.json").string()},
       .env = env,
       .cwd = dir.string()});
  ASSERT_EQ(testsupport::HttpGetOnceUp(port, "/api/status", kWait).status, 200) << p->Stderr();

  // Control connections have no idle timeout: each holds its descriptors until it ends.
  std::vector<std::unique_ptr<WsClient>> holders;
  for (int i = 0; i < 96; ++i) {
    auto ws = std::make_unique<WsClient>(port, "/ws/control", Origin(port));
    if (ws->Handshake() != 101) break;  // accepted no more: out of descriptors
    holders.push_back(std::move(ws));
  }
  ASSERT_LT(holders.size(), 96u);
  const auto open =
      std::distance(fs::directory_iterator("/proc/" + std::to_string(p->Pid()) + "/fd"),
                    fs::directory_iterator());
  ASSERT_GE(open, 90) << "not out of descriptors";
  // Twenty minutes of the server's time.
  std::this_thread::sleep_for(12s);
  holders.clear();
  EXPECT_EQ(testsupport::HttpGetOnceUp(port, "/api/status", kWait).status, 200) << p->Stderr();
  EXPECT_FALSE(p->Wait(0ms)) << p->Stderr();
  p->Signal(SIGINT);
  EXPECT_TRUE(p->Wait(kWait));
  fs::remove_all(dir);
}

// Bodies sent in a burst and then left to trickle, on many connections at once: together
// they may hold only so much, the rest is refused with 503, and a trickle after the burst is
// cut off as if the burst had not come.
TEST(ConnectionsTest, TrickledBodiesAreBoundedAsAWholeAndInTime) {
  Pelko pelko;
  const pid_t pid = PidOnPort(pelko);
  ASSERT_GT(pid, 0);
  const long before = StatusKiB(pid, "VmRSS");
  constexpr std::size_t kBody = 64 << 20, kBurst = 40 << 20;
  const std::string burst(kBurst, 'a');
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 16; ++i) {
    conns.push_back(std::make_unique<RawConn>(pelko.port));
    (void)conns.back()->Send(
        "POST /api/action HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(kBody) + "\r\n\r\n" + burst);
  }
  // Sixteen bursts of 40 MiB were sent; what the server holds of them is bounded (with room
  // for what the allocator keeps of freed memory).
  if (kMemoryMeasurable) {
    EXPECT_LT(StatusKiB(pid, "VmRSS") - before, 480 << 10);
  }
  EXPECT_TRUE(pelko.Serves());
  // Each connection has its 503 or waits for the rest of its body. The rest comes as a
  // trickle: a byte a second on each, far below any rate a body must keep.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 40s) {
    bool open = false;
    for (auto& c : conns) {
      if (c->eof()) continue;
      open |= c->Send("a") && !c->ReadToEOF(100ms);
    }
    if (!open) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  int refused = 0, cut = 0;
  for (auto& c : conns) {
    // A connection that failed a send was closed: what it got before is still there.
    EXPECT_TRUE(c->eof() || c->ReadToEOF(1s));
    if (c->buffer().empty()) {
      ++cut;  // a body that did not keep up ends without a reply
    } else {
      EXPECT_THAT(c->buffer(), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(cut, 0);
  EXPECT_TRUE(pelko.Serves());
}

// A control message announced long and left unfinished must complete in time (else 1008);
// many such messages together may hold only so much, the rest are closed with 1013.
TEST(ConnectionsTest, UnfinishedControlMessagesAreBoundedAsAWholeAndInTime) {
  Pelko pelko;
  // Past half the announced size a message holds room for all of it.
  constexpr std::size_t kAnnounced = (32 << 20) - 1, kSent = (16 << 20) + (64 << 10);
  constexpr int kClients = 12;  // twelve times 32 MiB is well past what all may hold
  const std::string part(kSent, 'a');
  std::vector<std::unique_ptr<WsClient>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<WsClient>(pelko.port, "/ws/control", Origin(pelko.port)));
    ASSERT_EQ(conns.back()->Handshake(), 101);
  }
  // All at once, so that none has timed out before the last has begun.
  std::vector<std::thread> senders;
  for (auto& ws : conns)
    senders.emplace_back([&] { (void)ws->conn().Send(ClientFrame(1, part, true, kAnnounced)); });
  for (auto& t : senders) t.join();
  EXPECT_TRUE(pelko.Serves());
  std::map<int, int> codes;
  const auto until = std::chrono::steady_clock::now() + 40s;
  for (auto& ws : conns) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const int code = NextCloseCode(*ws, std::max(left, std::chrono::milliseconds(1000)));
    // A refused one may be reset while its bytes were still coming, before its frame is read.
    ++codes[code == -1 && ws->conn().eof() ? 1013 : code];
  }
  EXPECT_GT(codes[1013], 0);
  EXPECT_GT(codes[1008], 0);
  EXPECT_EQ(codes[1013] + codes[1008], kClients);
  // Their memory is free again: a whole message of the same size is taken.
  WsClient ws(pelko.port, "/ws/control", Origin(pelko.port));
  ASSERT_EQ(ws.Handshake(), 101);
  ASSERT_TRUE(ws.conn().Send(ClientFrame(1, std::string(kSent, ' ') + "{}")));
  auto answer = ws.Next(kWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->opcode, 1);
}

// A JPEG of a single colour at `width` × `height`, small however large its size, written a
// row at a time so that this test does not hold the picture either.
std::string UniformJPEG(int width, int height) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 50, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width), 90);
  JSAMPROW rows[1] = {row.data()};
  while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, rows, 1);
  jpeg_finish_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

// A picture far larger than any screen, in a file of well under a megabyte, must be refused
// before it is decoded: the server's peak memory shows whether it was decoded.
TEST(ConnectionsTest, AnAnalyzedImageOfHugeSizeIsNotDecoded) {
  auto upstream = Upstream();
  Pelko pelko({Provider("p", "openai", upstream.URL() + "/v1")});
  const pid_t pid = PidOnPort(pelko);
  ASSERT_GT(pid, 0);
  for (const auto& [width, height] : {std::pair{11000, 11000}, std::pair{30000, 4000}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const std::string jpeg = UniformJPEG(width, height);
    ASSERT_LT(jpeg.size(), 4u << 20);
    const std::string b64 = base::Base64Encode(std::string_view(jpeg));
    auto reply = testsupport::HttpRequest(
        "POST", pelko.port, "/api/analyze",
        R"({"images_b64":[")" + b64 + R"("],"timestamps":[0],"query":"what happened?"})", kWait);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The decoded picture alone would take 4 bytes a pixel.
    if (kMemoryMeasurable) {
      EXPECT_LT(StatusKiB(pid, "VmHWM"), int64_t{width} * height * 4 / 1024 / 2);
    }
  }
  EXPECT_TRUE(pelko.Serves());
}

// Two Host or two Origin fields: which one would count depends on who reads them, so the
// request is refused whichever comes first, also for a WebSocket handshake.
TEST(ConnectionsTest, TwoHostOrTwoOriginFieldsAreRefusedWith400) {
  Pelko pelko;
  const std::string self = Origin(pelko.port);
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string head;  // request line and fields, without the blank line
  };
  const Case cases[] = {
      {"GET /api/status HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n"},
      {"GET /api/status HTTP/1.1\r\nHost: evil.example\r\nHost: localhost\r\n"},
      {"GET /api/status HTTP/1.1\r\nHost: localhost\r\nhost: 127.0.0.1\r\n"},
      {"POST /api/action HTTP/1.1\r\nHost: localhost\r\nOrigin: " + self +
       "\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n"},
      {"GET /api/status HTTP/1.1\r\nHost: localhost\r\nOrigin: " + self + "\r\nOrigin: " + self +
       "\r\n"},
      {"GET /ws/control HTTP/1.1\r\nHost: localhost\r\n" + upgrade + "Origin: " + self +
       "\r\nOrigin: http://evil.example\r\n"},
      {"GET /ws/frames HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n" + upgrade +
       "Origin: " + self + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RawConn conn(pelko.port);
    ASSERT_TRUE(conn.Send(c.head + "\r\n" +
                          (c.head.find("Content-Length: 2") != std::string::npos ? "{}" : "")));
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\n"));
    EXPECT_THAT(conn.buffer(), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  }
  EXPECT_TRUE(pelko.Serves());
}

// A close code outside what RFC 6455 lets a peer send fails the connection with 1002; codes
// it allows are answered with themselves.
TEST(ConnectionsTest, CloseCodesOutsideTheAllowedRangesAreAnsweredWith1002) {
  Pelko pelko;
  struct Case {
    int code;  // -1: a one-byte payload
    int answer;
  };
  const Case cases[] = {{0, 1002},     {999, 1002},  {1004, 1002}, {1005, 1002}, {1006, 1002},
                        {1015, 1002},  {1016, 1002}, {2999, 1002}, {5000, 1002}, {6001, 1002},
                        {65535, 1002}, {-1, 1002},   {1000, 1000}, {1001, 1001}, {3000, 3000},
                        {4999, 4999},  {1013, 1013}, {4000, 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    WsClient ws(pelko.port, "/ws/control", Origin(pelko.port));
    ASSERT_EQ(ws.Handshake(), 101);
    std::string payload;
    if (c.code < 0) {
      payload = "\x03";
    } else {
      payload = {static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xFF)};
    }
    ASSERT_TRUE(ws.conn().Send(ClientFrame(8, payload)));
    EXPECT_EQ(NextCloseCode(ws), c.answer);
  }
  EXPECT_TRUE(pelko.Serves());
}

// A text message whose last fragment is empty is still checked as a whole: one that ends
// inside a character is closed with 1007, and the control channel never sees it.
TEST(ConnectionsTest, AnEmptyLastFragmentStillGetsTheUTF8Check) {
  Pelko pelko;
  const std::string cases[] = {"\xCE", "{\"type\":\"\xF0\x9F\x98", "\xE2\x82"};
  for (const std::string& start : cases) {
    WsClient ws(pelko.port, "/ws/control", Origin(pelko.port));
    ASSERT_EQ(ws.Handshake(), 101);
    ASSERT_TRUE(ws.conn().Send(ClientFrame(1, start, false) + ClientFrame(0, "", true)));
    auto frame = ws.Next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8) << frame->payload;
    EXPECT_EQ(CloseCode(*frame), 1007);
  }
  // The same message made whole is taken.
  WsClient ws(pelko.port, "/ws/control", Origin(pelko.port));
  ASSERT_EQ(ws.Handshake(), 101);
  ASSERT_TRUE(ws.conn().Send(ClientFrame(1, "\"\xCE", false) + ClientFrame(0, "\xA9\"", false) +
                             ClientFrame(0, "", true)));
  auto frame = ws.Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 1);
}

}  // namespace
