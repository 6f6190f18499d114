#pragma once
// How the frame streams reach their clients.
//
// api::FrameFanout is one thread that hands every frame's shared message to each stream
// client able to take it at once (its socket has room, its peer is reading), so that a
// frame costs one wake-up however many clients watch. A client that cannot take it now goes
// back to its own thread with that frame: it holds the newest frame until the socket has
// drained and the peer has read what came before (a slow viewer skips to the present),
// sends it, and gives the client back to the fan-out once the peer reads promptly again.
// The server owns one fan-out; it stops and joins its thread when it goes. Thread-safe.
//
// api::ServeStream serves one client from its registration with the hub to its end.
//
//   BinaryStreamSender sender(encoder);
//   ServeStream(fanout, hub, capturer, ctx, ws, sender);  // until the client goes

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/frame_encoder.h"
#include "api/hub.h"
#include "base/context.h"
#include "base/error.h"
#include "capture/capturer.h"
#include "http/websocket.h"

namespace api {

// How one kind of stream sends a frame: as its message, made once for every client.
class StreamSender {
 public:
  enum class Outcome {
    kSent,
    kNoRoom,   // not now: the socket has no room for it (nothing was sent)
    kSkipped,  // the frame cannot be encoded: nothing is sent for it
    kFailed,   // the connection broke
  };
  struct Result {
    Outcome outcome = Outcome::kSkipped;
    std::size_t bytes = 0;  // of the message, when sent
  };
  virtual ~StreamSender() = default;
  // The frame's message on `ws`, waiting for room when `wait`, else only when it fits now.
  [[nodiscard]] virtual Result Send(http::WebSocket& ws, const capture::FramePtr& frame,
                                    bool wait) = 0;
};

// "/ws/frames": the JSON text message.
class TextStreamSender final : public StreamSender {
 public:
  explicit TextStreamSender(FrameEncoder& encoder) : encoder_(encoder) {}
  Result Send(http::WebSocket& ws, const capture::FramePtr& frame, bool wait) override;

 private:
  FrameEncoder& encoder_;
};

// "/ws/frames/binary": the header and the JPEG's pieces.
class BinaryStreamSender final : public StreamSender {
 public:
  explicit BinaryStreamSender(FrameEncoder& encoder) : encoder_(encoder) {}
  Result Send(http::WebSocket& ws, const capture::FramePtr& frame, bool wait) override;

 private:
  FrameEncoder& encoder_;
};

// What a stream's peer has taken but not read yet, as far as its advertised receive window
// tells: the window shrinks by what arrives while the peer's application does not read, so
// the largest window seen on the connection less the present one waits in the peer's
// buffer, where the send queue no longer shows it. Nothing where the window is not reported.
class PeerBacklog {
 public:
  std::optional<std::size_t> Unread(http::WebSocket& ws);
  // Takes the present window as the peer's whole one: a peer may shrink its buffer for
  // good (under memory pressure), and would otherwise seem never to read again.
  void Rebase(http::WebSocket& ws);

 private:
  std::size_t maxWindow_ = 0;
};

class FrameFanout {
 public:
  // One stream client, shared by its own thread and the fan-out.
  struct Client {
    Client(http::WebSocket& w, capture::FrameQueue& f, StreamSender& s)
        : ws(w), frames(f), sender(s) {}
    http::WebSocket& ws;
    capture::FrameQueue& frames;  // its subscription
    StreamSender& sender;
    // Used by whoever serves the client at the time, never by both.
    PeerBacklog peer;
    uint64_t sent = 0;          // the number of the last frame sent; 0 before the first
    std::size_t sentBytes = 0;  // the size of that frame's message

    std::mutex mu;                 // held while the fan-out serves it
    std::condition_variable back;  // its own thread waits here while the fan-out has it
    bool withFanout = false;       // under mu
    bool ended = false;            // under mu: a send failed or the subscription ended
    capture::FramePtr next;        // under mu: the frame it came back with
  };

  explicit FrameFanout(std::shared_ptr<capture::Capturer> capturer);
  ~FrameFanout();
  FrameFanout(const FrameFanout&) = delete;
  FrameFanout& operator=(const FrameFanout&) = delete;

  // Gives the client to the fan-out (its thread started on first use); false when the
  // thread cannot run or has stopped, and the client stays with its own thread.
  [[nodiscard]] bool Adopt(const std::shared_ptr<Client>& client);
  // Takes the client back (it may already be back); the fan-out is done with it on return.
  void Release(Client& client);
  // Ends the thread and gives every client back to its own thread. Later Adopts fail.
  void Stop();

 private:
  void run();
  // Hands every client back to its own thread; mu_ is held.
  void giveAllBack();
  // The frame for one client: sent, or the client given back with it.
  void serve(Client& client, const capture::FramePtr& frame);

  const std::shared_ptr<capture::Capturer> capturer_;
  const base::Context ctx_;
  std::mutex mu_;  // guards what follows; taken before a client's mu, never after
  std::vector<std::shared_ptr<Client>> clients_;
  std::shared_ptr<capture::FrameQueue> frames_;  // its own subscription, while running
  std::thread thread_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Client>> round_;  // the thread's copy of clients_ each frame
};

// Serves one stream client on the calling thread (the connection's) until a send fails, the
// client closes or `ctx` ends: registers it with the hub, sends the newest frame at once (on
// a still screen a new viewer would otherwise see nothing until the next change), then every
// later frame through the fan-out, in order, skipping what it could only send late. What the
// client sends is read on a thread of its own, so that a ping is answered with a pong and a
// close frame with a close at once; its messages are dropped unanswered. On the way out it
// unregisters, closes the connection and joins the reader.
void ServeStream(FrameFanout& fanout, Hub& hub, capture::Capturer& capturer,
                 const base::Context& ctx, http::WebSocket& ws, StreamSender& sender);

}  // namespace api
