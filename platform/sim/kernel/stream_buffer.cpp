// Stream buffers of the simulated kernel.

#include <string.h>

#include <algorithm>

#include "kernel_i.h"

namespace sim_kernel {
namespace {

// A ring buffer over the caller's storage: bytes are written at head and read at tail, and head ==
// tail means empty. Because length is one more than the requested size, a full buffer keeps one
// byte free and can still be told apart from an empty one. Write wakes a reader and Read wakes a
// writer, one task at a time.
struct StreamBuffer : Object {
  uint8_t* data = nullptr;  // the caller's storage: length bytes
  size_t length = 0;        // size + 1: one byte always stays free
  size_t head = 0;          // next byte to write
  size_t tail = 0;          // next byte to read
  // The least number of bytes a blocked reader waits for; kept at 1 or more and at most the
  // requested size.
  size_t trigger = 1;
  WaitList readers;
  WaitList writers;
};

// Resolves a handle and stops through SIM_KASSERT when it names no stream buffer, so every caller
// below can dereference the result.
StreamBuffer* Get(Call& call, StreamBufferHandle_t handle) {
  StreamBuffer* buffer = Lookup<StreamBuffer>(handle, Kind::kStreamBuffer);
  SIM_KASSERT(call, buffer != nullptr);
  return buffer;
}

size_t BytesIn(const StreamBuffer* buffer) {
  // Adding length before subtracting keeps the unsigned value from going below zero. Example:
  // length 5 (size 4), head 1, tail 3 gives (1 + 5 - 3) % 5 = 3 bytes, at indices 3, 4 and 0.
  return (buffer->head + buffer->length - buffer->tail) % buffer->length;
}

// Takes away the one byte that always stays free. In the example above, 5 - 1 - 3 = 1 byte of
// space.
size_t SpaceIn(const StreamBuffer* buffer) { return buffer->length - 1 - BytesIn(buffer); }

// Writes what fits; wakes the reader once the trigger level is reached. Returns bytes written.
size_t Write(StreamBuffer* buffer, const void* data, size_t bytes, bool* woke) {
  // A write larger than the free space is cut short and is not refused; the caller learns this
  // only from the returned count.
  const size_t count = std::min(bytes, SpaceIn(buffer));
  const auto* source = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < count; ++i) {
    buffer->data[buffer->head] = source[i];
    buffer->head = (buffer->head + 1) % buffer->length;
  }
  // Only the highest-priority reader is woken. It then checks its own wait condition again, so a
  // reader woken too early goes back to waiting.
  if (count > 0 && BytesIn(buffer) >= buffer->trigger) {
    *woke = buffer->readers.WakeHighest() || *woke;
  }
  return count;
}

// Copies at most what is stored and returns that count. Any read of one or more bytes wakes the
// highest-priority writer, which checks again whether its whole message now fits.
size_t Read(StreamBuffer* buffer, void* data, size_t bytes, bool* woke) {
  const size_t count = std::min(bytes, BytesIn(buffer));
  auto* target = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < count; ++i) {
    target[i] = buffer->data[buffer->tail];
    buffer->tail = (buffer->tail + 1) % buffer->length;
  }
  if (count > 0) {
    *woke = buffer->writers.WakeHighest() || *woke;
  }
  return count;
}

}  // namespace
}  // namespace sim_kernel

using sim_kernel::Call;
using sim_kernel::StreamBuffer;

extern "C" {

// Stops on null storage, a zero size, a trigger above the size, or static storage that is still
// registered as a live stream buffer. A trigger of 0 is stored as 1.
StreamBufferHandle_t xStreamBufferCreateStatic(size_t xBufferSizeBytes,
                                               size_t xTriggerLevelBytes,
                                               uint8_t* const pucStreamBufferStorageArea,
                                               StaticStreamBuffer_t* const pxStaticStreamBuffer) {
  Call call;
  SIM_KASSERT(call, pucStreamBufferStorageArea != nullptr && pxStaticStreamBuffer != nullptr);
  SIM_KASSERT(call, xBufferSizeBytes > 0 && xTriggerLevelBytes <= xBufferSizeBytes);
  SIM_KASSERT(call,
              sim_kernel::Lookup<StreamBuffer>(pxStaticStreamBuffer,
                                               sim_kernel::Kind::kStreamBuffer) == nullptr);
  auto* buffer = new StreamBuffer;
  buffer->kind = sim_kernel::Kind::kStreamBuffer;
  buffer->storage = pxStaticStreamBuffer;
  buffer->data = pucStreamBufferStorageArea;
  buffer->length = xBufferSizeBytes + 1;
  buffer->trigger = std::max<size_t>(xTriggerLevelBytes, 1);
  // The handle is the caller's static struct. pvSimState ties it to this state, and Lookup
  // resolves it through the kernel's object set.
  pxStaticStreamBuffer->pvSimState = buffer;
  sim_kernel::K().objects.insert(buffer);
  return reinterpret_cast<StreamBufferHandle_t>(pxStaticStreamBuffer);
}

// Blocks only while the whole message does not fit, until it fits or the deadline passes, and then
// writes whatever fits. A timeout can therefore return a partial count. Space never exceeds the
// buffer size, so a message larger than the buffer waits out its full timeout.
size_t xStreamBufferSend(StreamBufferHandle_t xStreamBuffer,
                         const void* pvTxData,
                         size_t xDataLengthBytes,
                         TickType_t xTicksToWait) {
  Call call;
  StreamBuffer* buffer = sim_kernel::Get(call, xStreamBuffer);
  SIM_KASSERT(call, pvTxData != nullptr || xDataLengthBytes == 0);
  sim_kernel::CheckMayBlock(call, xTicksToWait);
  if (xTicksToWait > 0 && sim_kernel::SpaceIn(buffer) < xDataLengthBytes) {
    sim_kernel::Wait(
        call, &buffer->writers, sim_kernel::DeadlineIn(xTicksToWait), [buffer, xDataLengthBytes] {
          return sim_kernel::SpaceIn(buffer) >= xDataLengthBytes;
        });
  }
  // The wake flag matters only to the ISR variants; task-context callers ignore it.
  bool woke = false;
  return sim_kernel::Write(buffer, pvTxData, xDataLengthBytes, &woke);
}

// Never blocks. pxHigherPriorityTaskWoken is only ever set to pdTRUE and never cleared, and it is
// set when any reader was woken, whatever its priority.
size_t xStreamBufferSendFromISR(StreamBufferHandle_t xStreamBuffer,
                                const void* pvTxData,
                                size_t xDataLengthBytes,
                                BaseType_t* const pxHigherPriorityTaskWoken) {
  Call call;
  StreamBuffer* buffer = sim_kernel::Get(call, xStreamBuffer);
  SIM_KASSERT(call, pvTxData != nullptr || xDataLengthBytes == 0);
  bool woke = false;
  const size_t written = sim_kernel::Write(buffer, pvTxData, xDataLengthBytes, &woke);
  if (woke && pxHigherPriorityTaskWoken != nullptr) {
    *pxHigherPriorityTaskWoken = pdTRUE;
  }
  return written;
}

// Blocks only when the buffer is empty. Once blocked, it waits for the trigger level and not just
// any byte. At the deadline it reads whatever is present, which may be fewer bytes than the
// trigger, or none.
size_t xStreamBufferReceive(StreamBufferHandle_t xStreamBuffer,
                            void* pvRxData,
                            size_t xBufferLengthBytes,
                            TickType_t xTicksToWait) {
  Call call;
  StreamBuffer* buffer = sim_kernel::Get(call, xStreamBuffer);
  SIM_KASSERT(call, pvRxData != nullptr || xBufferLengthBytes == 0);
  sim_kernel::CheckMayBlock(call, xTicksToWait);
  if (xTicksToWait > 0 && sim_kernel::BytesIn(buffer) == 0) {
    sim_kernel::Wait(call, &buffer->readers, sim_kernel::DeadlineIn(xTicksToWait), [buffer] {
      return sim_kernel::BytesIn(buffer) >= buffer->trigger;
    });
  }
  bool woke = false;
  return sim_kernel::Read(buffer, pvRxData, xBufferLengthBytes, &woke);
}

// Never blocks. As with sending from an ISR, the flag is set when any writer was woken.
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t xStreamBuffer,
                                   void* pvRxData,
                                   size_t xBufferLengthBytes,
                                   BaseType_t* const pxHigherPriorityTaskWoken) {
  Call call;
  StreamBuffer* buffer = sim_kernel::Get(call, xStreamBuffer);
  SIM_KASSERT(call, pvRxData != nullptr || xBufferLengthBytes == 0);
  bool woke = false;
  const size_t read = sim_kernel::Read(buffer, pvRxData, xBufferLengthBytes, &woke);
  if (woke && pxHigherPriorityTaskWoken != nullptr) {
    *pxHigherPriorityTaskWoken = pdTRUE;
  }
  return read;
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer) {
  Call call;
  return sim_kernel::BytesIn(sim_kernel::Get(call, xStreamBuffer));
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer) {
  Call call;
  return sim_kernel::SpaceIn(sim_kernel::Get(call, xStreamBuffer));
}

// Built on the public counter calls, each of which takes its own Call.
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer) {
  return xStreamBufferBytesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer) {
  return xStreamBufferSpacesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

// Refuses while any task waits on either list. Otherwise it drops the contents by moving both
// indices to 0, which gives head == tail, the empty state.
BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer) {
  Call call;
  StreamBuffer* buffer = sim_kernel::Get(call, xStreamBuffer);
  if (!buffer->readers.empty() || !buffer->writers.empty()) {
    return pdFAIL;
  }
  buffer->head = 0;
  buffer->tail = 0;
  return pdPASS;
}

// A level of 0 becomes 1. Levels up to the size are accepted: for size 4 (length 5), 4 is accepted
// and 5 is rejected. Readers already blocked are not woken, but they test the new level the next
// time they wake.
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel) {
  Call call;
  StreamBuffer* buffer = sim_kernel::Get(call, xStreamBuffer);
  const size_t level = std::max<size_t>(xTriggerLevel, 1);
  if (level >= buffer->length) {
    return pdFALSE;
  }
  buffer->trigger = level;
  return pdPASS;
}

// Stops if any task still waits. The state is removed from the object set and then freed; the
// caller's storage area and static struct are left as they were.
void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer) {
  Call call;
  StreamBuffer* buffer = sim_kernel::Get(call, xStreamBuffer);
  SIM_KASSERT(call, buffer->readers.empty() && buffer->writers.empty());
  sim_kernel::K().objects.erase(buffer);
  delete buffer;
}

}  // extern "C"
