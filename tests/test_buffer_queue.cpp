// Receive ring queue: capacity, dropping the oldest bytes, wrap-around, peek and remove.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "comm/buffer_queue.h"

namespace
{

// Every byte a case pushes is the next number of one running sequence, so a pop can
// name the sequence number its first byte must have. 251 is prime: the byte pattern
// never lines up with the 4096-cell storage.
CHAR seq_byte(int n)
{
    // 4096 leaves 80 when divided by 251, so a cell holds a different value after each trip round
    // the storage and a stale byte is noticed.
    return (CHAR)(n % 251);
}

enum class Op { Push, PushNull, Pop, Peek, PeekNull, Remove, Clear, Size, Indices };

// One step of a scripted case. The members are shared between operations, and each builder
// function below fills only those its operation reads; the rest stay 0.
struct Step {
    Op op;
    int len = 0;   // bytes asked for (push, pop, peek); size for Size
    int count = 0; // bytes a pop or peek must return
    int first = 0; // sequence number of the first of them
    int head = 0, peek = 0, tail = 0;
};

Step push(int n)
{
    return {Op::Push, n};
}
Step push_null(int n)
{
    return {Op::PushNull, n};
}
// An empty pop has no first byte to compare, so the sequence number may be left out.
Step pop(int len, int count, int first = 0)
{
    return {Op::Pop, len, count, first};
}
Step peek(int len, int count, int first = 0)
{
    return {Op::Peek, len, count, first};
}
Step peek_null(int len)
{
    return {Op::PeekNull, len};
}
Step remove_peeked()
{
    return {Op::Remove};
}
Step clear()
{
    return {Op::Clear};
}
Step size(int n)
{
    return {Op::Size, n};
}
Step indices(int head, int peek, int tail)
{
    return {Op::Indices, 0, 0, 0, head, peek, tail};
}

// The steps run in order on one queue, which is cleared before the case, and sequence numbers
// start again from 0.
struct Case {
    const char *name;
    std::vector<Step> steps;
};

// Positions follow from the byte counts modulo 4096. In the case that moves the head across the
// end, 4090 in and 4080 out leave 10 bytes; 20 more make 30, and a further 4090 make 4120, so 25
// are dropped. The head goes from 4080 to 4105, which is cell 9, and the tail to cell 8. A full
// queue thus keeps one cell free, since equal head and tail mean empty.
const Case kCases[] = {
    {"empty queue", {size(0), pop(10, 0), size(0)}},
    {"4095 bytes into an empty queue are all kept", {push(4095), size(4095), pop(4095, 4095, 0)}},
    {"5000 bytes into an empty queue keep the last 4095",
     {push(5000), size(4095), pop(5000, 4095, 905), size(0)}},
    {"4090 held, a push of 10 drops the 5 oldest",
     {push(4090), push(10), size(4095), pop(4095, 4095, 5)}},
    {"a push of 4095 replaces everything held",
     {push(100), pop(30, 30, 0), push(4095), size(4095), pop(4095, 4095, 100)}},
    {"a push ending at the last cell leaves the tail at 0",
     {push(4000), pop(4000, 4000, 0), push(96), indices(4000, 4000, 0), pop(96, 96, 4000),
      indices(0, 0, 0)}},
    {"bytes pushed across the end come out in order",
     {push(3000), pop(3000, 3000, 0), push(2000), indices(3000, 3000, 904), size(2000),
      pop(2000, 2000, 3000)}},
    {"dropping the oldest moves the head across the end",
     {push(4090), pop(4080, 4080, 0), push(20), push(4090), size(4095), indices(9, 9, 8),
      pop(4095, 4095, 4105)}},
    {"a peek ending at the last cell",
     {push(4000), pop(3000, 3000, 0), push(200), peek(1096, 1096, 3000), indices(3000, 0, 104),
      remove_peeked(), size(104), pop(200, 104, 4096)}},
    {"a pop larger than the content empties the queue",
     {push(10), pop(100, 10, 0), size(0), indices(10, 10, 10)}},
    {"two peeks return the same bytes; remove drops those of the latest",
     {push(20), peek(5, 5, 0), peek(8, 8, 0), peek(3, 3, 0), remove_peeked(), size(17),
      pop(20, 17, 3)}},
    {"a peek across the end, then remove",
     {push(4090), pop(4090, 4090, 0), push(20), peek(20, 20, 4090), size(20), remove_peeked(),
      size(0), indices(14, 14, 14)}},
    {"an overflowing push cancels a pending peek",
     {push(4000), peek(100, 100, 0), push(200), remove_peeked(), size(4095), pop(4095, 4095, 105)}},
    {"a push that fits keeps a pending peek",
     {push(50), peek(10, 10, 0), push(50), remove_peeked(), size(90), pop(100, 90, 10)}},
    {"a pop of 0 drops a pending peek", {push(20), peek(5, 5, 0), pop(0, 0), size(15)}},
    {"a pop of 0 without a peek changes nothing", {push(20), pop(0, 0), size(20)}},
    {"a peek of 0 or into null keeps the earlier peek",
     {push(20), peek(5, 5, 0), peek(0, 0), peek_null(10), remove_peeked(), size(15)}},
    {"clear empties the queue and zeroes the indices",
     {push(3000), pop(1000, 1000, 0), peek(10, 10, 1000), clear(), size(0), indices(0, 0, 0),
      pop(10, 0)}},
    {"a push of 0 or from null changes nothing",
     {push(10), push(0), push_null(10), size(10), pop(20, 10, 0)}},
};

// Reads back what a pop or peek returned and compares it with the sequence.
void expect_bytes(const std::vector<CHAR> &out, const Step &s)
{
    for (int i = 0; i < s.count; i++) {
        // Stops at the first wrong byte; a shifted stream would otherwise report nearly every byte
        // after it.
        if (out[i] != seq_byte(s.first + i)) {
            ADD_FAILURE() << "byte " << i << " is not sequence number " << s.first + i;
            return;
        }
    }
}

TEST(BufferQueue, EdgeCases)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // The queue is one global object, so whatever the previous case left in it has to go.
        buffer_queue_ClearBuffer();
        int next = 0; // sequence number of the next byte pushed
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.op) {
            case Op::Push: {
                // One element more than needed, so that a push of 0 still passes a real pointer
                // and is tested apart from a push from null.
                std::vector<CHAR> in(s.len + 1);
                for (int k = 0; k < s.len; k++)
                    in[k] = seq_byte(next++);
                // The sequence has already advanced by the full length, including bytes the queue
                // will drop. That is why 5000 pushed bytes leave 905 as the oldest number held.
                buffer_queue_PushBytes(in.data(), (USHORT)s.len);
                break;
            }
            case Op::PushNull:
                // Leaves the sequence number as it is, because no byte should enter the queue.
                buffer_queue_PushBytes(nullptr, (USHORT)s.len);
                break;
            case Op::PeekNull:
                ASSERT_EQ(buffer_queue_PeekBytes(nullptr, (USHORT)s.len), 0);
                break;
            case Op::Pop:
            case Op::Peek: {
                // Sentinel past the requested length: nothing may be written there.
                std::vector<CHAR> out(s.len + 16, (CHAR)0x5A);
                CHAR *dst = out.data();
                // Pop and peek return their bytes in the same way and share the checks; they
                // differ in what stays in the queue, which later size and remove steps show.
                USHORT n = s.op == Op::Pop ? buffer_queue_PopBytes(dst, (USHORT)s.len)
                                           : buffer_queue_PeekBytes(dst, (USHORT)s.len);
                // Fatal, because the comparison that follows reads as many bytes as the step
                // expects.
                ASSERT_EQ(n, s.count);
                expect_bytes(out, s);
                for (int k = s.len; k < s.len + 16; k++)
                    ASSERT_EQ(out[k], (CHAR)0x5A) << "written past the requested length";
                break;
            }
            case Op::Remove:
                buffer_queue_removePeekBytes();
                break;
            case Op::Clear:
                buffer_queue_ClearBuffer();
                break;
            case Op::Size:
                EXPECT_EQ(buffer_queue_GetDataSize(), s.len);
                break;
            case Op::Indices:
                // Reads the indices straight from the queue's structure, so these steps tie the
                // test to how positions are stored and wrapped, not only to the bytes that come
                // out.
                EXPECT_EQ(g_queue.g_head, s.head);
                EXPECT_EQ(g_queue.g_peek, s.peek);
                EXPECT_EQ(g_queue.g_tail, s.tail);
                break;
            }
            ASSERT_EQ(buffer_queue_GetBufferCapacity(), 4095);
            // Holds after every step, whatever it did: bytes held and bytes free add up to the
            // capacity.
            ASSERT_EQ(buffer_queue_GetDataSize() + buffer_queue_GetAvailableSize(), 4095);
        }
    }
}

// The receive loop's pattern: chunks of any size in, pops of up to 512 out, round and
// round the storage many times. Nothing overflows, so the stream must come out intact.
TEST(BufferQueue, ChunkedStreamSurvivesManyWraps)
{
    buffer_queue_ClearBuffer();
    // A fixed seed repeats the same sizes on every run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    int pushed = 0, popped = 0;
    // Sized to the largest push and pop drawn below.
    std::vector<CHAR> in(700), out(512);
    // 200000 bytes go round the 4096 cells about 48 times.
    while (pushed < 200000) {
        int n = std::uniform_int_distribution<int>(0, 700)(rng);
        // Pushes average 350 bytes and pops 256, so the queue tends to fill up. Without this cap a
        // push would drop the oldest bytes and the stream offsets would no longer match.
        if (n > buffer_queue_GetAvailableSize())
            n = buffer_queue_GetAvailableSize();
        for (int k = 0; k < n; k++)
            in[k] = seq_byte(pushed + k);
        buffer_queue_PushBytes(in.data(), (USHORT)n);
        pushed += n;

        int want = std::uniform_int_distribution<int>(0, 512)(rng);
        USHORT got = buffer_queue_PopBytes(out.data(), (USHORT)want);
        // A pop gives what is held when that is less than asked: 512 wanted with 300 held returns
        // 300. The difference of the two counters serves as the model of the queue's size.
        ASSERT_EQ(got, std::min(want, pushed - popped));
        for (int k = 0; k < got; k++)
            ASSERT_EQ(out[k], seq_byte(popped + k)) << "at stream offset " << popped + k;
        popped += got;
        // Checked after every round, so a lost or doubled byte is found close to where it
        // happened.
        ASSERT_EQ(buffer_queue_GetDataSize(), pushed - popped);
    }
}

} // namespace
