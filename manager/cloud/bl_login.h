// Box login: binds the box to a user account from a user name and password a local client gives
// (JSON command 24). The manager logs the user in at the service's login server over plain
// version-100 packets and, on success, hands the user id, name and login ticket to a callback (the
// remote-control client's bind). The password travels as a double MD5 digest, in clear and, cut in
// two halves, RSA-encrypted under the service's public key (PKCS#1 v1.5). When the login server
// cannot be reached or says "try elsewhere", the login falls back: the login host's second port,
// then the portal server, which lists up to 8 login servers to try in turn.
//
// Settings (kxm.cfg): box_login.login_host and box_login.portal_host ("127.0.0.1"), their ports
// box_login.login_port / box_login.portal_port (80) and box_login.login_second_port /
// box_login.portal_second_port (5200), and box_login.rsa_public_key, the path of the public key as
// a DER PKCS#1 RSAPublicKey file ("../cfg/box_login_key.der").
//
// The password is wiped once its digest is made, the digest when the login ends (state 2 or 3);
// password, digest and ticket are never logged. An attempt unanswered for 30 s counts as a
// connection error, and the login fails (state 3) when nothing is left to try. One login at a
// time; manager thread only.
#pragma once

#include "platform/types.h"

enum BL_LOGIN_STATE {
    BL_STATE_IDLE = 0,
    BL_STATE_LOGGING_IN = 1,
    BL_STATE_LOGGED_IN = 2,
    BL_STATE_FAILED = 3,
};

enum {
    BL_ERR_BUSY = 109569,          // the same login is under way
    BL_TEXT_ROOM = 49,             // bytes kept of a user name or password
    BL_DIGEST_DIGITS = 32,
    BL_RSA_BLOCK_SIZE = 24,        // 16 digest digits and 8 random hex characters
    BL_RANDOM_CHARS = 8,
    BL_SERVERS_MAX = 8,            // listed servers tried
    BL_SERVER_ADDRESS_MAX = 16,    // bytes of a listed address; longer entries are skipped
    BL_ANSWER_TIMEOUT_SECONDS = 30,
    BL_VERSION = 100,
    BL_CMD_LOGIN_REQ = 1,
    BL_CMD_LOGIN_RESP = 2,
    BL_CMD_PORTAL_REQ = 23,
    BL_CMD_PORTAL_RESP = 24,
    BL_FIXED_VALUE = 15,           // a fixed u8 of both requests
    BL_PORTAL_VALUE = 3,           // the last u32 of the portal request
    BL_RESULT_OK = 0,
    BL_RESULT_TRY_ELSEWHERE = 8,

    // bl_rsa_encrypt
    BL_RSA_ERR_ARGUMENT = -1,
    BL_RSA_ERR_KEY = -2,           // no key file, or not a DER RSAPublicKey
    BL_RSA_ERR_KEY_SIZE = -3,
    BL_RSA_ERR_TOO_LONG = -4,      // the input does not fit the key
};

// Called once per successful login. The ticket is a credential: keep it from logs.
typedef int (*BL_LOGIN_CALLBACK)(u64 user_id, const char* name, u32 name_length, const char* ticket,
                                 u32 ticket_length);

// Starts a login. 0 when started, and when the box is bound or being bound (nothing is done);
// 109569 while a login with the same name and password runs (other credentials replace it); the
// error of building the request (a key error of bl_rsa_encrypt), of resolving the login host or of
// connecting (the login is then not under way). Name and password are cut to 49 bytes.
int bl_query_userid(const char* name, const char* password, BL_LOGIN_CALLBACK callback);
// BL_LOGIN_STATE.
int bl_box_get_login_state(void);
// The result byte of the last login answer.
int bl_box_get_last_result(void);
// Turns a running login (state 1) back to 0; its connection is closed. 0.
int bl_box_unlogin(void);
// The text of a login result, GBK-encoded as the service's clients show it (at most size - 1
// bytes, terminated). 0.
int bl_box_get_login_err(int result, char* out, u32 size);
// Closes the login's connection and timer and forgets the login (the manager thread ends). 0.
int bl_release(void);

// The 32 lower-case hex digits of MD5 over the 32 lower-case hex digits of MD5(password) into out
// (33 bytes, terminated).
void get_md5passwd(const char* password, u32 length, char* out);
// Encrypts `length` bytes under the public key of the setting into out (room bytes): 0 with
// *out_length the key size; BL_RSA_ERR_*.
int bl_rsa_encrypt(const u8* data, u32 length, u8* out, u32 room, u32* out_length);
// The encrypted password field: two blocks (digest digits 0-15 and 16-31, each followed by 8
// characters drawn from "0123456789ABCDEF" with the platform's unpredictable bytes), each
// encrypted on its own. 0 with *out_length twice the key size (256 for a 1024-bit key), or the
// error of bl_rsa_encrypt or of the random source.
int encypt_passwd(const char* digest, u8* out, u32 room, u32* out_length);

// Test seam: the seconds after which an unanswered attempt counts as failed (0 restores 30).
void bl_set_answer_timeout_for_test(u32 seconds);
