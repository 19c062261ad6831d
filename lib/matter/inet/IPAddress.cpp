/*
 * Converts IPv6 addresses between their 16 bytes in network order and text. ToString prints eight
 * big-endian 16-bit groups in lower-case hex and shortens the longest zero run to "::". FromString
 * parses colon-separated hex groups with at most one "::" and writes the address only when the
 * whole text is valid.
 */
#include "matter/inet/IPAddress.h"

#include <stdio.h>

namespace chip {
namespace Inet {

const IPAddress IPAddress::Any;

char* IPAddress::ToString(char* buf, size_t buf_size) const {
  // A null or empty buffer gets nothing written and is returned as given.
  if (buf == nullptr || buf_size == 0) {
    return buf;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; i++) {
    groups[i] = static_cast<uint16_t>((Addr[2 * i] << 8) | Addr[2 * i + 1]);
  }
  // The longest run of at least two zero groups becomes "::" (the first one on a tie).
  int best_start = -1;
  int best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) {
      j++;
    }
    // A strictly longer run wins, so the first of equal runs is kept, and a lone zero group prints
    // as "0". Example: fe80 0 0 0 76 78ff fe12 3456 gives "fe80::76:78ff:fe12:3456".
    if (j - i > best_length && j - i >= 2) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  char text[kMaxStringLength];
  size_t used = 0;
  for (int i = 0; i < 8; i++) {
    if (i == best_start) {
      used += static_cast<size_t>(snprintf(text + used, sizeof(text) - used, "::"));
      // Skips the rest of the run; the loop's own i++ moves past its last group.
      i += best_length - 1;
      continue;
    }
    // No colon is added before the first group or right after "::".
    const bool after_gap = used > 0 && text[used - 1] == ':';
    used += static_cast<size_t>(snprintf(
        text + used, sizeof(text) - used, "%s%x", i == 0 || after_gap ? "" : ":", groups[i]));
  }
  // Built in a full-size buffer first, then copied, so a short buf gets a truncated but terminated
  // string.
  snprintf(buf, buf_size, "%s", text);
  return buf;
}

namespace {

// Returns -1 for any non-hex character, the terminator included, which ends a group.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

bool IPAddress::FromString(const char* text, IPAddress& out) {
  if (text == nullptr) {
    return false;
  }
  uint16_t head[8] = {};
  uint16_t tail[8] = {};
  int head_count = 0;
  int tail_count = 0;
  bool gap = false;
  const char* p = text;
  // A leading "::" is taken here because the loop expects a group before each colon.
  if (p[0] == ':' && p[1] == ':') {
    gap = true;
    p += 2;
  }
  while (*p != '\0') {
    int value = 0;
    int digits = 0;
    while (HexValue(*p) >= 0) {
      value = value * 16 + HexValue(*p);
      p++;
      // More than four digits cannot fit a 16-bit group.
      if (++digits > 4) {
        return false;
      }
    }
    if (digits == 0) {
      return false;
    }
    // Checked before the store, so head and tail together never exceed eight entries.
    if (head_count + tail_count >= 8) {
      return false;
    }
    (gap ? tail[tail_count++] : head[head_count++]) = static_cast<uint16_t>(value);
    if (*p == '\0') {
      break;
    }
    if (*p != ':') {
      return false;
    }
    p++;
    if (*p == ':') {
      if (gap) {
        return false;
      }
      gap = true;
      p++;
    } else if (*p == '\0') {
      return false;
    }
  }
  if (!gap && head_count != 8) {
    return false;
  }
  // With "::" at most seven groups may be given, since it stands for at least one zero group. "::"
  // alone yields all zeros.
  if (gap && head_count + tail_count > 7) {
    return false;
  }
  uint16_t groups[8] = {};
  for (int i = 0; i < head_count; i++) {
    groups[i] = head[i];
  }
  for (int i = 0; i < tail_count; i++) {
    // Tail groups are aligned to the end, so "fe80::1" gives fe80, six zero groups, then 1.
    groups[8 - tail_count + i] = tail[i];
  }
  for (int i = 0; i < 8; i++) {
    out.Addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out.Addr[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return true;
}

}  // namespace Inet
}  // namespace chip
