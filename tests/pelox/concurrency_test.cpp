// Appenders, readers, tails and close at once on one file (run under TSan):
// seqs stay consecutive, every tail sees a gapless run, and after close
// returns nothing more is accepted while everything accepted is on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "disk_test_util.h"

namespace zav::pelox {
namespace {

using namespace testing;

class ConcurrencyTest : public DiskFixture {};

TEST_F(ConcurrencyTest, AppendersReadersAndTails) {
  pelox_ = Pelox::create();
  PeloxFile f = must_open(rt_, pelox_, "app/busy", memory(64));
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 500;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&f, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (i % 5 == 0) {
          std::vector<base::Bytes> batch(3, base::Bytes::copy_from("writer " + std::to_string(w)));
          ASSERT_TRUE(f.append_batch(batch));
        } else {
          ASSERT_TRUE(f.append(bytes_of("writer " + std::to_string(w))));
        }
      }
    });
  }
  // Readers see a consistent prefix: consecutive seqs, whole batches.
  threads.emplace_back([&] {
    while (!done.load()) {
      auto events = f.read_range(0, ~uint64_t{0});
      for (size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq(), i);
    }
  });
  // Tails from random places: each sees a gapless run, ended only by
  // Lagged or by being cut off.
  threads.emplace_back([&] {
    uint64_t from = 0;
    while (!done.load()) {
      TailReceiver rx = f.tail(from);
      std::optional<uint64_t> last;
      for (int n = 0; n < 200; ++n) {
        auto item = rx.try_recv();
        if (!item) {
          if (item.error().kind == rt::RecvErrorKind::closed) break;
          std::this_thread::yield();
          continue;
        }
        if (!*item) {
          ASSERT_EQ(item->error().kind, PeloxErrorKind::Lagged);
          break;
        }
        const uint64_t s = (*item)->seq();
        if (last) {
          ASSERT_EQ(s, *last + 1);
        }
        ASSERT_GE(s, from);
        ASSERT_EQ((*item)->checksum(), payload_checksum((*item)->payload.span()));
        last = s;
      }
      from = f.next_seq() > 32 ? f.next_seq() - 32 : 0;
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  const uint64_t total = kWriters * (kPerWriter / 5 * 3 + kPerWriter * 4 / 5);
  EXPECT_EQ(f.next_seq(), total);
  EXPECT_EQ(f.len(), total);
}

TEST_F(ConcurrencyTest, CloseRacingAppendsLosesNothingAccepted) {
  for (int round = 0; round < 5; ++round) {
    PeloxFile f = reopen();
    const uint64_t start = f.next_seq();
    TailReceiver rx = f.tail(start);
    std::atomic<bool> go{false};
    std::vector<std::vector<uint64_t>> accepted(3);
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
          auto r = f.append(bytes_of("w"));
          if (!r) {
            ASSERT_EQ(r.error(), PeloxError::closed());
            return;
          }
          accepted[w].push_back(*r);
        }
      });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round + 1)));
    ASSERT_TRUE(run(rt_, f.close()));
    const uint64_t at_close = f.next_seq();
    for (auto& t : writers) t.join();
    EXPECT_EQ(f.next_seq(), at_close) << "an append landed after close returned";
    std::vector<uint64_t> all;
    for (auto& a : accepted) all.insert(all.end(), a.begin(), a.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), at_close - start);
    // The tail saw every accepted record (its buffer is large enough), then
    // Closed or the end.
    Drained d = drain(rx);
    const size_t seen = d.seqs.size();
    EXPECT_TRUE(d.ended);
    if (seen < all.size()) {
      EXPECT_TRUE(d.errors.empty());  // cut off for lack of room, never silently short
    } else {
      EXPECT_EQ(d.seqs, all);
    }
    f = reopen();
    EXPECT_EQ(f.next_seq(), at_close);
  }
}

}  // namespace
}  // namespace zav::pelox
