// The firmware runtime inside a fuzzing process. libFuzzer owns the process's main thread; the
// firmware's code runs on its own threads, so a fuzz target hands each input to a firmware thread
// that lives as long as the process (booted once, on first use, the way the unit-test harness
// boots it).
//
// Two ways to boot:
// - fuzz_runtime_call: the runtime alone (kernel, heap, log), for decoders that only need the
//   firmware heap and a firmware thread;
// - fuzz_device_*: the whole co-processor (every service, the simulated network processor and
//   NVM3 in a temporary state directory), the link synced by a host played here, so that a
//   channel's receive callback runs with its service's real context.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

// Runs `body` on the fuzzing firmware thread (booting the runtime on first use) and returns when
// it has returned.
void fuzz_runtime_call(const std::function<void()>& body);

// The same, on a runtime whose hardware layer has been set up (serial ports, pins, interrupts)
// as the start-up thread sets it up, without any service.
void fuzz_hal_call(const std::function<void()>& body);

// Boots the whole co-processor once (the first call) and completes the link's first sync.
void fuzz_device_boot();

// The files of `dir` (a state directory, say with factory data in the key storage) are copied
// into the device's state directory before it boots. Call before fuzz_device_boot.
void fuzz_device_seed_state(const std::string& dir);

// Hands `size` bytes to the receive callback `channel` has registered, on a firmware thread (as
// the intercom's receive thread does: one payload at a time), then waits until every firmware
// thread is idle again, so that what the payload set off has run. A channel without a receiver
// drops the payload, as the intercom does. `size` is clamped to the frame's 1019 data bytes.
void fuzz_device_deliver(uint8_t channel, const uint8_t* data, size_t size);
