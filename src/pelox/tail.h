// The item type and receiving end of a tail: each item is a record or the
// error that ends the stream ("file closed", "tail subscriber lagged; stream
// disconnected").
#pragma once

#include "base/error.h"
#include "pelox/error.h"
#include "pelox/event.h"
#include "rt/mpsc.h"

namespace zav::pelox {

using TailItem = base::Result<PeloxEvent, PeloxError>;
// `co_await rx.recv()` (or `try_recv`) yields items until the stream ends.
using TailReceiver = rt::mpsc::Receiver<TailItem>;

}  // namespace zav::pelox
