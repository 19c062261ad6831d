/// The host-link frame: exactly 1024 bytes on the wire, a channel byte, a payload of up to 1019
/// meaningful bytes and a CRC-16 check. The functions here are pure (no state, no allocation):
/// they may be called from any thread or interrupt handler.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_FRAME_SIZE 1024U
#define INTERCOM_FRAME_DATA_SIZE 1019U

/// The channel of a frame's payload. Each channel's payload belongs to its owner service.
typedef enum : uint8_t {
  IntercomChannelInput = 0,
  IntercomChannelWifi = 1,
  IntercomChannelWifiData = 2,
  IntercomChannelStatusLights = 3,
  IntercomChannelCli = 4,
  IntercomChannelBle = 5,
  IntercomChannelCryptoBackup = 6,
  IntercomChannelTlsCrypto = 7,
  IntercomChannelMatter = 8,
  IntercomChannelDebug = 15,  ///< no receiver on this side
  IntercomChannelMax = 16,    ///< size of the channel table
} IntercomChannel;

/// One frame as it is on the wire (packed, little-endian). Bytes of `data` at and after
/// `data_size` carry no meaning.
typedef struct __attribute__((packed)) {
  uint8_t channel;
  uint16_t data_size;
  uint8_t data[INTERCOM_FRAME_DATA_SIZE];
  uint16_t check;
} IntercomFrame;

#ifdef __cplusplus
static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "a frame is 1024 bytes");
#endif

/// Returns the CRC-16 (polynomial 0x0007, initial 0, not reflected, no final XOR) of `size`
/// bytes at `data`. Misuse (crash): null `data` with a non-zero size.
uint16_t intercom_crc16(const uint8_t* data, size_t size);

/// Returns the check value of `frame`: the CRC over its bytes 0 .. 2 + `data_size` (channel,
/// size, meaningful payload). A `data_size` above 1019 is clamped to 1019 (such a frame is
/// invalid anyway). Misuse (crash): null frame.
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);

/// Returns true when `data_size` is at most 1019 and `check` equals the computed check value.
/// Misuse (crash): null frame.
bool intercom_frame_is_valid(const IntercomFrame* frame);

/// Fills `frame` with `size` bytes of `data` for `channel` (the rest of the data field keeps
/// whatever it held) and sets its check value. Returns nothing. Misuse (crash): null frame,
/// null data with a non-zero size, size above 1019.
void intercom_frame_build(IntercomFrame* frame, uint8_t channel, const void* data, size_t size);

#ifdef __cplusplus
}
#endif
