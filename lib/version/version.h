/// The build's version record: one constant instance per build. The accessors take a record and
/// return one field; given null they return the running build's own value.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint16_t magic;  ///< 0xBE40
  uint8_t major;
  uint8_t minor;
  const char* git_hash;
  const char* git_branch;
  const char* build_date;  ///< year-month-day
  const char* version;     ///< "unknown" for a development build
  uint8_t target;
  bool build_is_dirty;
  const char* firmware_origin;  ///< "Official"
  const char* git_origin;
} Version;

const Version* version_get(void);
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);

#ifdef __cplusplus
}
#endif
