/*
 * Implements VNC password authentication and the password file behind it. The file holds one
 * 8-byte block: the zero-padded password enciphered with DES, by default under a process-wide key
 * that can be replaced at run time. To check a client, rfbMakeChallenge supplies random bytes, and
 * the response is compared with those bytes enciphered under the password.
 */
#include "vncauth.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "d3des.h"

namespace {

// Puts the first byte in the top bits: 01 02 ... 08 becomes 0x0102030405060708. unpackKey takes
// bytes off the low end, starting at index 7, and so reverses this exactly.
std::uint64_t packKey(const rfbDesKeyBytes& key) {
  std::uint64_t v = 0;
  for (std::uint8_t b : key) v = (v << 8) | b;
  return v;
}

rfbDesKeyBytes unpackKey(std::uint64_t v) {
  rfbDesKeyBytes key;
  for (int i = 7; i >= 0; --i, v >>= 8) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return key;
}

// One 64-bit atomic, so a reader gets either the old key or the new one, never a mixture.
std::atomic<std::uint64_t> g_passwordFileKey{packKey(rfbDefaultPasswordFileKey)};

// One block through DES with a VNC-order key; the schedule is wiped after.
void desOneBlock(const std::uint8_t key[8], rfbDesDirection direction, const std::uint8_t in[8],
                 std::uint8_t out[8]) {
  rfbDesSchedule schedule;
  rfbDesSetVncKey(&schedule, key, direction);
  rfbDesBlock(&schedule, in, out);
  rfbDesWipe(&schedule, sizeof schedule);
}

// The password's first 8 bytes, padded with zero bytes.
void passwordKey(const char* password, std::uint8_t key[8]) {
  // The result is a block, not a string: eight password bytes leave no terminator. Passwords with
  // the same first eight bytes give the same key.
  std::memset(key, 0, 8);
  for (std::size_t i = 0; i < rfbPasswordMaxLength && password[i] != '\0'; ++i)
    key[i] = static_cast<std::uint8_t>(password[i]);
}

bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint8_t diff = 0;
  // Gathers the differences of all n bytes without an early exit, so the number of steps does not
  // depend on where the first mismatch lies.
  for (std::size_t i = 0; i < n; ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// Moves exactly n bytes with a read or write call, resuming after signals;
// false on an error or when the file ends first.
template <typename Call>
bool transferFully(std::size_t n, Call call) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = call(done);
    if (r < 0 && errno == EINTR) continue;
    // Zero has to count as failure, since retrying at end of file would loop for ever.
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool readFully(int fd, std::uint8_t* buf, std::size_t n) {
  return transferFully(n, [&](std::size_t done) { return ::read(fd, buf + done, n - done); });
}

bool writeFully(int fd, const std::uint8_t* buf, std::size_t n) {
  return transferFully(n, [&](std::size_t done) { return ::write(fd, buf + done, n - done); });
}

}  // namespace

void rfbSetPasswordFileKey(const rfbDesKeyBytes& key) { g_passwordFileKey.store(packKey(key)); }

rfbDesKeyBytes rfbGetPasswordFileKey() { return unpackKey(g_passwordFileKey.load()); }

void rfbSecretTextDeleter::operator()(char* text) const {
  // Wipes the whole allocation, not just up to the first zero byte, and does so before the memory
  // is given back.
  rfbDesWipe(text, size);
  delete[] text;
}

rfbSecretText rfbReadPasswordFile(const char* fileName) { return rfbReadPasswordFile(fileName, rfbGetPasswordFileKey()); }

rfbSecretText rfbReadPasswordFile(const char* fileName, const rfbDesKeyBytes& key) {
  const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::uint8_t enciphered[8];
  // A file shorter than 8 bytes fails; bytes after the eighth are ignored.
  const bool complete = readFully(fd, enciphered, sizeof enciphered);
  ::close(fd);
  if (!complete) return nullptr;
  rfbSecretText text(new char[rfbPasswordMaxLength + 1], rfbSecretTextDeleter{rfbPasswordMaxLength + 1});
  auto* plain = reinterpret_cast<std::uint8_t*>(text.get());
  // DES does not reveal a wrong key: it just yields other bytes, so a non-null result does not
  // prove the key was right.
  desOneBlock(key.data(), rfbDesDirection::Decrypt, enciphered, plain);
  text[rfbPasswordMaxLength] = '\0';
  rfbDesWipe(enciphered, sizeof enciphered);
  return text;
}

bool rfbWritePasswordFile(const char* fileName, const char* password) {
  return rfbWritePasswordFile(fileName, password, rfbGetPasswordFileKey());
}

bool rfbWritePasswordFile(const char* fileName, const char* password, const rfbDesKeyBytes& key) {
  std::uint8_t block[8];
  passwordKey(password, block);
  // Enciphers in place, so block no longer holds the plain password when the file is written.
  desOneBlock(key.data(), rfbDesDirection::Encrypt, block, block);

  // A new file beside the old one (mode 0600 from mkostemp), renamed over it
  // once complete.
  std::string temp = std::string(fileName) + ".XXXXXX";
  // Replaces the X characters in temp itself, so temp names the real file for the rename and
  // unlink below.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Flushed before the rename, so the final name is not given to data still waiting to reach the
  // disk.
  bool ok = writeFully(fd, block, sizeof block) && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may overwrite errno; the caller gets the first
  // failure's value.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), fileName) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = err;
  }
  rfbDesWipe(block, sizeof block);
  return ok;
}

bool rfbMakeChallenge(std::uint8_t challenge[rfbChallengeSize]) {
  // getrandom may return fewer bytes than asked, hence the loop. On false the challenge may be
  // partly filled.
  return transferFully(rfbChallengeSize, [&](std::size_t done) {
    return ::getrandom(challenge + done, rfbChallengeSize - done, 0);
  });
}

void rfbEncryptChallenge(std::uint8_t challenge[rfbChallengeSize], const char* password) {
  std::uint8_t key[8];
  passwordKey(password, key);
  rfbDesSchedule schedule;
  rfbDesSetVncKey(&schedule, key, rfbDesDirection::Encrypt);
  for (std::size_t half = 0; half < rfbChallengeSize; half += 8)
    rfbDesBlock(&schedule, challenge + half, challenge + half);
  rfbDesWipe(&schedule, sizeof schedule);
  rfbDesWipe(key, sizeof key);
}

bool rfbResponseMatches(const std::uint8_t challenge[rfbChallengeSize], const std::uint8_t* response,
                        std::size_t length, const char* password) {
  // A shorter response would be checked on fewer bytes (on none at all for
  // length 0), so it is refused outright.
  if (length != rfbChallengeSize || response == nullptr || password == nullptr) return false;
  std::uint8_t expected[rfbChallengeSize];
  // rfbEncryptChallenge works in place, so a copy keeps the caller's challenge intact for the next
  // password in a list.
  std::memcpy(expected, challenge, rfbChallengeSize);
  rfbEncryptChallenge(expected, password);
  const bool match = sameBytes(expected, response, rfbChallengeSize);
  rfbDesWipe(expected, sizeof expected);
  return match;
}

int rfbMatchPasswordList(const std::uint8_t challenge[rfbChallengeSize], const std::uint8_t* response,
                         std::size_t length, const char* const* passwords) {
  if (passwords == nullptr) return -1;
  // The list ends at a null pointer, and the first match wins, so a duplicate reports the lower
  // index.
  for (int i = 0; passwords[i] != nullptr; ++i)
    if (rfbResponseMatches(challenge, response, length, passwords[i])) return i;
  return -1;
}

enum rfbPasswordFileCheck rfbCheckPasswordFile(const char* fileName, const std::uint8_t challenge[rfbChallengeSize],
                                          const std::uint8_t* response, std::size_t length) {
  // Read afresh on each call, so a replaced file counts from the next check.
  const rfbSecretText password = rfbReadPasswordFile(fileName);
  if (!password) return rfbPasswordFileCheck::Unreadable;
  return rfbResponseMatches(challenge, response, length, password.get()) ? rfbPasswordFileCheck::Accepted
                                                                         : rfbPasswordFileCheck::Refused;
}
