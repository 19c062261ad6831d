// crypto_test csr: the PSA-imported test key signs a CSR made by Mbed TLS's X.509 writer.
#include "system/crypto_test/helpers/crypto_csr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mbedtls/ecp.h"
#include "mbedtls/pk.h"
#include "mbedtls/x509_csr.h"
#include "psa/crypto.h"
#include "system/crypto_test/helpers/crypto_common.h"

namespace {

// One buffer is used first for the PEM output, then overwritten by the DER output.
constexpr size_t kBufferSize = 2048;
// Together with the two IDs below, this yields the subject "CN=Matter Light #1 Mvid:1049
// Mpid:8005".
constexpr const char* kProduct = "Matter Light #1";
constexpr unsigned kVendorId = 0x1049;
constexpr unsigned kProductId = 0x8005;
constexpr size_t kDerBytesPerLine = 16;

// Adapts PSA's generator to Mbed TLS's random callback form: 0 on success, an ECP error code
// otherwise.
int psa_random(void* context, unsigned char* out, size_t length) {
  (void)context;
  return psa_generate_random(out, length) == PSA_SUCCESS ? 0 : MBEDTLS_ERR_ECP_RANDOM_FAILED;
}

}  // namespace

// The do/while(false) lets each failing step break to the shared clean-up. Writer, pk context, key
// and buffer are released on every path.
void crypto_csr_test(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  (void)context;
  char subject[96];
  snprintf(subject, sizeof(subject), "CN=%s Mvid:%04X Mpid:%04X", kProduct, kVendorId, kProductId);
  printf("Subject name: %s\r\n", subject);
  auto* buffer = static_cast<unsigned char*>(malloc(kBufferSize));
  mbedtls_x509write_csr writer;
  mbedtls_x509write_csr_init(&writer);
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  // A value of 0 means no key was imported, so the clean-up destroys only a nonzero id.
  psa_key_id_t id = 0;
  do {
    psa_key_attributes_t attributes = psa_key_attributes_init();
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&attributes, 256);
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    psa_set_key_usage_flags(&attributes,
                            PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH |
                                PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);
    // 65 bytes is an uncompressed P-256 point: one prefix byte plus two 32-byte coordinates.
    uint8_t public_key[65];
    size_t public_length = 0;
    if (psa_crypto_init() != PSA_SUCCESS ||
        psa_import_key(&attributes, crypto_vector_p256_private, 32, &id) != PSA_SUCCESS ||
        psa_export_public_key(id, public_key, sizeof(public_key), &public_length) != PSA_SUCCESS) {
      printf("\033[31mFailed to import the CSR key\033[0m\r\n");
      break;
    }
    // The pk context gets the same private scalar plus the public point PSA exported. The key
    // written into the CSR therefore matches the imported one.
    int error = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    mbedtls_ecp_keypair* pair = error == 0 ? mbedtls_pk_ec(pk) : nullptr;
    if (pair == nullptr || mbedtls_ecp_group_load(&pair->grp, MBEDTLS_ECP_DP_SECP256R1) != 0 ||
        mbedtls_mpi_read_binary(&pair->d, crypto_vector_p256_private, 32) != 0 ||
        mbedtls_ecp_point_read_binary(&pair->grp, &pair->Q, public_key, public_length) != 0 ||
        mbedtls_x509write_csr_set_subject_name(&writer, subject) != 0) {
      printf("\033[31mFailed to set up the CSR\033[0m\r\n");
      break;
    }
    mbedtls_x509write_csr_set_md_alg(&writer, MBEDTLS_MD_SHA256);
    mbedtls_x509write_csr_set_key(&writer, &pk);
    if (mbedtls_x509write_csr_pem(&writer, buffer, kBufferSize, psa_random, nullptr) != 0) {
      printf("\033[31mFailed to write the CSR in PEM\033[0m\r\n");
      break;
    }
    printf("CSR in PEM format:\r\n\r\n%s\r\n", reinterpret_cast<const char*>(buffer));
    // Mbed TLS writes DER at the end of the buffer and returns its length, hence the start `buffer
    // + kBufferSize - n` below.
    const int n = mbedtls_x509write_csr_der(&writer, buffer, kBufferSize, psa_random, nullptr);
    if (n < 0) {
      printf("\033[31mFailed to write the CSR in DER\033[0m\r\n");
      break;
    }
    printf("CSR in DER format, size: %d bytes\r\n\r\n", n);
    const unsigned char* der = buffer + kBufferSize - n;
    for (int i = 0; i < n; i++) {
      printf("%02X ", der[i]);
      // Breaks the line after every 16th byte and after the last one. For n = 300, breaks come
      // after bytes 16, 32, … 288 and 300.
      if ((i + 1) % kDerBytesPerLine == 0 || i + 1 == n) {
        printf("\r\n");
      }
    }
  } while (false);
  mbedtls_x509write_csr_free(&writer);
  mbedtls_pk_free(&pk);
  if (id != 0) {
    psa_destroy_key(id);
  }
  free(buffer);
}
