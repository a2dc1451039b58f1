// VNC authentication: the DES challenge-response and the password file.
//
// These are the pieces of the handshake that need no connection: making a
// challenge, computing and checking the response for a password, and reading
// and writing the password file. The handshake steps call them and do the
// logging and the protocol replies themselves.
//
// Password file: at least 8 bytes; the first 8 are the password, padded with
// zero bytes to 8 and DES-enciphered (one ECB block, VNC key order) with the
// password-file key; any later bytes are ignored. Only the first 8 bytes of
// any password count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr std::size_t rfbChallengeSize = 16;
inline constexpr std::size_t rfbPasswordMaxLength = 8;

using rfbDesKeyBytes = std::array<std::uint8_t, 8>;

// The key password files are enciphered with unless the installation sets
// another (files made with another key do not decipher to the right password).
inline constexpr rfbDesKeyBytes rfbDefaultPasswordFileKey = {0xa1, 0xc3, 0xe5, 0xf9, 0x0b, 0x2d, 0x4f, 0x6a};

// The process-wide password-file key setting; safe to call from any thread.
void rfbSetPasswordFileKey(const rfbDesKeyBytes& key);
rfbDesKeyBytes rfbGetPasswordFileKey();

// An owned secret text: wiped before it is freed.
struct rfbSecretTextDeleter {
  std::size_t size = 0;
  void operator()(char* text) const;
};
using rfbSecretText = std::unique_ptr<char[], rfbSecretTextDeleter>;

// Reads a password file: a 9-byte text (the password up to its first zero
// byte, always zero-terminated), or null when the file cannot be opened or
// holds fewer than 8 bytes. The one-argument form uses the key setting.
rfbSecretText rfbReadPasswordFile(const char* fileName);
rfbSecretText rfbReadPasswordFile(const char* fileName, const rfbDesKeyBytes& key);

// Writes a password file for password (its first 8 bytes). The file is
// created readable by its owner only and replaced as a whole, so a failure
// leaves an existing file untouched. False on failure, with errno set.
bool rfbWritePasswordFile(const char* fileName, const char* password);
bool rfbWritePasswordFile(const char* fileName, const char* password, const rfbDesKeyBytes& key);

// Fills a challenge from the system's cryptographic random source. False (with
// errno set) when that source fails; the caller must not go on with the
// handshake then.
bool rfbMakeChallenge(std::uint8_t challenge[rfbChallengeSize]);

// Enciphers the challenge in place: its two 8-byte halves independently
// (ECB), keyed with the password's first 8 bytes, padded with zero bytes.
void rfbEncryptChallenge(std::uint8_t challenge[rfbChallengeSize], const char* password);

// Whether response is the right answer to challenge for password. The
// response must have the full challenge length; the comparison takes the same
// time wherever the first difference is.
bool rfbResponseMatches(const std::uint8_t challenge[rfbChallengeSize], const std::uint8_t* response,
                        std::size_t length, const char* password);

// The index of the first password of a null-terminated list that the
// response answers, or -1 when none does.
int rfbMatchPasswordList(const std::uint8_t challenge[rfbChallengeSize], const std::uint8_t* response,
                         std::size_t length, const char* const* passwords);

// The result type shares its name with the handshake's password-file check
// (rfb.h), so where both are seen it is named with its enum keyword.
enum class rfbPasswordFileCheck { Accepted, Refused, Unreadable };

// Checks a response against the password in a password file (key setting).
// Unreadable: the file cannot be opened or is shorter than 8 bytes.
enum rfbPasswordFileCheck rfbCheckPasswordFile(const char* fileName, const std::uint8_t challenge[rfbChallengeSize],
                                          const std::uint8_t* response, std::size_t length);
