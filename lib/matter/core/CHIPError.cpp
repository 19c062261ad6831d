/*
 * Turns a ChipError into log text by a linear scan of a fixed table of codes and names. If no
 * entry matches, the code is printed in hexadecimal into one function-local static buffer. The
 * table is keyed by the full 32-bit integer, so a code from any range or part matches only the
 * entry with exactly that value. For example, 0x201 is part 2 code 1.
 */
#include "matter/core/CHIPError.h"

#include <stdio.h>

namespace chip {

namespace {

struct ErrorName {
  uint32_t code;
  const char* name;
};

// The codes the stack itself returns, for readable logs.
constexpr ErrorName kErrorNames[] = {
    {0x00, "No Error"},
    {0x03, "Incorrect state"},
    {0x04, "Message too long"},
    {0x05, "Recursion depth limit reached"},
    {0x0B, "No memory"},
    {0x0D, "Message incomplete"},
    {0x13, "Integrity check failed"},
    {0x14, "Invalid signature"},
    {0x19, "Buffer too small"},
    {0x1C, "State not initialized"},
    {0x1E, "Invalid string length"},
    {0x21, "End of TLV"},
    {0x22, "TLV underrun"},
    {0x23, "Invalid TLV element"},
    {0x24, "Invalid TLV tag"},
    {0x25, "Unknown implicit TLV tag"},
    {0x26, "Wrong TLV type"},
    {0x27, "TLV container open"},
    {0x2A, "Invalid message length"},
    {0x2C, "Unexpected TLV element"},
    {0x2D, "Not Implemented"},
    {0x2F, "Invalid argument"},
    {0x4F, "Version mismatch"},
    {0x6C, "Unsupported CHIP feature"},
    {0x78, "Unsupported certificate format"},
    {0x8F, "Invalid integer value"},
    {0x9F, "Persisted storage failed"},
    {0xA0, "Persisted storage value not found"},
    {0xAC, "Internal error"},
    {0x201, "Config not found"},
};

}  // namespace

const char* ChipError::Format() const {
  for (const ErrorName& entry : kErrorNames) {
    // The comparison is on the whole integer, so the same low byte in another range or part does
    // not match.
    if (entry.code == mError) {
      return entry.name;
    }
  }
  // Each call with an unknown code overwrites the same buffer, so an earlier result changes.
  static char text[20];
  // "Error 0x" plus eight hex digits is 16 characters, which with the NUL fits in 20. For example,
  // 0x05000012 gives "Error 0x05000012".
  snprintf(text, sizeof(text), "Error 0x%08lX", static_cast<unsigned long>(mError));
  return text;
}

}  // namespace chip
