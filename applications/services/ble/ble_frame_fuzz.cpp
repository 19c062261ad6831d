// Fuzz target of the BLE service's decoding of host frames on channel 5: the frame check and, for
// a service frame, the characteristic values of its data. Seed corpus: corpus/ beside this file.
// Not part of the regular build.
#include <stddef.h>
#include <stdint.h>

#include "services/ble/ble_i.h"
#include "services/ble/service/ble_service.h"

namespace {

bool visit(uint8_t index, const uint8_t* value, uint8_t length, void* context) {
  // Touch every byte the walk hands out: it must lie inside the input.
  auto* sum = static_cast<unsigned*>(context);
  *sum += index;
  for (uint8_t i = 0; i < length; i++) {
    *sum += value[i];
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BleIntercomFrameGeneric header = {};
  if (ble_frame_check(data, size, &header) != nullptr) {
    return 0;
  }
  unsigned sum = 0;
  (void)ble_service_data_foreach(data + BLE_FRAME_HEADER_SIZE, header.data_size, visit, &sum);
  return static_cast<int>(sum & 0);
}
