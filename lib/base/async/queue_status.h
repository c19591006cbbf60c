// Outcomes of the non-waiting queue calls, shared by the async and the thread queues.
#pragma once

namespace crv::async {

enum class RecvError {
  empty,   // nothing queued yet
  closed,  // nothing queued and nothing will come
};

enum class TrySend {
  sent,
  full,    // the bounded queue holds its capacity; the item was not taken
  closed,  // the receiver is gone; the item was not taken
};

}  // namespace crv::async
