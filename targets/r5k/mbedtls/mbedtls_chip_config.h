/// The firmware's Mbed TLS configuration on the chip: the library's default configuration, as the
/// simulation's Debian build has it (CMAC, threading aside), less what a bare-metal core has not:
/// sockets, a file system, a timing source of its own and platform entropy (the network
/// processor's TRNG feeds the firmware's random generators).
///
/// Included at the end of mbedtls/config.h (MBEDTLS_USER_CONFIG_FILE).
#pragma once

#define MBEDTLS_CMAC_C
// The AES tables in flash: generating them at run time takes a 2 KB frame (aes_gen_tables) on the
// first caller's stack, more than a 4 KB command thread can spare.
#define MBEDTLS_AES_ROM_TABLES

#undef MBEDTLS_NET_C
#undef MBEDTLS_TIMING_C
#undef MBEDTLS_FS_IO
#undef MBEDTLS_PSA_ITS_FILE_C
#undef MBEDTLS_PSA_CRYPTO_STORAGE_C
#undef MBEDTLS_HAVE_TIME_DATE
#undef MBEDTLS_AESNI_C
#undef MBEDTLS_PADLOCK_C
#define MBEDTLS_NO_PLATFORM_ENTROPY
