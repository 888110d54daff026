// The stream's receive buffer: appends through Prepare/Commit, reads from the
// front, memory given back once read out.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "vorl/stream.hpp"

namespace vorl::test {
namespace {

// Appends of random sizes (tiny to larger than a block) interleaved with reads
// of random sizes; what comes out is what went in, in order.
TEST(RecvBuffer, RandomAppendsAndReadsKeepTheBytesInOrder) {
    std::mt19937 rng(11);
    RecvBuffer buf;
    std::deque<uint8_t> want;
    uint8_t next = 0;
    const size_t sizes[] = {1, 3, 100, 4095, 4096, 4097, 32768, 70000};
    for (int round = 0; round < 2000; round++) {
        if (rng() % 2) {
            size_t n = sizes[rng() % std::size(sizes)];
            size_t commit = rng() % 4 == 0 ? n / 2 : n;  // a short input commits less
            auto room = buf.Prepare(n);
            ASSERT_EQ(room.size(), n);
            for (size_t i = 0; i < commit; i++) {
                room[i] = next;
                want.push_back(next++);
            }
            buf.Commit(commit);
        } else {
            std::vector<std::byte> out(sizes[rng() % std::size(sizes)]);
            size_t n = buf.ReadInto(out);
            ASSERT_EQ(n, std::min(out.size(), want.size()));
            for (size_t i = 0; i < n; i++) {
                ASSERT_EQ(uint8_t(out[i]), want.front()) << "round " << round << " byte " << i;
                want.pop_front();
            }
        }
        ASSERT_EQ(buf.Len(), want.size());
        if (want.empty()) {
            EXPECT_FALSE(buf.Allocated()) << "a drained buffer holds no memory";
        }
    }
}

// A reader may drain the buffer while the receive loop is still filling room it
// was given; that room must survive.
TEST(RecvBuffer, DrainingWhileRoomIsHandedOutKeepsThatRoom) {
    RecvBuffer buf;
    auto first = buf.Prepare(4);
    std::memcpy(first.data(), "abcd", 4);
    buf.Commit(4);
    auto room = buf.Prepare(3);  // same block
    std::vector<std::byte> out(10);
    ASSERT_EQ(buf.ReadInto(out), 4u);
    std::memcpy(room.data(), "xyz", 3);
    buf.Commit(3);
    ASSERT_EQ(buf.ReadInto(out), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 3), "xyz");
    EXPECT_FALSE(buf.Allocated());
}

}  // namespace
}  // namespace vorl::test
