/// The record registry: services publish their main object under a fixed name, and any thread
/// opens it by name, waiting until it has been created. Records are never withdrawn. Thread-only.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Creates the registry. Called once from qoro_init, before the scheduler starts.
void qoro_record_init(void);
/// Publishes `data` under `name`. Misuse: no registry, null name, a name created before.
void qoro_record_create(const char* name, void* data);
/// Returns the object published under `name`, waiting as long as it takes. Misuse: no registry,
/// null name.
void* qoro_record_open(const char* name);
/// Declares that the caller no longer uses the record. Misuse: no registry, null name, unknown
/// name.
void qoro_record_close(const char* name);

#ifdef __cplusplus
}
#endif
