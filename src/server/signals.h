#pragma once
// SIGINT and SIGTERM as bytes on a pipe, taken by an ordinary thread in the order they
// came, so a second signal arriving while the first is handled is not lost.

#include <optional>

namespace server {

// Installs the handlers and holds the signals back in the calling thread (and the threads
// it starts) outside nextSignal; threads started before take them at once. False when no
// pipe could be made: the signals then keep their default effect.
[[nodiscard]] bool routeSignals();

// Waits for the next signal, or for wakeSignalReader: the signal's number, or the wake's
// `why`; nothing when the pipe fails.
[[nodiscard]] std::optional<int> nextSignal();

// Lets a thread blocked in nextSignal return as if a signal had come; `why` (above any
// signal number) tells it apart. Does nothing before routeSignals.
void wakeSignalReader(unsigned char why = 0);

}  // namespace server
