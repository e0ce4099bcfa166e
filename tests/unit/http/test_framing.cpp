// Message framing as the bytes come: where a head ends, how a request's body is framed, the
// chunked coding, and where a reply ends, fed whole and in every split.
#include <gtest/gtest.h>

#include <string>

#include "http/framing.h"
#include "http/request_parser.h"

namespace qp::testing {
namespace {

// Scans the data in one go from the state in which nothing has been seen. The result counts the
// bytes up to and including the empty line, or is HEAD_NOT_ENDED.
std::size_t head_end(const std::string& data) {
  int state = head_scan_state("");
  return find_head_end(state, data);
}

TEST(Framing, AHeadEndsAtItsFirstEmptyLineInAnySplit) {
  const struct {
    std::string data;
    std::size_t end;
  } cases[] = {
      {"GET x HTTP/1.1\r\nA: b\r\n\r\nrest", 24},
      {"GET x HTTP/1.1\nA: b\n\nrest", 21},
      {"GET x HTTP/1.1\nA: b\n\r\nrest", 22},
      {"GET x HTTP/1.1\r\nA: b\r\n\r", HEAD_NOT_ENDED},
      {"GET x HTTP/1.1\r\nA: b\r\n \r\n", HEAD_NOT_ENDED},  // a blank is not an empty line
      {"GET x HTTP/1.1\r\nA: \r\r\n\r\n", 24},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(head_end(c.data), c.end) << c.data;
    // The same split at every point: the state carries across.
    for (std::size_t cut = 0; cut <= c.data.size(); ++cut) {
      std::string first = c.data.substr(0, cut);
      int state = head_scan_state("");
      std::size_t end = find_head_end(state, first);
      // The cut lies behind the end of the head, so the first part alone must give the same
      // result.
      if (end != HEAD_NOT_ENDED) {
        EXPECT_EQ(end, c.end) << c.data << " cut " << cut;
        continue;
      }
      // The state is worked out afresh from the bytes already seen, so a caller that kept only
      // those bytes can go on scanning.
      int resumed = head_scan_state(first);
      std::size_t rest = find_head_end(resumed, c.data.substr(cut));
      // The second scan counts from the cut. With the first case cut at 23, the rest begins with
      // the final line feed and gives 1, and 23 + 1 is 24. HEAD_NOT_ENDED is no count, so nothing
      // may be added to it.
      EXPECT_EQ(rest == HEAD_NOT_ENDED ? HEAD_NOT_ENDED : cut + rest, c.end) << c.data << " cut " << cut;
    }
  }
}

// A length of 0 counts as no body at all, hence FRAME_DONE. Two equal lengths are accepted and two
// different ones are not; chunked must be the last coding named; and a length of twenty nines, too
// large for 64 bits, is refused rather than wrapped.
TEST(Framing, ARequestHeadFramesItsBodyOrIsRefused) {
  const struct {
    const char* head;
    bool ok;
    int phase;
    std::int64_t left;
  } cases[] = {
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", true, FRAME_DONE, 0},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 12\r\n\r\n", true, FRAME_LENGTH, 12},
      {"POST http://h/ HTTP/1.1\r\ncontent-length:  0 \r\n\r\n", true, FRAME_DONE, 0},
      {"POST http://h/ HTTP/1.1\nCoNtEnT-LeNgTh: 7\n\n", true, FRAME_LENGTH, 7},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", true, FRAME_LENGTH, 5},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, FRAME_CHUNKED, 0},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", true, FRAME_CHUNKED, 0},
      // Framing two parties could read differently is refused.
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", false, 0, 0},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, 0, 0},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: -5\r\n\r\n", false, 0, 0},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", false, 0, 0},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 0, 0},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, 0, 0},
      {"POST http://h/ HTTP/1.1\r\nContent-Length : 5\r\n\r\n", false, 0, 0},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\n 6\r\n\r\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    MessageFrame frame;
    EXPECT_EQ(frame_request_body(frame, c.head), c.ok) << c.head;
    // After a refusal the frame is not looked at, so the zeros in those rows stand for nothing.
    if (!c.ok) continue;
    EXPECT_EQ(frame.phase, c.phase) << c.head;
    if (c.phase == FRAME_LENGTH) EXPECT_EQ(frame.left, c.left) << c.head;
    EXPECT_EQ(request_has_body(frame), c.phase != FRAME_DONE) << c.head;
  }
}

// Feeds a body or reply in pieces of `piece` bytes; the count of bytes it took.
template <class Advance>
std::size_t feed(Advance advance, const std::string& data, std::size_t piece) {
  // Each step passes on what the one before left. Taking less than a whole piece means the message
  // ended inside it, and the remainder belongs to whatever follows. With pieces of one byte the
  // end shows differently: the next byte is not taken. Broken framing, reported as -1, stops the
  // loop as well.
  std::size_t taken = 0;
  while (taken < data.size()) {
    std::string part = data.substr(taken, piece);
    long n = advance(part);
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < part.size()) break;
  }
  return taken;
}

// The bodies contain text that reads like a request, and a real request follows them; only the
// count may tell the two apart. The text is 26 bytes long, given as 26 in one case and as the
// hexadecimal chunk size 1a in another.
TEST(Framing, ABodyEndsExactlyWhereItsFramingSays) {
  const std::string next = "GET http://other/ HTTP/1.1\r\n\r\n";
  const struct {
    const char* head;
    std::string body;
  } cases[] = {
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 26\r\n\r\n", "GET http://evil/ HTTP/1.1\n"},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1a\r\nGET http://evil/ HTTP/1.1\n\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n"},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n"},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "A\nxxxxxxxxxx\n0\n\n"},
  };
  for (const auto& c : cases) {
    // 1000 exceeds the length of every case, so the body and the next request arrive in one call
    // and the body must end in the middle of it.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      MessageFrame frame;
      ASSERT_TRUE(frame_request_body(frame, c.head));
      std::size_t taken =
          feed([&](const std::string& p) { return advance_body(frame, p); }, c.body + next, piece);
      EXPECT_EQ(taken, c.body.size()) << c.body << " in pieces of " << piece;
      EXPECT_EQ(frame.phase, FRAME_DONE);
    }
  }
  MessageFrame broken;
  ASSERT_TRUE(frame_request_body(broken, "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // "zz" is not a hexadecimal size, so there is no telling where the body would end.
  EXPECT_EQ(advance_body(broken, "zz\r\n"), -1);
  MessageFrame unended;
  ASSERT_TRUE(frame_request_body(unended, "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Three bytes of size line and two of data are taken, which leaves 3 of the chunk's 5.
  EXPECT_EQ(advance_body(unended, "5\r\nab"), 5);
  EXPECT_EQ(unseen_allowance(unended), 3);  // the rest of the chunk may pass unseen
  passed_unseen(unended, 3);
  EXPECT_EQ(unseen_allowance(unended), 0);  // its line end must be seen
  EXPECT_EQ(advance_body(unended, "\r\n0\r\n\r\n"), 7);
  EXPECT_EQ(unended.phase, FRAME_DONE);
}

// The method matters because a reply to HEAD ends with its head, whatever length it states; a 204
// does the same for a GET. A 100 Continue is passed over and the reply behind it is the one that
// counts. HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 only when Keep-Alive is
// given.
TEST(Framing, AReplyEndsByItsStatusItsLengthItsChunksOrTheClose) {
  const std::string after = "HTTP/1.1 200 OK\r\n\r\n";  // bytes no request asked for
  const struct {
    int method;
    std::string reply;
    int end_phase;  // FRAME_DONE, or FRAME_UNTIL_CLOSE when only the close can end it
    bool keeps;
  } cases[] = {
      {METHOD_GET, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", FRAME_DONE, true},
      {METHOD_GET, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", FRAME_DONE, false},
      {METHOD_GET, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", FRAME_DONE, false},
      {METHOD_GET, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello", FRAME_DONE, true},
      {METHOD_GET, "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n", FRAME_DONE, true},
      {METHOD_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: y\r\n\r\n", FRAME_DONE, true},
      {METHOD_GET, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", FRAME_DONE, true},
      {METHOD_HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", FRAME_DONE, true},
      {METHOD_GET, "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", FRAME_DONE, true},
      {METHOD_GET, "HTTP/1.1 304 Not Modified\r\n\r\n", FRAME_DONE, true},
      {METHOD_GET, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", FRAME_DONE, true},
      // No framing the proxy can trust: the close ends it, and the connection with it.
      {METHOD_GET, "HTTP/1.0 200 OK\r\n\r\nbody", FRAME_UNTIL_CLOSE, false},
      {METHOD_GET, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", FRAME_UNTIL_CLOSE, false},
      {METHOD_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", FRAME_UNTIL_CLOSE, false},
      {METHOD_GET, "garbage\r\n\r\n", FRAME_UNTIL_CLOSE, false},
      {METHOD_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", FRAME_UNTIL_CLOSE, false},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      MessageFrame frame;
      begin_reply(frame, c.method);
      EXPECT_FALSE(reply_started(frame));
      std::string data = c.reply + after;
      std::size_t taken = feed([&](const std::string& p) { return static_cast<long>(advance_reply(frame, p)); }, data, piece);
      EXPECT_TRUE(reply_started(frame));
      EXPECT_EQ(frame.phase, c.end_phase) << c.reply << " in pieces of " << piece;
      // The bytes behind the reply must be left alone; taking them would pass them off as part of
      // it.
      if (c.end_phase == FRAME_DONE) EXPECT_EQ(taken, c.reply.size()) << c.reply << " in pieces of " << piece;
      // Without a usable length everything counts as body, the extra bytes included. Broken chunks
      // end up here too: unlike a bad request, the reply is not refused but runs until the close.
      if (c.end_phase == FRAME_UNTIL_CLOSE) EXPECT_EQ(taken, data.size()) << c.reply;
      EXPECT_EQ(reply_keeps_connection(frame), c.keeps) << c.reply;
    }
  }
}

TEST(Framing, ABodyOfKnownLengthPassesUnseenAfterItsHead) {
  MessageFrame frame;
  begin_reply(frame, METHOD_GET);
  EXPECT_EQ(unseen_allowance(frame), 0);  // the head is looked at
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  // The three bytes of body that came along with the head are counted, so 99997 of the 100000 may
  // still pass unseen.
  EXPECT_EQ(advance_reply(frame, head + "abc"), head.size() + 3);
  EXPECT_EQ(unseen_allowance(frame), 100000 - 3);
  // Bytes that skip advance_reply() must be reported here, or the frame would wait for a body that
  // has already gone by.
  passed_unseen(frame, 99997);
  EXPECT_EQ(frame.phase, FRAME_DONE);
  EXPECT_EQ(unseen_allowance(frame), 0);
  MessageFrame closing;
  begin_reply(closing, METHOD_GET);
  advance_reply(closing, "HTTP/1.0 200 OK\r\n\r\n");
  // A body that ends with the close has no count to run out, so the allowance only has to be huge.
  EXPECT_GT(unseen_allowance(closing), std::int64_t{1} << 40);
}

}  // namespace
}  // namespace qp::testing
