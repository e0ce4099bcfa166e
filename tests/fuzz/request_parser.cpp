// The browser's request as it arrives in blocks (cut at 0xFF), collected by the request parser
// of a fresh session up to its head's end, then judged, split and framed; and the same bytes
// as a server's reply, framed block by block.
#include <cstring>
#include <memory>
#include <string_view>

#include "core/pools.h"
#include "fuzz_support.h"
#include "http/framing.h"
#include "http/request_parser.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto slots = std::make_unique<TokenSlots>();
  HttpSession* s = obtain_session();
  s->client_socket = 1 << 24;  // no such socket: a page for the browser goes nowhere
  for (const std::string& block : fuzz::blocks(data, size)) {
    int length = collect_request(s, block.data(), static_cast<int>(block.size()));
    if (length < 0) break;  // too large: closed
    if (s->request_length < 0 || static_cast<std::size_t>(s->request_length) >= REQUEST_BUFFER)
      fuzz::finding("collected past the text");
    if (length == 0) {
      if (request_line_collected(s)) request_line_verdict(s);
      continue;
    }
    if (static_cast<std::size_t>(length) >= REQUEST_BUFFER || s->request_text[static_cast<std::size_t>(length) - 1] != '\n')
      fuzz::finding("a head that does not end at its empty line");
    int verdict = request_line_verdict(s);
    if (verdict < REQUEST_BAD || verdict > METHOD_CONNECT) fuzz::finding("verdict out of range");
    int id = parse_request(*slots, s);
    if (id < METHOD_UNKNOWN || id > METHOD_CONNECT) fuzz::finding("method id out of range");
    if (verdict > METHOD_UNKNOWN && id != verdict) fuzz::finding("the verdict and the parse disagree on the method");
    for (const auto& slot : *slots)
      if (std::memchr(slot.data(), '\0', slot.size()) == nullptr) fuzz::finding("token slot not terminated");
    MessageFrame frame;
    if (frame_request_body(frame, std::string_view(s->request_text.data(), static_cast<std::size_t>(length))) &&
        frame.phase != FRAME_DONE && frame.phase != FRAME_LENGTH && frame.phase != FRAME_CHUNKED)
      fuzz::finding("a request body framed in a reply's phase");
    break;
  }

  MessageFrame reply;
  begin_reply(reply, size > 0 && data[0] == 'H' ? METHOD_HEAD : METHOD_GET);
  for (const std::string& block : fuzz::blocks(data, size)) {
    std::size_t taken = advance_reply(reply, block);
    if (taken > block.size()) fuzz::finding("a reply took more than it was given");
    if (reply.line_length < 0 || static_cast<std::size_t>(reply.line_length) > reply.line.size())
      fuzz::finding("reply line past its buffer");
    if (unseen_allowance(reply) < 0) fuzz::finding("negative allowance");
    if (taken < block.size() && reply.phase != FRAME_DONE) fuzz::finding("a reply stopped before its end");
    if (reply.phase == FRAME_DONE) break;
  }
  fuzz::settle();
  return 0;
}
