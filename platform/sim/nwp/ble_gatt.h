// The network processor's GATT server: the attribute database (its own GAP and GATT services,
// then the services the application adds) and the attribute protocol's server side, which
// decodes the peer's ATT PDUs and answers them as the protocol defines, with error responses.
// Also the UUIDs and ATT constants the centrals on the simulated air share. Not thread-safe: the
// controller calls it under its lock.
#pragma once

#include <stdint.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim_ble {

// ATT opcodes.
enum AttOpcode : uint8_t {
  kAttErrorRsp = 0x01,
  kAttExchangeMtuReq = 0x02,
  kAttExchangeMtuRsp = 0x03,
  kAttFindInformationReq = 0x04,
  kAttFindInformationRsp = 0x05,
  kAttFindByTypeValueReq = 0x06,
  kAttFindByTypeValueRsp = 0x07,
  kAttReadByTypeReq = 0x08,
  kAttReadByTypeRsp = 0x09,
  kAttReadReq = 0x0A,
  kAttReadRsp = 0x0B,
  kAttReadBlobReq = 0x0C,
  kAttReadBlobRsp = 0x0D,
  kAttReadMultipleReq = 0x0E,
  kAttReadMultipleRsp = 0x0F,
  kAttReadByGroupTypeReq = 0x10,
  kAttReadByGroupTypeRsp = 0x11,
  kAttWriteReq = 0x12,
  kAttWriteRsp = 0x13,
  kAttPrepareWriteReq = 0x16,
  kAttExecuteWriteReq = 0x18,
  kAttExecuteWriteRsp = 0x19,
  kAttHandleValueNtf = 0x1B,
  kAttHandleValueInd = 0x1D,
  kAttHandleValueCfm = 0x1E,
  kAttWriteCmd = 0x52,
  kAttSignedWriteCmd = 0xD2,
};
// Bit 6 of an opcode marks a command (no response).
inline constexpr uint8_t kAttCommandFlag = 0x40;

// ATT error codes.
enum AttError : uint8_t {
  kAttErrInvalidHandle = 0x01,
  kAttErrReadNotPermitted = 0x02,
  kAttErrWriteNotPermitted = 0x03,
  kAttErrInvalidPdu = 0x04,
  kAttErrRequestNotSupported = 0x06,
  kAttErrInvalidOffset = 0x07,
  kAttErrAttributeNotFound = 0x0A,
  kAttErrInvalidAttributeValueLength = 0x0D,
  kAttErrUnsupportedGroupType = 0x10,
};
// The name of an ATT error code ("invalid attribute value length"), or "unknown".
const char* att_error_name(uint8_t code);

inline constexpr uint16_t kAttDefaultMtu = 23;
// The longest attribute value.
inline constexpr uint16_t kAttMaxValue = 512;

// Attribute types.
inline constexpr uint16_t kUuidPrimaryService = 0x2800;
inline constexpr uint16_t kUuidSecondaryService = 0x2801;
inline constexpr uint16_t kUuidCharacteristic = 0x2803;
inline constexpr uint16_t kUuidCccd = 0x2902;
inline constexpr uint16_t kUuidGapService = 0x1800;
inline constexpr uint16_t kUuidGattService = 0x1801;
inline constexpr uint16_t kUuidDeviceName = 0x2A00;
inline constexpr uint16_t kUuidAppearance = 0x2A01;
inline constexpr uint16_t kUuidServiceChanged = 0x2A05;

// Characteristic properties.
inline constexpr uint8_t kPropRead = 0x02;
inline constexpr uint8_t kPropWriteNoResponse = 0x04;
inline constexpr uint8_t kPropWrite = 0x08;
inline constexpr uint8_t kPropNotify = 0x10;
inline constexpr uint8_t kPropIndicate = 0x20;

// A 16- or 128-bit UUID, its octets in the attribute protocol's order (least significant first).
struct Uuid {
  std::vector<uint8_t> le;

  static Uuid from16(uint16_t value) { return Uuid{{uint8_t(value), uint8_t(value >> 8)}}; }
  bool operator==(const Uuid&) const = default;
  bool is16() const { return le.size() == 2; }
  uint16_t value16() const { return is16() ? static_cast<uint16_t>(le[0] | le[1] << 8) : 0; }
  // "2A19", or "6E400001-B5A3-F393-E0A9-E50E24DCCA9E".
  std::string text() const;
  // Reads text()'s forms (any case); nullopt otherwise.
  static std::optional<Uuid> parse(const std::string& text);
};

// Whether two UUIDs are the same (a 16-bit UUID equals its form on the Bluetooth base UUID).
bool uuid_equal(const Uuid& a, const Uuid& b);

struct Attribute {
  uint16_t handle = 0;
  Uuid type;
  std::vector<uint8_t> value;
  uint16_t max_length = 0;
  uint8_t properties = 0;     // kProp* (for declarations and descriptors: read and write access)
  bool application = false;   // added by the application (its writes are reported)
  bool app_response = false;  // the application answers the peer's writes
  const void* service = nullptr;
};

class GattDatabase {
 public:
  static constexpr uint16_t kMaxAttributes = 200;

  // Empties the database and builds the network processor's own services: GAP (1: service,
  // 2/3: Device Name `name`, 4/5: Appearance) and GATT (6: service, 7/8/9: Service Changed with
  // its client configuration).
  void reset(const std::string& name);

  // Adds a primary service after every attribute; returns its start handle, or 0 when full.
  // `handler` names the service for add_attribute.
  uint16_t add_service(const Uuid& uuid, const void** handler);
  // Adds an attribute of `service` at `handle`, which must directly follow the service's
  // attributes. Returns 0 or an ATT-style status: kAttErrInvalidHandle for a wrong handle or
  // service, 0x11 when the database is full, kAttErrInvalidAttributeValueLength for a value over
  // 240 octets.
  uint8_t add_attribute(const void* service,
                        uint16_t handle,
                        const Uuid& type,
                        uint8_t properties,
                        std::span<const uint8_t> value,
                        bool app_response);

  Attribute* find(uint16_t handle);
  const std::vector<Attribute>& attributes() const { return attributes_; }
  // Clears every client characteristic configuration (a new connection starts unsubscribed).
  void clear_cccds();

 private:
  uint16_t group_end(size_t index) const;
  std::vector<Attribute> attributes_;
  // The service attributes may still be added to, and its next free handle.
  const void* open_service_ = nullptr;
  uint16_t next_handle_ = 1;

  friend class AttServer;
};

// What a peer's PDU caused.
struct AttOutcome {
  std::vector<uint8_t> response;  // the PDU to send back now (empty: none now)
  bool response_held = false;     // a write response waits for the application
  bool write = false;             // an attribute of the application was written, or the peer
                                  // notified or indicated a value: report it
  uint8_t write_kind = 0;         // 0 command, 2 request, 3 notification, 4 indication
  uint16_t handle = 0;
  std::vector<uint8_t> value;
  std::optional<uint16_t> peer_mtu;          // the peer's Exchange MTU request offered this MTU
  bool confirmation = false;                 // the peer confirmed our indication
  std::optional<uint16_t> mtu_response;      // the peer answered our Exchange MTU request
  std::optional<uint8_t> error_for_request;  // the peer refused our request (its opcode)
};

class AttServer {
 public:
  explicit AttServer(GattDatabase& database) : db_(database) {}
  // Our receive MTU, offered in Exchange MTU responses.
  static constexpr uint16_t kServerMtu = 240;

  // Decodes one PDU of the peer at the connection's `mtu`.
  AttOutcome handle(std::span<const uint8_t> pdu, uint16_t mtu);

  static std::vector<uint8_t> error(uint8_t request, uint16_t handle, uint8_t code);

 private:
  AttOutcome find_information(std::span<const uint8_t> pdu, uint16_t mtu);
  AttOutcome find_by_type_value(std::span<const uint8_t> pdu, uint16_t mtu);
  AttOutcome read_by_type(std::span<const uint8_t> pdu, uint16_t mtu);
  AttOutcome read(std::span<const uint8_t> pdu, uint16_t mtu);
  AttOutcome read_multiple(std::span<const uint8_t> pdu, uint16_t mtu);
  AttOutcome read_by_group_type(std::span<const uint8_t> pdu, uint16_t mtu);
  AttOutcome write(std::span<const uint8_t> pdu, uint16_t mtu, bool command);
  uint8_t check_write(const Attribute& attribute, size_t length, bool command) const;

  GattDatabase& db_;
};

}  // namespace sim_ble
