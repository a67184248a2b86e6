// Which of a receiver's repeated requests for a lost packet are sent again: at most one copy per
// round trip plus queueing delay for each packet, each packet and stream on its own.
#include "stream/RetransmissionThrottle.h"

#include <gtest/gtest.h>

#include <vector>

namespace korventa {
namespace {

TEST(RetransmissionThrottle, SendsAPacketAgainOncePerTimeItsCopyNeeds) {
  struct Request {
    std::uint32_t ssrc;
    std::uint16_t seqnum;
    std::int64_t atMs;
    std::int64_t resendAfterMs;
    bool sent;
  };
  // Chromium asks every ~100 ms; the path's round trip is 65 ms and its queue 300 ms.
  const std::vector<Request> requests = {
      {1, 500, 0, 365, true},
      {1, 500, 100, 365, false},
      {1, 501, 100, 365, true},   // another packet
      {2, 500, 110, 365, true},   // the same number on another stream
      {1, 500, 200, 365, false},
      {1, 500, 366, 365, true},   // the first copy has had its time
      {1, 500, 466, 365, false},
      {1, 500, 566, 65, true},    // the queue has drained: a round trip is enough
      {1, 500, 8000, 365, true},  // long forgotten
  };
  RetransmissionThrottle throttle;
  std::uint64_t heldExpected = 0;
  for (const Request& request : requests) {
    SCOPED_TRACE(testing::Message() << "packet " << request.seqnum << " of " << request.ssrc << " at "
                                    << request.atMs << " ms");
    EXPECT_EQ(throttle.allow(request.ssrc, request.seqnum, request.atMs, request.resendAfterMs), request.sent);
    if (!request.sent) ++heldExpected;
  }
  EXPECT_EQ(throttle.held(), heldExpected);
}

}  // namespace
}  // namespace korventa
