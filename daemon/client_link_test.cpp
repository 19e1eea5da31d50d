/*
 * Tests ClientLink over a socket pair: the daemon end goes to ClientLink::make, and the client end
 * is read back line by line with LineReader. Lines queued with queue_line are expected in queue
 * order. finish_connection waits for the queued lines up to a deadline, close_connection shuts the
 * socket down, and a full queue or a failed write closes the link. Two tests shrink the client's
 * receive buffer to 4096 bytes so that the writer blocks early.
 */
#include "daemon/client_link.h"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/socket_pair_test_util.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::LineReader;
using testing::socket_pair;

// Once finish_connection has returned, all 100 lines must already be readable in order, and the
// link must still report open: finishing flushes, it does not close.
TEST(ClientLink, WritesQueuedLinesInOrderAndFinishWaitsForThem) {
  auto [daemon_end, client_end] = socket_pair();
  auto link = ClientLink::make(std::move(daemon_end), 7);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ((*link)->id(), 7u);
  for (int i = 0; i < 100; ++i) queue_line(**link, "{\"n\":" + std::to_string(i) + "}");
  finish_connection(**link);
  LineReader reader(client_end.get());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(reader.next(), "{\"n\":" + std::to_string(i) + "}");
  EXPECT_TRUE((*link)->open());
}

TEST(ClientLink, AFullQueueClosesTheConnectionWithoutWaiting) {
  auto [daemon_end, client_end] = socket_pair();
  // A small socket buffer so the writer blocks early and the queue fills.
  int small = 4096;
  ::setsockopt(client_end.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto link = *ClientLink::make(std::move(daemon_end), 1);
  std::string big(1000, 'x');
  int queued = 0;
  // The loop ends when the link closes itself; the 100000 cap only keeps a broken link from
  // looping forever.
  while (link->open() && queued < 100000) {
    queue_line(*link, "\"" + big + "\"");
    ++queued;
  }
  EXPECT_FALSE(link->open());
  // Closing is expected only once at least kOutboundQueueLimit lines have been queued.
  EXPECT_GE(queued, static_cast<int>(kOutboundQueueLimit));
  // Lines after the close are dropped, and the client sees the end of the stream.
  queue_line(*link, "\"late\"");
  LineReader reader(client_end.get());
  EXPECT_TRUE(reader.closed_within(10s));
}

TEST(ClientLink, FinishGivesUpAfterTwoSecondsWhenTheClientDoesNotRead) {
  auto [daemon_end, client_end] = socket_pair();
  int small = 4096;
  ::setsockopt(client_end.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto link = *ClientLink::make(std::move(daemon_end), 1);
  // About 2 MB of lines cannot fit in the 4096-byte receive buffer the client never reads, so the
  // queue cannot drain.
  for (int i = 0; i < 200; ++i) queue_line(*link, std::string(10000, 'y'));
  auto start = std::chrono::steady_clock::now();
  finish_connection(*link);
  auto waited = std::chrono::steady_clock::now() - start;
  // A 100 ms margin below the two-second wait allows for clock granularity.
  EXPECT_GE(waited, 1900ms);
  close_connection(*link);
  close_connection(*link);  // a second close only clears the flag again
  EXPECT_FALSE(link->open());
  auto start2 = std::chrono::steady_clock::now();
  finish_connection(*link);                                      // closed: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 1900ms);  // no wait for a writer
}

TEST(ClientLink, ALargeLineIsWrittenWholeAndTheLastHolderFlushesThenCloses) {
  auto [daemon_end, client_end] = socket_pair();
  std::string big(5 * 1024 * 1024, 'z');
  {
    auto link = *ClientLink::make(std::move(daemon_end), 1);
    queue_line(*link, "\"" + big + "\"");
    queue_line(*link, "2");
  }  // the link is let go with lines still queued
  // The release is expected to flush both queued lines and then close the stream.
  LineReader reader(client_end.get());
  auto first = reader.next(20s);
  ASSERT_TRUE(first.has_value());
  // The two extra bytes are the quote characters wrapped around the large line.
  EXPECT_EQ(first->size(), big.size() + 2);
  EXPECT_EQ(reader.next(), "2");
  EXPECT_TRUE(reader.closed_within(10s));
}

TEST(ClientLink, CloseShutsTheConnectionDownForBothSides) {
  auto [daemon_end, client_end] = socket_pair();
  int reader_fd = ::dup(daemon_end.get());
  auto link = *ClientLink::make(std::move(daemon_end), 1);
  close_connection(*link);
  EXPECT_FALSE(link->open());
  char byte;
  // A read of 0 bytes on the duplicate shows that the socket was shut down, not just one
  // descriptor closed, since an open duplicate would otherwise keep it alive.
  EXPECT_EQ(::read(reader_fd, &byte, 1), 0);  // the reader's duplicate sees the end
  ::close(reader_fd);
  LineReader reader(client_end.get());
  EXPECT_TRUE(reader.closed_within(5s));
}

TEST(ClientLink, AWriteToAGoneClientStopsTheWriterAndClosesTheLink) {
  auto [daemon_end, client_end] = socket_pair();
  auto link = *ClientLink::make(std::move(daemon_end), 1);
  client_end.reset();
  // Up to 50 writes, 20 ms apart, give the writer about a second to hit the failed write.
  for (int i = 0; i < 50 && link->open(); ++i) {
    queue_line(*link, "1");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(link->open());
}

}  // namespace
}  // namespace parley
