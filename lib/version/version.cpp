/*
 * Holds one constant version record filled from build-time macros and hands out its fields.
 * version_get returns that record, and every field accessor goes through or_own, which replaces a
 * null record with this build's own, so each getter reads either the given record or the running
 * build's.
 */
#include "version/version.h"

#include "version_info.h"

namespace {

const Version kVersion = {
    .magic = 0xBE40,
    .major = 1,
    .minor = 1,
    .git_hash = VYXEL_GIT_HASH,
    .git_branch = VYXEL_GIT_BRANCH,
    .build_date = VYXEL_BUILD_DATE,
    .version = VYXEL_VERSION,
    .target = VYXEL_TARGET,
    .build_is_dirty = VYXEL_BUILD_DIRTY != 0,
    .firmware_origin = "Official",
    .git_origin = VYXEL_GIT_ORIGIN,
};

const Version* or_own(const Version* v) { return v != nullptr ? v : &kVersion; }

}  // namespace

// Returns the record itself, never null.
extern "C" const Version* version_get(void) { return &kVersion; }

extern "C" const char* version_get_githash(const Version* v) { return or_own(v)->git_hash; }

extern "C" const char* version_get_gitbranch(const Version* v) { return or_own(v)->git_branch; }

extern "C" const char* version_get_builddate(const Version* v) { return or_own(v)->build_date; }

extern "C" const char* version_get_version(const Version* v) { return or_own(v)->version; }

extern "C" uint8_t version_get_target(const Version* v) { return or_own(v)->target; }

extern "C" bool version_get_dirty_flag(const Version* v) { return or_own(v)->build_is_dirty; }

extern "C" const char* version_get_firmware_origin(const Version* v) {
  return or_own(v)->firmware_origin;
}

extern "C" const char* version_get_git_origin(const Version* v) { return or_own(v)->git_origin; }
