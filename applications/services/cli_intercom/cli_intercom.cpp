// Command-line sessions over intercom channel 4.
#include "services/cli_intercom/cli_intercom.h"

#include <stdlib.h>
#include <string.h>

#include "cli/cli_registry.h"
#include "cli/shell/cli_shell.h"
#include "containers/pipe.h"
#include "qoro/core/check.h"
#include "qoro/core/event_flag.h"
#include "qoro/core/event_loop.h"
#include "qoro/core/log.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/pubsub.h"
#include "qoro/core/record.h"
#include "qoro/core/stream_buffer.h"
#include "services/cli_r5k/cli_commands.h"
#include "services/intercom/intercom.h"

namespace {

constexpr const char* kTag = "CliIntercom";
constexpr size_t kMaxPayload = 63;
constexpr size_t kRxStreamSize = 252;
constexpr size_t kPipeCapacity = 1024;
constexpr size_t kToPipeChunk = 126;
constexpr uint8_t kStatusDisconnect = 0x40;
constexpr uint8_t kStatusData = 0x80;
constexpr QoroWait kDisconnectTimeout = 100;

typedef enum : uint8_t {
  CliIntercomInternalEventTypeProtocolSpawn = 0,
  CliIntercomInternalEventTypeProtocolDisconnect = 1,
  CliIntercomInternalEventTypeApiSpawn = 2,
  CliIntercomInternalEventTypeApiJoin = 3,
} CliIntercomInternalEventType;

struct CliIntercomInternalEvent {
  CliIntercomInternalEventType type;
  QoroEventFlag* api_lock;
  PipeSide* pipe;
  uint32_t reserved;
};
static_assert(sizeof(CliIntercomInternalEvent) == 16);

}  // namespace

struct CliIntercom {
  Intercom* intercom;
  CliRegistry* registry;
  QoroMessageQueue* msg_queue;
  QoroStreamBuffer* intercom_rx_stream;
  QoroEventLoop* event_loop;
  CliShell* cli_shell;
  PipeSide* own_pipe;
  QoroEventFlag* join_lock;
  // Whether the host holds a session: set by its Spawn, cleared by either side's Disconnect
  // before that Disconnect is sent or queued, so that a Spawn right after it is accepted.
  volatile bool session;
  // Syncs of the link so far (atomic: counted on "IntercomSrv", read on the receive thread), and
  // the count when the session was spawned.
  uint32_t syncs;
  uint32_t session_syncs;
  // The shell's input pipe was full: `intercom_rx_stream` is not listened to until the shell
  // has read some of it (service thread only).
  bool is_rx_paused;
};

namespace {

// Sends one channel-4 message; true when all bytes were handed over.
bool send_message(CliIntercom* cli, const uint8_t* message, size_t size, QoroWait timeout) {
  return intercom_tx(cli->intercom,
                     IntercomChannelCli,
                     message,
                     size,
                     timeout == 0 ? QoroWaitForever : timeout) == size;
}

void post_event(CliIntercom* cli, CliIntercomInternalEventType type) {
  CliIntercomInternalEvent event = {type, nullptr, nullptr, 0};
  qoro_check(qoro_message_queue_put(cli->msg_queue, &event, 0) == QoroStatusOk);
}

// On the intercom receive thread: classify, queue, never crash on what the host sends.
void cli_intercom_intercom_rx_callback(const void* data, size_t size, void* context) {
  auto* cli = static_cast<CliIntercom*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size == 0) {
    QORO_LOG_W(kTag, "Empty frame dropped");
    return;
  }
  const auto type = static_cast<CliIntercomMessageType>(bytes[0] >> 6);
  const size_t length = bytes[0] & 0x3F;
  if (size != 1 + length || type == CliIntercomMessageTypeMAX ||
      (type != CliIntercomMessageTypeData && length != 0) ||
      (type == CliIntercomMessageTypeData && length == 0)) {
    QORO_LOG_W(kTag, "Malformed message dropped: status 0x%02x, size %zu", bytes[0], size);
    return;
  }
  switch (type) {
    case CliIntercomMessageTypeSpawn: {
      const uint32_t syncs = __atomic_load_n(&cli->syncs, __ATOMIC_SEQ_CST);
      if (cli->session && cli->session_syncs == syncs) {
        QORO_LOG_W(kTag, "Spawn while a session is open dropped");
        return;
      }
      if (cli->session) {
        // The link was synced since that session began: the host that spawns now has lost it
        // (it restarted, say). The old session ends (and what runs in it) before the new one.
        QORO_LOG_I(kTag, "Spawn after a re-sync: the old session ends");
      }
      cli->session = true;
      cli->session_syncs = syncs;
      post_event(cli, CliIntercomInternalEventTypeProtocolSpawn);
      return;
    }
    case CliIntercomMessageTypeDisconnect:
      if (!cli->session) {
        QORO_LOG_W(kTag, "Disconnect without a session dropped");
        return;
      }
      cli->session = false;
      post_event(cli, CliIntercomInternalEventTypeProtocolDisconnect);
      return;
    default:
      break;
  }
  if (!cli->session) {
    QORO_LOG_W(kTag, "Data without a session dropped");
    return;
  }
  size_t sent = 0;
  while (sent < length) {
    sent += qoro_stream_buffer_send(
        cli->intercom_rx_stream, bytes + 1 + sent, length - sent, QoroWaitForever);
  }
}

void cli_intercom_intercom_rx_handler(QoroEventLoopObject* object, void* context);

void listen_to_host(CliIntercom* cli) {
  qoro_event_loop_subscribe_stream_buffer(cli->event_loop,
                                          cli->intercom_rx_stream,
                                          QoroEventLoopEventIn,
                                          cli_intercom_intercom_rx_handler,
                                          cli);
}

// The shell has read from its full input pipe: take the host's bytes again.
void cli_intercom_pipe_space_freed(PipeSide* pipe, void* context) {
  auto* cli = static_cast<CliIntercom*>(context);
  pipe_set_space_freed_callback(pipe, nullptr, 0);
  cli->is_rx_paused = false;
  listen_to_host(cli);
}

// Host bytes to the shell.
void cli_intercom_intercom_rx_handler(QoroEventLoopObject* object, void* context) {
  auto* cli = static_cast<CliIntercom*>(context);
  auto* stream = static_cast<QoroStreamBuffer*>(object);
  if (cli->own_pipe == nullptr) {
    // Bytes that arrived for a session that is already gone.
    uint8_t discard[32];
    qoro_stream_buffer_receive(stream, discard, sizeof(discard), 0);
    return;
  }
  size_t n = qoro_stream_buffer_bytes_available(stream);
  size_t space = pipe_spaces_available(cli->own_pipe);
  if (space < n) {
    n = space;
  }
  if (n > kToPipeChunk) {
    n = kToPipeChunk;
  }
  if (n == 0) {
    // The shell's input is full (a command that does not read runs, and the host keeps
    // typing). The stream's subscription is level-triggered: it would run again at once and
    // spin. So the stream is left alone until the shell makes room; its bytes wait there, and
    // behind them the intercom receive thread and RTS hold the host back.
    qoro_event_loop_unsubscribe(cli->event_loop, stream);
    cli->is_rx_paused = true;
    pipe_set_space_freed_callback(cli->own_pipe, cli_intercom_pipe_space_freed, 0);
    return;
  }
  uint8_t buffer[kToPipeChunk];
  qoro_check(qoro_stream_buffer_receive(stream, buffer, n, 0) == n);
  pipe_send(cli->own_pipe, buffer, n);
}

// Shell output to the host.
void cli_intercom_data_from_pipe(PipeSide* pipe, void* context) {
  auto* cli = static_cast<CliIntercom*>(context);
  size_t n = pipe_bytes_available(pipe);
  if (n > kMaxPayload) {
    n = kMaxPayload;
  }
  if (n == 0) {
    return;
  }
  uint8_t message[1 + kMaxPayload];
  message[0] = static_cast<uint8_t>(kStatusData | n);
  qoro_check(pipe_receive(pipe, message + 1, n) == n);
  send_message(cli, message, 1 + n, 0);
}

void session_teardown(CliIntercom* cli) {
  qoro_check(cli->own_pipe != nullptr);
  pipe_detach_from_event_loop(cli->own_pipe);
  pipe_free(cli->own_pipe);
  cli->own_pipe = nullptr;
  if (cli->is_rx_paused) {
    // No room will be made any more: what the host sent for this session is dropped.
    cli->is_rx_paused = false;
    listen_to_host(cli);
  }
  if (cli->join_lock != nullptr) {
    qoro_event_flag_set(cli->join_lock, 0x1);
    cli->join_lock = nullptr;
  }
  qoro_check(cli->cli_shell != nullptr);
  cli_shell_join(cli->cli_shell);
  cli_shell_free(cli->cli_shell);
  cli->cli_shell = nullptr;
}

// The shell ended on its own: tell the host, tear down.
void cli_intercom_pipe_broken(PipeSide* pipe, void* context) {
  (void)pipe;
  auto* cli = static_cast<CliIntercom*>(context);
  cli->session = false;
  const uint8_t message = kStatusDisconnect;
  send_message(cli, &message, 1, kDisconnectTimeout);
  session_teardown(cli);
}

void session_spawn(CliIntercom* cli) {
  qoro_check(cli->own_pipe == nullptr && cli->cli_shell == nullptr);
  PipeSideBundle pipe = pipe_alloc(kPipeCapacity, 1);
  cli->own_pipe = pipe.alices_side;
  pipe_attach_to_event_loop(cli->own_pipe, cli->event_loop);
  pipe_set_callback_context(cli->own_pipe, cli);
  pipe_set_data_arrived_callback(cli->own_pipe, cli_intercom_data_from_pipe, 0);
  pipe_set_broken_callback(cli->own_pipe, cli_intercom_pipe_broken, QoroEventLoopEventFlagEdge);
  cli->cli_shell = cli_shell_alloc(cli_main_motd, nullptr, pipe.bobs_side, cli->registry, nullptr);
  cli_shell_free_pipe_on_exit(cli->cli_shell);
  cli_shell_set_prompt(cli->cli_shell, "917");
  cli_shell_start(cli->cli_shell);
}

// On "IntercomSrv", before any frame after the sync is received: counts the syncs.
void cli_intercom_link_event(const void* message, void* context) {
  auto* cli = static_cast<CliIntercom*>(context);
  const auto* event = static_cast<const IntercomEvent*>(message);
  if (event->type == IntercomEventTypeSyncStateChanged && event->is_in_sync) {
    __atomic_add_fetch(&cli->syncs, 1, __ATOMIC_SEQ_CST);
  }
}

void cli_intercom_msg_handler(QoroEventLoopObject* object, void* context) {
  auto* cli = static_cast<CliIntercom*>(context);
  CliIntercomInternalEvent event;
  qoro_check(qoro_message_queue_get(static_cast<QoroMessageQueue*>(object), &event, 0) ==
             QoroStatusOk);
  switch (event.type) {
    case CliIntercomInternalEventTypeProtocolSpawn:
      QORO_LOG_D(kTag, "ProtocolSpawn");
      if (cli->own_pipe != nullptr) {
        // The previous session is still being torn down (its shell has not ended yet).
        session_teardown(cli);
      }
      session_spawn(cli);
      break;
    case CliIntercomInternalEventTypeProtocolDisconnect:
      QORO_LOG_D(kTag, "ProtocolDisconnect");
      if (cli->own_pipe == nullptr) {
        // The shell ended on its own and the session is gone already.
        break;
      }
      session_teardown(cli);
      break;
    default:
      if (event.api_lock != nullptr) {
        qoro_event_flag_set(event.api_lock, 0x1);
      }
      break;
  }
}

CliIntercom* cli_intercom_alloc() {
  auto* cli = static_cast<CliIntercom*>(malloc(sizeof(CliIntercom)));
  cli->registry = static_cast<CliRegistry*>(qoro_record_open("cli"));
  cli->intercom = static_cast<Intercom*>(qoro_record_open("intercom"));
  cli->event_loop = qoro_event_loop_alloc();
  cli->msg_queue = qoro_message_queue_alloc(4, sizeof(CliIntercomInternalEvent));
  qoro_event_loop_subscribe_message_queue(
      cli->event_loop, cli->msg_queue, QoroEventLoopEventIn, cli_intercom_msg_handler, cli);
  cli->intercom_rx_stream = qoro_stream_buffer_alloc(kRxStreamSize, 1);
  cli->is_rx_paused = false;
  listen_to_host(cli);
  cli->syncs = 0;
  cli->session_syncs = 0;
  qoro_pubsub_subscribe(intercom_get_pubsub(cli->intercom), cli_intercom_link_event, cli);
  intercom_set_rx_callback(
      cli->intercom, IntercomChannelCli, cli_intercom_intercom_rx_callback, cli);
  qoro_record_create("cli_intercom", cli);
  return cli;
}

}  // namespace

extern "C" int32_t cli_intercom_srv(void* context) {
  (void)context;
  CliIntercom* cli = cli_intercom_alloc();
  qoro_event_loop_run(cli->event_loop);
  qoro_crash("CliIntercom event loop returned");
}
