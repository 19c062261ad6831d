// A register of a simulated device: reading or writing it reaches the device model, so the
// hardware layer's register code is the chip's code.
#pragma once

#include <stdint.h>

#if defined(__arm__)

// On the chip a register is a word of the device's memory: reads and writes are loads and
// stores (the chip build compiles the hardware layer's register code as it runs there).
class SimRegister {
 public:
  using ReadFn = uint32_t (*)(uint32_t device, uint32_t offset);
  using WriteFn = void (*)(uint32_t device, uint32_t offset, uint32_t value);

  SimRegister(ReadFn, WriteFn, uint32_t, uint32_t) : value_(0) {}
  SimRegister(const SimRegister&) = delete;

  operator uint32_t() const { return value_; }
  SimRegister& operator=(uint32_t value) {
    value_ = value;
    return *this;
  }
  SimRegister& operator|=(uint32_t bits) { return *this = static_cast<uint32_t>(*this) | bits; }
  SimRegister& operator&=(uint32_t bits) { return *this = static_cast<uint32_t>(*this) & bits; }

 private:
  volatile uint32_t value_;
};

#else

// A 32-bit register of a simulated device.
class SimRegister {
 public:
  using ReadFn = uint32_t (*)(uint32_t device, uint32_t offset);
  using WriteFn = void (*)(uint32_t device, uint32_t offset, uint32_t value);

  constexpr SimRegister(ReadFn read, WriteFn write, uint32_t device, uint32_t offset)
      : read_(read), write_(write), device_(device), offset_(offset) {}
  SimRegister(const SimRegister&) = delete;

  operator uint32_t() const { return read_(device_, offset_); }
  SimRegister& operator=(uint32_t value) {
    write_(device_, offset_, value);
    return *this;
  }
  SimRegister& operator|=(uint32_t bits) { return *this = static_cast<uint32_t>(*this) | bits; }
  SimRegister& operator&=(uint32_t bits) { return *this = static_cast<uint32_t>(*this) & bits; }

 private:
  ReadFn read_;
  WriteFn write_;
  uint32_t device_;
  uint32_t offset_;
};

#endif  // __arm__
