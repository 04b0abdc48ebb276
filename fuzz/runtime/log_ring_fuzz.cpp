// The log ring as its reader finds it: the ring file is shared by every
// process of the user, so its header positions and its slots' stamps and
// claims may hold anything. Attaches to such a ring and reads, discards,
// writes and reads again; every position must stay inside the ring and no
// read may hand out more records than asked for or than the ring holds.
// Input: byte 0 picks the capacity (2 to 16 slots) and the batch sizes;
// then the header's positions (5 x u32); then per slot its stamp kind, the
// position stamped, the claim's writer (thread id and namespace tag, as the
// stamp keeps them) and time; then per slot the run
// a block's first slot keeps (its position, the end of its published run);
// the rest goes into the first slot's text.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "../../src/runtime/log/lockfree_queue.h"

namespace {

u32 TakeU32(const uint8_t *&data, size_t &size)
{
    u32 v = 0;
    const size_t n = size < 4 ? size : 4;
    memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

u8 TakeU8(const uint8_t *&data, size_t &size)
{
    if (size == 0)
        return 0;
    --size;
    return *data++;
}

// Offsets of the slot fields the ring keeps in a record's reserved bytes.
constexpr size_t kStamp = offsetof(tagBlkLogItem, abReserved);

void Drain(CLockfreeArrayQueue &q, u32 capacity, u32 batch, std::vector<tagBlkLogItem> &out)
{
    // A header whose positions lie far apart reads on for a long time: a
    // few laps of the ring are enough to reach every slot.
    for (u32 pass = 0; pass <= 4 * capacity; ++pass) {
        u32 n = batch;
        const i32 rv = q.Pop(out.data(), &n);
        if (rv != 0) {
            if (n != 0)
                abort();
            return;
        }
        if (n == 0 || n > batch)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const u8 knobs = TakeU8(data, size);
    const u32 capacity = 2u << (knobs & 3);
    const u32 batch = 1 + ((knobs >> 2) & 7) % capacity;
    const u32 discard = (knobs >> 5) & 7;
    const u32 length = CLockfreeArrayQueue::CalcBufferLen(capacity);
    // u64 words: the stamps are 8-byte atomics.
    std::vector<u64> words((length + 7) / 8, 0);
    u8 *buffer = reinterpret_cast<u8 *>(words.data());
    BlkLockfreeQueueTag *h = reinterpret_cast<BlkLockfreeQueueTag *>(buffer);
    h->u4Capacity = capacity;
    h->u4Reserve = TakeU32(data, size);
    h->u4Read = TakeU32(data, size);
    h->u4Commit = TakeU32(data, size);
    h->u4Heartbeat = TakeU32(data, size);
    h->u4Listening = TakeU32(data, size);
    for (u32 i = 0; i < capacity; ++i) {
        u8 *slot =
            buffer + sizeof(BlkLockfreeQueueTag) + static_cast<size_t>(i) * KO_LOG_RECORD_SIZE;
        const u64 kind = TakeU8(data, size) & 7;
        const u64 position = TakeU32(data, size);
        const u64 writer = TakeU32(data, size);
        const u64 stamp = writer << 35 | kind << 32 | position;
        const u32 ms = TakeU32(data, size);
        memcpy(slot + kStamp, &stamp, 8);
        memcpy(slot + kStamp + 12, &ms, 4);
    }
    for (u32 i = 0; i < capacity; ++i) {
        u8 *slot =
            buffer + sizeof(BlkLockfreeQueueTag) + static_cast<size_t>(i) * KO_LOG_RECORD_SIZE;
        const u32 start = TakeU32(data, size), through = TakeU32(data, size);
        memcpy(slot + kStamp + 16, &start, 4);
        memcpy(slot + kStamp + 20, &through, 4);
    }
    const size_t text = size < KO_LOG_RECORD_SIZE - kStamp ? size : KO_LOG_RECORD_SIZE - kStamp;
    memcpy(buffer + sizeof(BlkLockfreeQueueTag), data, text);

    CLockfreeArrayQueue q;
    if (!q.Initialize(buffer, length, capacity, true))
        abort();
    (void)q.Count();
    std::vector<tagBlkLogItem> out(capacity);
    Drain(q, capacity, batch, out);
    q.Discard(discard);
    tagBlkLogItem record;
    memset(&record, 0, sizeof record);
    strcpy(record.szText, "u4Result = E0600005");
    for (u32 i = 0; i < batch; ++i)
        q.Push(record);
    Drain(q, capacity, batch, out);
    q.Finalize();
    return 0;
}
