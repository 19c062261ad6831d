// Random numbers from the hardware random number generator.
#include "qoro_hal/qoro_hal_random.h"

#include <si917_device.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro_hal/qoro_hal_bus.h"

extern "C" void qoro_hal_random_init(void) {
  QORO_LOG_D("RNG", "Initializing RNG");
  qoro_hal_bus_enable(QoroHalBusHWRNG_PCLK);
}

extern "C" void qoro_hal_random_fill_buf(uint8_t* buf, size_t len) {
  qoro_check(buf != nullptr || len == 0);
  qoro_check(qoro_hal_bus_is_enabled(QoroHalBusHWRNG_PCLK));
  // One caller at a time: a second caller's stop would otherwise cut the first one's words.
  const __QoroCriticalInfo critical = __qoro_critical_enter();
  HWRNG->HWRNG_CTRL_REG = HWRNG_TRUE_RANDOM_ENABLE;
  for (size_t offset = 0; offset < len; offset += 4) {
    const uint32_t word = HWRNG->HWRNG_RAND_NUM_REG;
    const size_t count = len - offset < 4 ? len - offset : 4;
    for (size_t i = 0; i < count; i++) {
      buf[offset + i] = static_cast<uint8_t>(word >> (8 * i));
    }
  }
  HWRNG->HWRNG_CTRL_REG = 0;
  __qoro_critical_exit(critical);
}
