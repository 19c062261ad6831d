// QoroString over the standard string with the firmware heap's allocator: the standard string
// keeps short texts inside the object and moves longer ones to a heap buffer.
#include "qoro/core/string.h"

#include <stdint.h>
#include <stdio.h>

#include <new>
#include <string>

#include "qoro/core/allocator.h"
#include "qoro/core/check.h"
#include "qoro/core/memmgr.h"

using QoroStdString = std::basic_string<char, std::char_traits<char>, QoroAllocator<char>>;

// Wraps the standard string so that C code can hold it as an opaque pointer; its memory comes from
// the firmware heap through QoroAllocator.
struct QoroString {
  QoroStdString text;
};

// A broken precondition of a string operation: crashes with the failed condition as the message.
#define QORO_STRING_REQUIRE(condition)       \
  do {                                       \
    if (__builtin_expect(!(condition), 0)) { \
      qoro_crash(#condition);                \
    }                                        \
  } while (0)

namespace {

// The object is placement-constructed in pvPortMalloc memory, so it must be released by
// qoro_string_free, which runs the destructor before vPortFree.
QoroString* NewString() { return new (pvPortMalloc(sizeof(QoroString))) QoroString(); }

// Replaces the content of `string` with the formatted text. The text is formatted into the room
// the buffer already has; when it did not fit, the buffer grows to the reported length and the
// text is formatted again.
int Format(QoroString* string, const char* format, va_list args) {
  qoro_check(string != nullptr && format != nullptr);
  QoroStdString& text = string->text;
  // Opens the whole capacity as writable content so that vsnprintf can use it without an
  // allocation.
  text.resize(text.capacity());
  va_list again;
  // vsnprintf consumes `args`, so a copy is taken first for a possible second pass.
  va_copy(again, args);
  // The room includes the place of the terminator, which the buffer keeps behind the last byte.
  const int length = vsnprintf(text.data(), text.size() + 1, format, args);
  // A negative return marks a formatting error.
  qoro_assert(length >= 0);
  // The return is the full length the text needs, even when cut short. Say the capacity is 15 and
  // the text needs 20: the first pass writes 15 characters and returns 20, so fitted is false, the
  // resize grows the content to 20 and the copy formats it again in full. If the text needs 5, the
  // resize cuts the content to those 5.
  const bool fitted = static_cast<size_t>(length) <= text.size();
  text.resize(static_cast<size_t>(length));
  if (!fitted) {
    vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return length;
}

}  // namespace

extern "C" {

QoroString* qoro_string_alloc(void) { return NewString(); }

// Copies the content into a fresh string; the two share nothing afterwards.
QoroString* qoro_string_alloc_set(const QoroString* source) {
  qoro_check(source != nullptr);
  QoroString* string = NewString();
  string->text = source->text;
  return string;
}

QoroString* qoro_string_alloc_set_str(const char* cstr) {
  qoro_check(cstr != nullptr);
  QoroString* string = NewString();
  string->text = cstr;
  return string;
}

void qoro_string_free(QoroString* string) {
  qoro_check(string != nullptr);
  string->~QoroString();
  vPortFree(string);
}

// Takes the text of `source` without copying it, then frees `source`, so the caller must not use
// that handle again; passing the same string twice crashes.
void qoro_string_move(QoroString* destination, QoroString* source) {
  qoro_check(destination != nullptr && source != nullptr && destination != source);
  destination->text = std::move(source->text);
  qoro_string_free(source);
}

void qoro_string_reset(QoroString* string) {
  qoro_check(string != nullptr);
  string->text.clear();
}

void qoro_string_set(QoroString* destination, const QoroString* source) {
  qoro_check(destination != nullptr && source != nullptr);
  destination->text = source->text;
}

void qoro_string_set_str(QoroString* destination, const char* cstr) {
  qoro_check(destination != nullptr && cstr != nullptr);
  destination->text = cstr;
}

void qoro_string_set_n(QoroString* destination,
                       const QoroString* source,
                       size_t offset,
                       size_t length) {
  qoro_check(destination != nullptr && source != nullptr);
  QORO_STRING_REQUIRE(offset <= source->text.size());
  // The substring is built as a separate copy first, so reading and overwriting the same text
  // cannot overlap. `length` is clipped to what remains: offset 2 and length 100 on "hello" give
  // "llo".
  if (destination == source) {
    destination->text = destination->text.substr(offset, length);
    return;
  }
  destination->text.assign(source->text, offset, length);
}

// Stays valid only until the string is next changed or freed.
const char* qoro_string_get_cstr(const QoroString* string) {
  qoro_check(string != nullptr);
  return string->text.c_str();
}

char qoro_string_get_char(const QoroString* string, size_t index) {
  qoro_check(string != nullptr);
  // An index out of range crashes with the condition text instead of reading past the end.
  QORO_STRING_REQUIRE(index < string->text.size());
  return string->text[index];
}

size_t qoro_string_size(const QoroString* string) {
  qoro_check(string != nullptr);
  return string->text.size();
}

bool qoro_string_empty(const QoroString* string) {
  qoro_check(string != nullptr);
  return string->text.empty();
}

void qoro_string_push_back(QoroString* string, char character) {
  qoro_check(string != nullptr);
  string->text.push_back(character);
}

void qoro_string_cat(QoroString* destination, const QoroString* source) {
  qoro_check(destination != nullptr && source != nullptr);
  destination->text.append(source->text);
}

void qoro_string_cat_str(QoroString* destination, const char* cstr) {
  qoro_check(destination != nullptr && cstr != nullptr);
  destination->text.append(cstr);
}

int qoro_string_cmp(const QoroString* a, const QoroString* b) {
  qoro_check(a != nullptr && b != nullptr);
  return a->text.compare(b->text);
}

int qoro_string_cmp_str(const QoroString* a, const char* cstr) {
  qoro_check(a != nullptr && cstr != nullptr);
  return a->text.compare(cstr);
}

bool qoro_string_equal(const QoroString* a, const QoroString* b) {
  qoro_check(a != nullptr && b != nullptr);
  return a->text == b->text;
}

size_t qoro_string_hash(const QoroString* string) {
  qoro_check(string != nullptr);
  // FNV-1a over the bytes.
  uint32_t hash = 2166136261u;
  for (const char byte : string->text) {
    hash = (hash ^ static_cast<uint8_t>(byte)) * 16777619u;
  }
  // Only the 32 bits of the hash state are returned, whatever the width of size_t.
  return hash;
}

size_t qoro_string_search_char(const QoroString* string, char character, size_t start) {
  qoro_check(string != nullptr);
  QORO_STRING_REQUIRE(start <= string->text.size());
  const size_t position = string->text.find(character, start);
  // Not found is reported as QORO_STRING_FAILURE rather than npos; a start equal to the size is
  // allowed and finds nothing.
  return position == QoroStdString::npos ? QORO_STRING_FAILURE : position;
}

size_t qoro_string_search_str(const QoroString* string, const char* cstr, size_t start) {
  qoro_check(string != nullptr && cstr != nullptr);
  QORO_STRING_REQUIRE(start <= string->text.size());
  const size_t position = string->text.find(cstr, start);
  return position == QoroStdString::npos ? QORO_STRING_FAILURE : position;
}

bool qoro_string_start_with(const QoroString* string, const char* prefix) {
  qoro_check(string != nullptr && prefix != nullptr);
  return string->text.starts_with(prefix);
}

// Keeps the first `index` characters; an index at or past the size leaves the string as it is.
void qoro_string_left(QoroString* string, size_t index) {
  qoro_check(string != nullptr);
  if (index < string->text.size()) {
    string->text.resize(index);
  }
}

// Drops the first `index` characters and keeps the rest: "abcdef" with 2 becomes "cdef"; an index
// at or past the size empties it.
void qoro_string_right(QoroString* string, size_t index) {
  qoro_check(string != nullptr);
  if (index >= string->text.size()) {
    string->text.clear();
    return;
  }
  string->text.erase(0, index);
}

// Cuts the front, then keeps `size` characters from the new start: "abcdef" with index 1 and size
// 3 becomes "bcdef", then "bcd".
void qoro_string_mid(QoroString* string, size_t index, size_t size) {
  qoro_string_right(string, index);
  qoro_string_left(string, size);
}

void qoro_string_replace_at(QoroString* string, size_t position, size_t length, const char* cstr) {
  qoro_check(string != nullptr && cstr != nullptr);
  // The replaced range must lie inside the string; the inserted text may be longer or shorter than
  // `length`.
  QORO_STRING_REQUIRE(position <= string->text.size() && length <= string->text.size() - position);
  string->text.replace(position, length, cstr);
}

void qoro_string_trim(QoroString* string, const char* chars) {
  qoro_check(string != nullptr && chars != nullptr);
  QoroStdString& text = string->text;
  // Finding the last kept character first also settles the case where everything is trimmed: with
  // chars " ", "  ab " has its last kept character at 3, erase(4) leaves "  ab" and the front
  // erase removes 2 to give "ab"; a string of only spaces becomes empty.
  const size_t last = text.find_last_not_of(chars);
  if (last == QoroStdString::npos) {
    text.clear();
    return;
  }
  text.erase(last + 1);
  text.erase(0, text.find_first_not_of(chars));
}

// Replaces the content with the formatted text and returns its length, not counting the
// terminator.
int qoro_string_printf(QoroString* string, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = Format(string, format, args);
  va_end(args);
  return length;
}

int qoro_string_vprintf(QoroString* string, const char* format, va_list args) {
  return Format(string, format, args);
}

int qoro_string_cat_printf(QoroString* string, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = qoro_string_cat_vprintf(string, format, args);
  va_end(args);
  return length;
}

// Returns the length of the appended part only, not of the whole string.
int qoro_string_cat_vprintf(QoroString* string, const char* format, va_list args) {
  qoro_check(string != nullptr && format != nullptr);
  // Formatted into a string of its own, so that an argument pointing into `string` stays valid.
  QoroString* formatted = qoro_string_alloc();
  const int length = Format(formatted, format, args);
  string->text.append(formatted->text);
  qoro_string_free(formatted);
  return length;
}

}  // extern "C"
