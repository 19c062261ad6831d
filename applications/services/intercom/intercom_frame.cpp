// The host-link frame: check value, validity and building.
#include "services/intercom/intercom_frame.h"

#include <string.h>

#include "qoro/core/check.h"

// Table-free CRC: each step folds one byte into the top of the running value, and for an empty
// input the result is 0.
extern "C" uint16_t intercom_crc16(const uint8_t* data, size_t size) {
  qoro_check(data != nullptr || size == 0);
  uint32_t crc = 0;
  for (size_t i = 0; i < size; i++) {
    uint32_t x = (data[i] ^ (crc >> 8)) & 0xFFU;
    // This is x multiplied by 0x0007 without carries, plus the shifted remainder; starting from 0,
    // byte 0x01 gives 4^2^1 = 0x0007.
    crc = ((x << 2) ^ (x << 1) ^ x ^ (crc << 8)) & 0xFFFFU;
  }
  return static_cast<uint16_t>(crc);
}

extern "C" uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
  qoro_check(frame != nullptr);
  size_t size = frame->data_size;
  if (size > INTERCOM_FRAME_DATA_SIZE) {
    size = INTERCOM_FRAME_DATA_SIZE;
  }
  // The 3 covers the channel byte and the two size bytes ahead of `data` in the packed layout; the
  // clamp keeps a corrupted size from reading past `data`.
  return intercom_crc16(reinterpret_cast<const uint8_t*>(frame), 3U + size);
}

extern "C" bool intercom_frame_is_valid(const IntercomFrame* frame) {
  qoro_check(frame != nullptr);
  // An oversized size is rejected here even if its clamped CRC happens to match.
  if (frame->data_size > INTERCOM_FRAME_DATA_SIZE) {
    return false;
  }
  return intercom_frame_get_checksum(frame) == frame->check;
}

extern "C" void intercom_frame_build(IntercomFrame* frame,
                                     uint8_t channel,
                                     const void* data,
                                     size_t size) {
  qoro_check(frame != nullptr);
  qoro_check(data != nullptr || size == 0);
  qoro_check(size <= INTERCOM_FRAME_DATA_SIZE);
  if (size > 0) {
    memcpy(frame->data, data, size);
  }
  // The size and channel must be stored before the check, because the checksum reads both from the
  // frame.
  frame->data_size = static_cast<uint16_t>(size);
  frame->channel = channel;
  frame->check = intercom_frame_get_checksum(frame);
}
