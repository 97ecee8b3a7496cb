// SPDX-License-Identifier: Apache-2.0
// The start-up floor of the tool (bench/startup.sh): a program that does
// nothing, linked as the tool is (startup_floor as the dynamic tool,
// startup_floor_static as the static one). The pointers below keep the
// libraries' entry points the tool reaches, so the same code is loaded,
// relocated and initialised (libcrypto's and Nettle's CPU probes run before
// main) without a call into any of them.
#include <nettle/pbkdf2.h>
#include <openssl/crypto.h>
#include <yaml.h>

void* volatile kept[] = {
    reinterpret_cast<void*>(&OPENSSL_init_crypto),
    reinterpret_cast<void*>(&nettle_pbkdf2_hmac_sha256),
    reinterpret_cast<void*>(&yaml_parser_initialize),
};

int main() { return 0; }
