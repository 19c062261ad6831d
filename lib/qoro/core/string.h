/// QoroString: the runtime's owned, growable, zero-terminated byte string. Short texts live inside
/// the object, longer ones in a heap buffer that the object owns; the creator owns the object and
/// frees it with qoro_string_free. Positions and sizes are in bytes; there is no character-set
/// handling. The formatted operations use the firmware's formatter. A string is not locked: one
/// thread at a time. Allocates from the heap, so nothing here is for interrupt context.
///
/// Misuse (crash): a null string or text argument; a position beyond the end where an operation
/// needs one inside the string (the crash message is the failed condition). Out of memory
/// crashes in the allocator.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The "not found" result of the searches.
#define QORO_STRING_FAILURE ((size_t)-1)

typedef struct QoroString QoroString;

/// An empty string.
QoroString* qoro_string_alloc(void);
/// A new string with a copy of `source`'s content.
QoroString* qoro_string_alloc_set(const QoroString* source);
/// A new string with a copy of `cstr`.
QoroString* qoro_string_alloc_set_str(const char* cstr);
/// Frees the text buffer and the object.
void qoro_string_free(QoroString* string);

/// `destination` takes over `source`'s content; `source` is freed. Misuse: the same string twice.
void qoro_string_move(QoroString* destination, QoroString* source);
/// Makes the string empty.
void qoro_string_reset(QoroString* string);
/// Replaces the content of `destination` with a copy of `source` (which may be the same string).
void qoro_string_set(QoroString* destination, const QoroString* source);
/// Replaces the content of `destination` with a copy of `cstr`.
void qoro_string_set_str(QoroString* destination, const char* cstr);
/// Replaces the content of `destination` with the at most `length` bytes of `source` that start
/// at `offset`. Misuse: `offset` beyond the end of `source`.
void qoro_string_set_n(QoroString* destination,
                       const QoroString* source,
                       size_t offset,
                       size_t length);

/// The zero-terminated content, valid until the next change of the string.
const char* qoro_string_get_cstr(const QoroString* string);
/// The byte at `index`. Misuse: `index` not below the size.
char qoro_string_get_char(const QoroString* string, size_t index);
/// The length in bytes.
size_t qoro_string_size(const QoroString* string);
/// True when the length is 0.
bool qoro_string_empty(const QoroString* string);

/// Appends one byte.
void qoro_string_push_back(QoroString* string, char character);
/// Appends `source`'s content (which may be `destination`'s own).
void qoro_string_cat(QoroString* destination, const QoroString* source);
/// Appends `cstr`.
void qoro_string_cat_str(QoroString* destination, const char* cstr);

/// Byte-wise comparison (bytes as unsigned): negative, 0 or positive like strcmp.
int qoro_string_cmp(const QoroString* a, const QoroString* b);
/// Byte-wise comparison with a zero-terminated text, like strcmp.
int qoro_string_cmp_str(const QoroString* a, const char* cstr);
/// True when both have the same length and bytes.
bool qoro_string_equal(const QoroString* a, const QoroString* b);
/// A hash of the content for in-memory dictionaries; equal strings hash equally. Stable within
/// one run only.
size_t qoro_string_hash(const QoroString* string);

/// The first position >= `start` holding `character`, or QORO_STRING_FAILURE. Misuse: `start`
/// beyond the end.
size_t qoro_string_search_char(const QoroString* string, char character, size_t start);
/// The first position >= `start` where `cstr` begins, or QORO_STRING_FAILURE. Misuse: `start`
/// beyond the end.
size_t qoro_string_search_str(const QoroString* string, const char* cstr, size_t start);
/// True when the string begins with `prefix`.
bool qoro_string_start_with(const QoroString* string, const char* prefix);

/// Keeps the first `index` bytes (no change when the string is shorter).
void qoro_string_left(QoroString* string, size_t index);
/// Keeps the bytes from `index` to the end (empty when `index` >= the length).
void qoro_string_right(QoroString* string, size_t index);
/// qoro_string_right(string, index), then qoro_string_left(string, size).
void qoro_string_mid(QoroString* string, size_t index, size_t size);
/// Replaces the `length` bytes at `position` with `cstr`. Misuse: `position` + `length` beyond
/// the end.
void qoro_string_replace_at(QoroString* string, size_t position, size_t length, const char* cstr);
/// Removes every leading and trailing byte that occurs in the zero-terminated set `chars`.
void qoro_string_trim(QoroString* string, const char* chars);

/// Replaces the content with the formatted text; the arguments must not point into `string`
/// (qoro_string_cat_printf may). Returns the formatted length.
int qoro_string_printf(QoroString* string, const char* format, ...);
/// qoro_string_printf with an argument list.
int qoro_string_vprintf(QoroString* string, const char* format, va_list args);
/// Appends the formatted text. Returns the formatted length.
int qoro_string_cat_printf(QoroString* string, const char* format, ...);
/// qoro_string_cat_printf with an argument list.
int qoro_string_cat_vprintf(QoroString* string, const char* format, va_list args);

#ifdef __cplusplus
}
#endif
