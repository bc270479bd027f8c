// libostrel_e2e: Olm-style accounts, one-time and fallback keys, pairwise sessions and signatures.
//
// Every function but ostrel_e2e_free returns a NUL-terminated UTF-8 JSON reply owned by the library:
//   {"ok":true,"data":"..."}  or  {"ok":false,"error":"E2E..."}
// "data" is always a string; structured results are JSON texts inside it. Hand every reply back
// through ostrel_e2e_free. Handles name accounts and sessions in an internal table; a freed or
// unknown handle gives an error reply, and a freed handle is never handed out again.
//
// Arguments are checked before any work: keys and signatures must be canonical unpadded base64 of
// 32 and 64 bytes; messages and pickles canonical base64 within bounds (see input_checks.h), every
// field of a message present once and of its length (olm_message_check.h), pickles whole cipher blocks;
// plaintexts, messages to sign and pickle keys are bounded; peers' Curve25519 keys of low order
// are refused. Ed25519 signatures are verified strictly (libsodium).
#pragma once

#include <stdint.h>

#if defined(OSTREL_E2E_BUILDING)
#define OSTREL_E2E_API __attribute__((visibility("default")))
#else
#define OSTREL_E2E_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

OSTREL_E2E_API char *ostrel_e2e_account_new(void);
OSTREL_E2E_API char *ostrel_e2e_account_from_pickle(const char *pickle_key, const char *pickle);
OSTREL_E2E_API char *ostrel_e2e_account_pickle(uint64_t account, const char *pickle_key);
OSTREL_E2E_API char *ostrel_e2e_account_sign(uint64_t account, const char *message);
OSTREL_E2E_API char *ostrel_e2e_account_generate_one_time_keys(uint64_t account, uint64_t count);
OSTREL_E2E_API char *ostrel_e2e_account_one_time_keys(uint64_t account);
OSTREL_E2E_API char *ostrel_e2e_account_mark_keys_as_published(uint64_t account);
OSTREL_E2E_API char *ostrel_e2e_account_generate_fallback_key(uint64_t account);
OSTREL_E2E_API char *ostrel_e2e_account_fallback_key(uint64_t account);
OSTREL_E2E_API char *ostrel_e2e_account_forget_fallback_key(uint64_t account);
OSTREL_E2E_API char *ostrel_e2e_account_create_outbound_session(uint64_t account, const char *their_curve25519,
                                                                const char *their_one_time_key);
OSTREL_E2E_API char *ostrel_e2e_account_create_inbound_session(uint64_t account, const char *their_curve25519,
                                                               const char *prekey_message);
OSTREL_E2E_API char *ostrel_e2e_account_free(uint64_t account);
OSTREL_E2E_API char *ostrel_e2e_session_encrypt(uint64_t session, const char *plaintext);
OSTREL_E2E_API char *ostrel_e2e_session_decrypt(uint64_t session, uint64_t message_type, const char *message);
OSTREL_E2E_API char *ostrel_e2e_session_id(uint64_t session);
OSTREL_E2E_API char *ostrel_e2e_session_has_received_message(uint64_t session);
OSTREL_E2E_API char *ostrel_e2e_session_pickle(uint64_t session, const char *pickle_key);
OSTREL_E2E_API char *ostrel_e2e_session_from_pickle(const char *pickle_key, const char *pickle);
OSTREL_E2E_API char *ostrel_e2e_session_free(uint64_t session);
OSTREL_E2E_API char *ostrel_e2e_verify_signature(const char *ed25519_key, const char *message, const char *signature);
OSTREL_E2E_API char *ostrel_e2e_pickle_version(void);
OSTREL_E2E_API void ostrel_e2e_free(char *reply);

#ifdef __cplusplus
}
#endif
