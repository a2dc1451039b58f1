/*
 * Checks the DES code, the VNC challenge and response, and the password file against values
 * computed independently with OpenSSL. Expected results take one path: passwordBlock makes a key
 * from the password, reversedBits turns it into OpenSSL's bit order, and openssl enciphers one
 * eight-byte block with it. Responses are two such blocks, and a password file holds the
 * password's own block enciphered under the file key. The file key is a setting shared by the
 * whole process, so the file fixture puts the default back after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

// OpenSSL's single-block DES is the independent reference; its low-level
// interface is deprecated in OpenSSL 3 but needs no legacy provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "d3des.h"
#include "vncauth.h"

namespace fs = std::filesystem;

namespace {

using Block = std::array<std::uint8_t, 8>;
using Challenge = std::array<std::uint8_t, rfbChallengeSize>;

// Needs at least 16 hex digits, since it reads eight pairs without looking for the end of the
// string. std::stoul throws if a pair does not start with a hex digit.
Block hexBlock(const char* hex) {
  Block b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  return b;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Runs the code under test on one block. The key schedule is built for one direction, so
// deciphering needs its own schedule, while rfbDesBlock itself is told nothing about direction.
// vncOrder chooses how the key bytes are read, not the data.
Block ours(const Block& key, const Block& in, rfbDesDirection dir, bool vncOrder) {
  rfbDesSchedule ks;
  if (vncOrder)
    rfbDesSetVncKey(&ks, key.data(), dir);
  else
    rfbDesSetKey(&ks, key.data(), dir);
  Block out;
  rfbDesBlock(&ks, in.data(), out.data());
  return out;
}

Block openssl(const Block& key, const Block& in) {
  DES_cblock k;
  std::memcpy(k, key.data(), 8);
  DES_key_schedule ks;
  // The unchecked call takes the key whatever its parity bits are. Random keys and keys made from
  // passwords seldom have the odd parity that the checking variant insists on.
  DES_set_key_unchecked(&k, &ks);
  DES_cblock i, o;
  std::memcpy(i, in.data(), 8);
  DES_ecb_encrypt(&i, &o, &ks, DES_ENCRYPT);
  Block out;
  std::memcpy(out.data(), o, 8);
  return out;
}

// The VNC key order in the reference's terms: every key byte bit-reversed.
Block reversedBits(Block key) {
  // Bit i moves to bit 7 - i, so 0x01 becomes 0x80 and 0xa1 (10100001) becomes 0x85 (10000101).
  // Reversing twice gives the key back.
  for (auto& b : key) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    b = r;
  }
  return key;
}

Block passwordBlock(const std::string& password) {
  // Passwords shorter than eight bytes are padded with zeros, and bytes after the eighth are
  // dropped. "12345678" and "12345678-ignored" therefore give the same key.
  Block b{};
  for (std::size_t i = 0; i < 8 && i < password.size(); ++i) b[i] = static_cast<std::uint8_t>(password[i]);
  return b;
}

Challenge referenceResponse(const Challenge& challenge, const std::string& password) {
  const Block key = reversedBits(passwordBlock(password));
  Challenge out;
  // The 16-byte challenge is enciphered as two separate blocks under one key, with no chaining:
  // bytes 0 to 7 give the first half of the response and bytes 8 to 15 the second.
  for (int half = 0; half < 2; ++half) {
    Block in;
    std::memcpy(in.data(), challenge.data() + 8 * half, 8);
    const Block c = openssl(key, in);
    std::memcpy(out.data() + 8 * half, c.data(), 8);
  }
  return out;
}

Challenge randomChallenge(std::mt19937& rng) {
  Challenge c;
  for (auto& b : c) b = static_cast<std::uint8_t>(rng());
  return c;
}

}  // namespace

// Published known answers for the standard's bit order (FIPS 46 worked
// example, NBS validation vectors for the initial permutation, the key
// permutations and the substitution tables).
TEST(Des, KnownAnswersBothDirections) {
  struct Case {
    const char *key, *plain, *cipher;
  };
  const Case cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
  };
  for (const Case& c : cases) {
    const Block key = hexBlock(c.key), plain = hexBlock(c.plain), cipher = hexBlock(c.cipher);
    EXPECT_EQ(ours(key, plain, rfbDesDirection::Encrypt, false), cipher) << c.key << " " << c.plain;
    EXPECT_EQ(ours(key, cipher, rfbDesDirection::Decrypt, false), plain) << c.key << " " << c.cipher;
    // In place.
    rfbDesSchedule ks;
    // Source and destination may be the same buffer, which the cipher must allow by reading its
    // input before it writes the output.
    rfbDesSetKey(&ks, key.data(), rfbDesDirection::Encrypt);
    Block buf = plain;
    rfbDesBlock(&ks, buf.data(), buf.data());
    EXPECT_EQ(buf, cipher);
  }
}

TEST(Des, AgreesWithOpenSslInBothKeyOrders) {
  // A fixed seed makes mt19937 give the same keys and blocks on every run, so a failure can be
  // repeated.
  std::mt19937 rng(46);
  for (int i = 0; i < 300; ++i) {
    Block key, in;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(ours(key, in, rfbDesDirection::Encrypt, false), openssl(key, in)) << hex(key.data(), 8);
    // Setting a key in VNC order must equal setting the bit-reversed key in standard order. The
    // data block is passed unreversed on both sides.
    EXPECT_EQ(ours(key, in, rfbDesDirection::Encrypt, true), openssl(reversedBits(key), in)) << hex(key.data(), 8);
    EXPECT_EQ(ours(key, ours(key, in, rfbDesDirection::Encrypt, true), rfbDesDirection::Decrypt, true), in);
  }
}

TEST(VncAuth, ChallengeResponseMatchesTheReference) {
  std::mt19937 rng(3);
  // The list covers lengths below, at and above eight, and bytes above 0x7f, which would go wrong
  // if a signed char were widened on its way into the key. It has no embedded zero bytes, because
  // the passwords are passed on as C strings.
  const std::string passwords[] = {"", "a", "secret", "12345678", "12345678-ignored", std::string("\xff\x80\x01pw", 5)};
  for (const std::string& pw : passwords) {
    for (int i = 0; i < 20; ++i) {
      const Challenge challenge = randomChallenge(rng);
      // rfbEncryptChallenge overwrites its argument, so it works on a copy and the original stays
      // available for the reference and the match check.
      Challenge block = challenge;
      rfbEncryptChallenge(block.data(), pw.c_str());
      const Challenge want = referenceResponse(challenge, pw);
      EXPECT_EQ(block, want) << "password '" << pw << "' challenge " << hex(challenge.data(), 16);
      EXPECT_TRUE(rfbResponseMatches(challenge.data(), want.data(), want.size(), pw.c_str()));
    }
  }
}

TEST(VncAuth, ResponseChecksAndPasswordLists) {
  std::mt19937 rng(5);
  const Challenge challenge = randomChallenge(rng);
  const Challenge right = referenceResponse(challenge, "right");
  Challenge flipped = right;
  // Changes one bit of the last byte, so a comparison that stopped before all 16 bytes would
  // wrongly accept it.
  flipped[15] ^= 1;

  struct Case {
    const char* name;
    const std::uint8_t* response;
    std::size_t length;
    const char* password;
    bool want;
  };
  const Case cases[] = {
      {"right", right.data(), 16, "right", true},
      {"wrong password", right.data(), 16, "wrong", false},
      {"last byte differs", flipped.data(), 16, "right", false},
      {"short response", right.data(), 15, "right", false},
      {"empty response", right.data(), 0, "right", false},
      {"no response", nullptr, 16, "right", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rfbResponseMatches(challenge.data(), c.response, c.length, c.password), c.want) << c.name;
  // The ninth character is not part of the key, so the longer password matches a response made
  // from its first eight.
  EXPECT_TRUE(rfbResponseMatches(challenge.data(), referenceResponse(challenge, "12345678").data(), 16, "123456789"));

  // The list ends at the null pointer. The result is the index of the matching password, so 0 is a
  // match and -1 means none; callers cannot test it as a boolean.
  const char* list[] = {"full", "view", "other", nullptr};
  EXPECT_EQ(rfbMatchPasswordList(challenge.data(), referenceResponse(challenge, "full").data(), 16, list), 0);
  EXPECT_EQ(rfbMatchPasswordList(challenge.data(), referenceResponse(challenge, "view").data(), 16, list), 1);
  EXPECT_EQ(rfbMatchPasswordList(challenge.data(), referenceResponse(challenge, "other").data(), 16, list), 2);
  EXPECT_EQ(rfbMatchPasswordList(challenge.data(), right.data(), 16, list), -1);
  const char* empty[] = {nullptr};
  EXPECT_EQ(rfbMatchPasswordList(challenge.data(), right.data(), 16, empty), -1);
  EXPECT_EQ(rfbMatchPasswordList(challenge.data(), right.data(), 16, nullptr), -1);
}

TEST(VncAuth, ChallengesComeFreshFromTheRandomSource) {
  // Both start as zeros, so a call that reported success without filling its buffer would fail the
  // checks below.
  Challenge a{}, b{};
  ASSERT_TRUE(rfbMakeChallenge(a.data()));
  ASSERT_TRUE(rfbMakeChallenge(b.data()));
  EXPECT_NE(a, b);
  EXPECT_NE(a, Challenge{});
}

namespace {

// Gives each test its own empty directory, which lets tests count the directory's entries to find
// temporary files left by a write.
class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string. dir_ is set from
    // that string only after the call succeeds.
    std::string tmpl = (fs::temp_directory_path() / "rfbauth-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    rfbSetPasswordFileKey(rfbDefaultPasswordFileKey);
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  static void writeBytes(const std::string& p, const std::vector<std::uint8_t>& bytes) {
    // Opening truncates an existing file, and the temporary stream is closed at the end of the
    // statement, so the bytes are on file before the next call reads them.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  static std::vector<std::uint8_t> readBytes(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    // Stream buffer iterators take the bytes as they are, without skipping whitespace. A file that
    // cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  fs::path dir_;
};

}  // namespace

TEST_F(PasswordFile, RoundTripMatchesTheReferenceCipher) {
  const Block fileKey = reversedBits(Block(rfbDefaultPasswordFileKey));
  // The same path is used in every round, so from the second one on the write has to replace an
  // existing file.
  for (const std::string pw : {"", "x", "secret", "12345678", "123456789"}) {
    const std::string p = path("passwd");
    ASSERT_TRUE(rfbWritePasswordFile(p.c_str(), pw.c_str())) << std::strerror(errno);
    const Block want = openssl(fileKey, passwordBlock(pw));
    EXPECT_EQ(readBytes(p), std::vector<std::uint8_t>(want.begin(), want.end())) << pw;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const rfbSecretText text = rfbReadPasswordFile(p.c_str());
    ASSERT_TRUE(text);
    // Only eight characters survive the round trip: "123456789" is read back as "12345678".
    EXPECT_EQ(std::string(text.get()), pw.substr(0, 8));
  }
  // Nothing but the file itself is left behind by the replacements.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PasswordFile, ShortOrMissingFilesGiveNothingAndLaterBytesAreIgnored) {
  const Block fileKey = reversedBits(Block(rfbDefaultPasswordFileKey));
  const Block enciphered = openssl(fileKey, passwordBlock("pw"));
  for (std::size_t n = 0; n < 8; ++n) {
    const std::string p = path("short");
    // Files of 0 to 7 bytes are all refused, as deciphering needs a whole block.
    writeBytes(p, std::vector<std::uint8_t>(enciphered.begin(), enciphered.begin() + n));
    EXPECT_FALSE(rfbReadPasswordFile(p.c_str())) << n << " bytes";
  }
  EXPECT_FALSE(rfbReadPasswordFile(path("missing").c_str()));
  EXPECT_FALSE(rfbReadPasswordFile(dir_.c_str())) << "a directory is not a password file";

  std::vector<std::uint8_t> longer(enciphered.begin(), enciphered.end());
  // Makes 13 bytes, of which only the first eight are deciphered.
  longer.insert(longer.end(), {1, 2, 3, 4, 5});
  writeBytes(path("long"), longer);
  const rfbSecretText text = rfbReadPasswordFile(path("long").c_str());
  ASSERT_TRUE(text);
  EXPECT_STREQ(text.get(), "pw");
}

TEST_F(PasswordFile, CheckAgainstAFile) {
  std::mt19937 rng(9);
  const Challenge challenge = randomChallenge(rng);
  const std::string p = path("passwd");
  ASSERT_TRUE(rfbWritePasswordFile(p.c_str(), "letmein"));
  EXPECT_EQ(rfbCheckPasswordFile(p.c_str(), challenge.data(), referenceResponse(challenge, "letmein").data(), 16),
            rfbPasswordFileCheck::Accepted);
  EXPECT_EQ(rfbCheckPasswordFile(p.c_str(), challenge.data(), referenceResponse(challenge, "letmeout").data(), 16),
            rfbPasswordFileCheck::Refused);
  writeBytes(path("short"), {1, 2, 3});
  // A file that cannot be used has its own result, so a caller can tell a set-up problem from a
  // wrong password.
  for (const std::string& f : {path("short"), path("missing")})
    EXPECT_EQ(rfbCheckPasswordFile(f.c_str(), challenge.data(), referenceResponse(challenge, "").data(), 16),
              rfbPasswordFileCheck::Unreadable)
        << f;
}

TEST_F(PasswordFile, KeyIsASettingWithTheFixedDefault) {
  EXPECT_EQ(rfbGetPasswordFileKey(), rfbDefaultPasswordFileKey);
  // Pins the default key's bytes, because files written under it can be read back only with the
  // same key.
  EXPECT_EQ(hex(rfbDefaultPasswordFileKey.data(), 8), "a17a7950bd17e34a");

  const std::string p = path("passwd");
  ASSERT_TRUE(rfbWritePasswordFile(p.c_str(), "hunter2"));
  const rfbDesKeyBytes other = {1, 2, 3, 4, 5, 6, 7, 8};
  rfbSetPasswordFileKey(other);
  EXPECT_EQ(rfbGetPasswordFileKey(), other);
  const rfbSecretText wrong = rfbReadPasswordFile(p.c_str());
  // Another key still yields text, since the file holds nothing to check the key against. A
  // non-null result does not prove that the key was right.
  ASSERT_TRUE(wrong);
  EXPECT_NE(std::string(wrong.get()), "hunter2") << "a file made with another key does not decipher";

  ASSERT_TRUE(rfbWritePasswordFile(p.c_str(), "hunter3"));
  EXPECT_STREQ(rfbReadPasswordFile(p.c_str()).get(), "hunter3");
  // A key passed as an argument is used in place of the current setting, as the next line shows
  // with the default key while the other one is still set.
  EXPECT_STREQ(rfbReadPasswordFile(p.c_str(), other).get(), "hunter3");
  EXPECT_NE(std::string(rfbReadPasswordFile(p.c_str(), rfbDefaultPasswordFileKey).get()), "hunter3");
}

TEST_F(PasswordFile, FailedWriteLeavesNothingBehind) {
  EXPECT_FALSE(rfbWritePasswordFile(path("no/such/dir/passwd").c_str(), "pw"));
  // errno must still hold the cause of the failure when the call returns.
  EXPECT_EQ(errno, ENOENT);

  // The replacement cannot be renamed over a directory: the write fails, and
  // neither the directory nor a half-made file is left changed or behind.
  const std::string p = path("taken");
  fs::create_directory(p);
  writeBytes(path("taken/keep"), {1});
  EXPECT_FALSE(rfbWritePasswordFile(p.c_str(), "pw"));
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_TRUE(fs::exists(path("taken/keep")));
  // The iterator does not descend, so "taken" counts once and "keep" not at all; a leftover
  // temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}
