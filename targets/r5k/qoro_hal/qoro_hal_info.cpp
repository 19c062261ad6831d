// Device information.
#include "qoro_hal/qoro_hal_info.h"

#include <rsi_bt_common_apis.h>
#include <si917_device.h>
#include <sl_wifi.h>
#include <stddef.h>

#include "formatters/sl_rps/sl_rps.h"
#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "version/version.h"

// Gathers facts about the device and hands them to the caller one key/value pair at a time.
// qoro_hal_info_get first allocates the scratch and result strings. nwp_read then asks the network
// processor for its firmware version, BLE address and Wi-Fi MAC. Finally emit_version and emit_mbr
// push every pair through property_value_out in a fixed order. The static_asserts tie the packed
// boot-record struct to the chip's record size and byte offsets, so a shifted field fails the
// build instead of decoding the wrong byte.
static_assert(sizeof(QoroHalInfo917Mbr) == SI917_MBR_SIZE);
static_assert(offsetof(QoroHalInfo917Mbr, nwp_security) == 337);
static_assert(offsetof(QoroHalInfo917Mbr, image_security) == 338);
static_assert(offsetof(QoroHalInfo917Mbr, nwp_encryption) == 343);
static_assert(offsetof(QoroHalInfo917Mbr, m4_security) == 345);
static_assert(offsetof(QoroHalInfo917Mbr, nwp_debug) == 351);
static_assert(offsetof(QoroHalInfo917Mbr, m4_access) == 354);
static_assert(offsetof(QoroHalInfo917Mbr, m4_encryption) == 357);
static_assert(offsetof(QoroHalInfo917Mbr, variant) == 404);

namespace {

constexpr const char* kTag = "QoroHalInfo";
constexpr const char* kUnknown = "unknown";
// Six lowercase two-digit hex octets joined by colons, e.g. "02:11:22:33:44:55".
constexpr const char* kAddressFormat = "%02x:%02x:%02x:%02x:%02x:%02x";

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Example: bit(0x40, 6) is true and bit(0x40, 7) is false.
bool bit(uint8_t byte, unsigned index) { return ((byte >> index) & 1U) != 0; }

// Decodes a two-bit field: 0 is none, 1 is ctr, 2 is xts, and 3 falls to "unknown".
const char* encryption_mode_name(unsigned mode) {
  switch (mode) {
    case 0:
      return "none";
    case 1:
      return "ctr";
    case 2:
      return "xts";
    default:
      return "unknown";
  }
}

// The three queries are independent: each failure logs its status in hex and leaves only that text
// at "unknown".
void nwp_read(QoroHalInfoNwp* nwp) {
  sl_wifi_firmware_version_t firmware = {};
  const sl_status_t status = sl_wifi_get_firmware_version(&firmware);
  if (status == SL_STATUS_OK) {
    // Only the low byte of the build number is kept, so 0x0106 formats as 6.
    const SlRpsNwpVersion version = {
        .major = firmware.major,
        .minor = firmware.minor,
        .patch = firmware.patch_num,
        .build = static_cast<uint8_t>(firmware.build_num & 0xFFU),
        .security = firmware.security_version,
        .rom_id = firmware.rom_id,
        .chip_id = firmware.chip_id,
        .customer_id = firmware.customer_id,
    };
    sl_rps_format_nwp_version(nwp->firmware_version, &version);
  } else {
    QORO_LOG_E(kTag, "Failed to get firmware version: 0x%08lX", static_cast<unsigned long>(status));
  }

  uint8_t ble[RSI_DEV_ADDR_LEN] = {};
  const int32_t bt_status = rsi_bt_get_local_device_address(ble);
  if (bt_status == RSI_SUCCESS) {
    // The network processor reports the address least significant octet first.
    qoro_string_printf(
        nwp->mac_ble, kAddressFormat, ble[5], ble[4], ble[3], ble[2], ble[1], ble[0]);
  } else {
    // bt_status is signed, so it is cast through uint32_t to print negative codes as eight hex
    // digits rather than sign-extended.
    QORO_LOG_E(kTag,
               "Failed to get local device address: 0x%08lX",
               static_cast<unsigned long>(static_cast<uint32_t>(bt_status)));
  }

  sl_mac_address_t mac = {};
  const sl_status_t mac_status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
  if (mac_status == SL_STATUS_OK) {
    const uint8_t* o = mac.octet;
    // The Wi-Fi MAC prints in the order the octets are stored.
    qoro_string_printf(nwp->mac_wifi, kAddressFormat, o[0], o[1], o[2], o[3], o[4], o[5]);
  } else {
    QORO_LOG_E(
        kTag, "Failed to get WiFi MAC address: 0x%08lX", static_cast<unsigned long>(mac_status));
  }
}

// The number argument is the count of key parts that follow. A null format passes the value as
// text; otherwise the format renders it. The API major and minor are always reported as 0.
void emit_version(PropertyValueContext* ctx, const Version* v, const QoroHalInfoNwp* nwp) {
  property_value_out(ctx, nullptr, 3, "sl", "firmware", "commit", version_get_githash(v));
  property_value_out(
      ctx, nullptr, 4, "sl", "firmware", "commit", "dirty", bool_text(version_get_dirty_flag(v)));
  property_value_out(ctx, nullptr, 3, "sl", "firmware", "branch", version_get_gitbranch(v));
  property_value_out(ctx, nullptr, 3, "sl", "firmware", "version", version_get_version(v));
  property_value_out(ctx, nullptr, 3, "sl", "firmware", "builddate", version_get_builddate(v));
  property_value_out(
      ctx, "%d", 3, "sl", "firmware", "target", static_cast<int>(version_get_target(v)));
  property_value_out(ctx, "%d", 4, "sl", "firmware", "api", "major", 0);
  property_value_out(ctx, "%d", 4, "sl", "firmware", "api", "minor", 0);
  property_value_out(
      ctx, nullptr, 4, "sl", "firmware", "origin", "fork", version_get_firmware_origin(v));
  property_value_out(ctx, nullptr, 4, "sl", "firmware", "origin", "git", version_get_git_origin(v));
  property_value_out(ctx, nullptr, 3, "sl", "wifi", "mac", qoro_string_get_cstr(nwp->mac_wifi));
  property_value_out(ctx, nullptr, 3, "sl", "ble", "mac", qoro_string_get_cstr(nwp->mac_ble));
  property_value_out(
      ctx, nullptr, 3, "sl", "nwp", "firmware", qoro_string_get_cstr(nwp->firmware_version));
}

void emit_mbr(PropertyValueContext* ctx, const QoroHalInfo917Mbr* mbr) {
  property_value_out(
      ctx, nullptr, 3, "sl", "nwp", "antirollback", bool_text(bit(mbr->nwp_security, 7)));
  property_value_out(
      ctx, nullptr, 3, "sl", "nwp", "signature", bool_text(bit(mbr->image_security, 0)));
  // The NWP mode sits in bits 1-2: a byte of 0x04 gives 2, which is "xts".
  property_value_out(ctx,
                     nullptr,
                     3,
                     "sl",
                     "nwp",
                     "encrypt",
                     encryption_mode_name((mbr->nwp_encryption >> 1) & 3U));
  property_value_out(
      ctx, nullptr, 3, "sl", "nwp", "secureboot", bool_text(bit(mbr->nwp_security, 6)));
  property_value_out(
      ctx, nullptr, 3, "sl", "m4", "antirollback", bool_text(bit(mbr->image_security, 1)));
  property_value_out(
      ctx, nullptr, 3, "sl", "m4", "signature", bool_text(bit(mbr->image_security, 2)));
  // Both encryption keys come from the record: "encrypt" from the M4 flag bit, and
  // "encryptionmode" below from the two-bit field.
  property_value_out(ctx, nullptr, 3, "sl", "m4", "encrypt", bool_text(bit(mbr->m4_security, 5)));
  property_value_out(
      ctx, nullptr, 3, "sl", "m4", "secureboot", bool_text(bit(mbr->m4_security, 4)));
  // The M4 mode sits in bits 4-5: 0x30 gives 3, which is "unknown".
  property_value_out(ctx,
                     nullptr,
                     3,
                     "sl",
                     "m4",
                     "encryptionmode",
                     encryption_mode_name((mbr->m4_encryption >> 4) & 3U));
  // The access bits disable: a set bit means no access.
  property_value_out(
      ctx, nullptr, 3, "sl", "m4", "accessfromtass", bool_text(!bit(mbr->m4_access, 4)));
  property_value_out(ctx, nullptr, 3, "sl", "m4", "debug", bool_text(!bit(mbr->m4_access, 2)));
  property_value_out(ctx, nullptr, 3, "sl", "nwp", "debug", bool_text(!bit(mbr->nwp_debug, 4)));
  // Set just before the final pair, so only the variant is marked last. Each call builds a fresh
  // context, so this never carries over.
  ctx->last = true;
  // Rendered as two hex digits: a variant of 1 reads "01".
  property_value_out(ctx, "%02x", 3, "sl", "mbr", "variant", static_cast<unsigned>(mbr->variant));
}

}  // namespace

extern "C" void qoro_hal_info_get(PropertyValueCallback out, char sep, void* context) {
  qoro_check(out != nullptr);
  // Rejects interrupt context and masked interrupts, because the function allocates strings and
  // waits on the network processor.
  qoro_check(!qoro_kernel_is_irq_or_masked());

  // key and value are scratch strings used by property_value_out to build each pair.
  PropertyValueContext ctx = {
      .key = qoro_string_alloc(),
      .value = qoro_string_alloc(),
      .out = out,
      .sep = sep,
      .last = false,
      .context = context,
  };
  // Each text starts as "unknown" so that a failed query in nwp_read leaves it readable.
  QoroHalInfoNwp nwp = {
      .firmware_version = qoro_string_alloc_set_str(kUnknown),
      .mac_ble = qoro_string_alloc_set_str(kUnknown),
      .mac_wifi = qoro_string_alloc_set_str(kUnknown),
  };
  nwp_read(&nwp);

  const Version* version = version_get();
  // Without a version record no pair is emitted, the boot record included, but the strings are
  // still freed.
  if (version != nullptr) {
    emit_version(&ctx, version, &nwp);
    // The boot record is decoded in place at its mapped address.
    emit_mbr(&ctx, reinterpret_cast<const QoroHalInfo917Mbr*>(SI917_MBR));
  }

  qoro_string_free(nwp.firmware_version);
  qoro_string_free(nwp.mac_ble);
  qoro_string_free(nwp.mac_wifi);
  qoro_string_free(ctx.key);
  qoro_string_free(ctx.value);
}
