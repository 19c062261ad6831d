/// lwIP's operating-system types over the firmware runtime: a mutex, a semaphore and a mailbox
/// each hold one runtime object; null means "not created".
#pragma once


#ifdef __cplusplus
extern "C" {
#endif

typedef struct QoroMutex QoroMutex;
typedef struct QoroSemaphore QoroSemaphore;
typedef struct QoroMessageQueue QoroMessageQueue;
typedef struct QoroThread QoroThread;

typedef struct {
  QoroMutex* mutex;
} sys_mutex_t;

typedef struct {
  QoroSemaphore* semaphore;
} sys_sem_t;

typedef struct {
  QoroMessageQueue* queue;
} sys_mbox_t;

typedef QoroThread* sys_thread_t;

typedef int sys_prot_t;

#define SYS_MBOX_NULL NULL
#define SYS_SEM_NULL NULL

#ifdef __cplusplus
}
#endif
