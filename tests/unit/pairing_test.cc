/*
 * Tests the cloud pairing client. This covers origin validation and splitting, the credential and
 * request-id text patterns, decoding the pairing reply, and the connection file's text. Pair is
 * tested for its directory rules and the order of its checks; Load is tested for its privacy and
 * content checks on a connection directory. Pair reads its code from a pipe the test fills, and
 * its origin is a loopback port where nothing listens. So a run that gets past the local checks
 * ends in kPairingTransportFailed rather than a real pairing.
 */
#include "cloud/pairing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cloud/catalogue.h"
#include "cloud/credentials.h"
#include "cloud/origin.h"
#include "common/files.h"
#include "temp_dir.h"

namespace vantorel::cloud {
namespace {

using testing::ModeOf;
using testing::TempDir;

// Both constants have the shape IsCredential accepts: 64 lowercase hex digits, a dot, 64 more.
// Different digits let the reply test tell which one was returned.
const std::string kCode = std::string(64, 'a') + "." + std::string(64, 'b');
const std::string kCredential =
    std::string(64, 'c') + "." + std::string(64, 'd');

// Only an https origin made of a host and an optional port passes. Any path (even "/"), query,
// fragment or user information is refused, as are other schemes and a missing host or bad port.
// Acceptance shows as an empty message.
TEST(ValidateOrigin, Table) {
  static const struct {
    const char* origin;
    bool accepted;
  } kCases[] = {
      {"https://app.example.com", true},
      {"https://app.example.com:8443", true},  // a port may follow the host
      {"HTTPS://app.example.com", true},       // scheme compared without case
      {"https://127.0.0.1:9", true},
      {"https://[::1]:8443", true},
      {"https://app.example.com/", false},  // even "/" is a path
      {"https://app.example.com/api", false},
      {"https://app.example.com?x=1", false},
      {"https://app.example.com?", false},  // a lone "?"
      {"https://app.example.com#top", false},
      {"https://app.example.com#", false},
      {"https://user@app.example.com", false},
      {"https://user:pw@app.example.com", false},
      {"https://@app.example.com", false},  // empty user information
      {"http://app.example.com", false},
      {"wss://app.example.com", false},
      {"https:app.example.com", false},  // opaque, no authority
      {"https://", false},               // no host
      {"https://:443", false},
      {"https://app.example.com:abc", false},
      {"https://app example.com", false},  // does not parse
      {"app.example.com", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    Status s = ValidateOrigin(c.origin);
    EXPECT_EQ(s.message(), c.accepted ? "" : kOriginRefused) << c.origin;
  }
}

TEST(AddressOf, HostPortAndAuthority) {
  static const struct {
    const char* origin;
    const char* host;
    bool ip_literal;
    int port;  // -1: no usable port
    const char* authority;
  } kCases[] = {
      {"https://app.example.com", "app.example.com", false, 443,
       "app.example.com"},
      {"https://localhost:8443", "localhost", false, 8443, "localhost:8443"},
      {"https://127.0.0.1:9", "127.0.0.1", true, 9, "127.0.0.1:9"},
      {"https://[::1]:8443", "::1", true, 8443, "[::1]:8443"},
      {"https://h:", "h", false, 443, "h:"},  // an empty port is the default
      {"https://h:0", "h", false, -1, "h:0"},
      {"https://h:65536", "h", false, -1, "h:65536"},
  };
  for (const auto& c : kCases) {
    Result<OriginAddress> a = AddressOf(c.origin);
    ASSERT_TRUE(a.ok()) << c.origin << ": " << a.message();
    EXPECT_EQ(a->host, c.host) << c.origin;
    EXPECT_EQ(a->ip_literal, c.ip_literal) << c.origin;
    // An absent port is compared as -1 so one table column covers both cases.
    EXPECT_EQ(a->port.has_value() ? *a->port : -1, c.port) << c.origin;
    EXPECT_EQ(a->authority, c.authority) << c.origin;
  }
}

// IsCredential wants exactly 64 lowercase hex digits, a dot and 64 more. IsRequestId wants exactly
// 64 lowercase hex digits. Upper case, one digit short or over, a trailing line feed, a non-hex
// letter or an embedded NUL each fail both.
TEST(Credentials, Patterns) {
  const std::string hex64(64, 'f');
  static const struct {
    std::string text;
    bool credential;
    bool request_id;
  } kCases[] = {
      {kCode, true, false},
      {"0123456789abcdef" + std::string(48, '0') + "." + hex64, true, false},
      {std::string(64, 'A') + "." + hex64, false, false},  // upper case
      {std::string(63, 'a') + "." + hex64, false, false},  // 63 digits
      {hex64 + "." + hex64 + "\n", false, false},          // line feed
      {hex64 + "x" + hex64, false, false},                 // not a dot
      {std::string(129, 'a'), false, false},
      {hex64, false, true},
      {std::string(63, 'f'), false, false},
      {std::string(65, 'f'), false, false},
      {std::string(64, 'F'), false, false},
      {hex64 + "\n", false, false},
      {std::string(63, 'f') + "g", false, false},
      {std::string(32, 'f') + std::string(1, '\0') + std::string(31, 'f'),
       false, false},
      {"", false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsCredential(c.text), c.credential) << c.text;
    EXPECT_EQ(IsRequestId(c.text), c.request_id) << c.text;
  }
}

// The reply's first JSON value must be an object whose "token" is a string IsCredential accepts.
// Other keys and any text after that value, even a stray "{", are ignored. Everything else yields
// kInvalidPairingResponse.
TEST(DecodePairReply, Bodies) {
  const std::string token = "\"" + kCredential + "\"";
  static const struct {
    std::string body;
    bool accepted;
  } kCases[] = {
      {R"({"token":)" + token + "}", true},
      {R"({"token":)" + token + R"(,"expires":1})", true},  // other keys
      {" {\"token\":" + token + "}\n", true},
      {R"({"token":)" + token + "} trailing", true},  // first value only
      {R"({"token":)" + token + "}{", true},
      {R"({"token":")" + kCode + R"("})", true},  // any credential form
      {R"({"token":")" + std::string(64, 'a') + R"("})", false},
      {R"({"token":1})", false},
      {R"({"token":null})", false},
      {R"({})", false},
      {R"([)" + token + "]", false},
      {token, false},
      {R"({"token":)" + token, false},  // cut short
      {"", false},
  };
  for (const auto& c : kCases) {
    Result<std::string> got = DecodePairReply(c.body);
    if (!c.accepted) {
      EXPECT_EQ(got.message(), kInvalidPairingResponse) << c.body;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.message();
    // Only the kCode case contains kCode, since kCredential uses other digits; every other
    // accepted body must decode to kCredential.
    EXPECT_EQ(*got,
              c.body.find(kCode) != std::string::npos ? kCode : kCredential)
        << c.body;
  }
}

// The expected text has two-space indentation, origin before token, and no final line feed.
TEST(ConnectionText, IndentedWithoutTrailingLineFeed) {
  EXPECT_EQ(
      ConnectionText(Config{"https://app.example.com:8443", kCredential}),
      "{\n  \"origin\": \"https://app.example.com:8443\",\n  \"token\": \"" +
          kCredential + "\"\n}");
}

// Pair with the code in a pipe; nothing listens on the origin's port.
class PairTest : public ::testing::Test {
 protected:
  // The whole input is written and the write end closed before Pair runs, so Pair sees the end of
  // input right after it. A code without a line feed therefore ends there instead of waiting.
  Status PairWith(const std::string& dir, const std::string& input,
                  std::string* left_over = nullptr) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    close(fds[1]);
    // Port 1 on loopback: any attempt to reach the origin fails with a transport error.
    Status s = Pair(cancel_, "https://127.0.0.1:1", dir,
                    CodeSource{fds[0], "/dev/stdin"});
    if (left_over != nullptr) {
      // A single read of up to 4096 bytes shows what Pair left unread; a read of zero or an error
      // counts as nothing left.
      char buf[4096];
      ssize_t n = read(fds[0], buf, sizeof buf);
      left_over->assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fds[0]);
    return s;
  }

  TempDir tmp_;
  Cancel cancel_;
};

// Pair insists on creating the directory itself: an existing directory, a file, a missing parent
// or an empty path are all refused with kPairDirNotNew.
TEST_F(PairTest, DirectoryMustBeNewWithAnExistingParent) {
  const std::string existing = tmp_ / "existing";
  ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
  const std::string file = tmp_ / "file";
  std::ofstream(file) << "";
  static const struct {
    std::string dir;
    const char* why;
  } kCases[] = {
      {existing, "an existing empty private directory"},
      {file, "a file"},
      {tmp_ / "missing/conn", "a missing parent"},
      {"", "no path"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PairWith(c.dir, kCode + "\n").message(), kPairDirNotNew) << c.why;
  }
  // The missing parent must not be created as a side effect of the refusal.
  EXPECT_FALSE(std::ifstream(tmp_ / "missing").good());
}

TEST_F(PairTest, NewDirectoryIsPrivateAndStaysEmptyAfterAFailure) {
  // Whatever the caller's own mask.
  mode_t saved = umask(0);
  const std::string dir = tmp_ / "conn";
  Status s = PairWith(dir, kCode);
  umask(saved);
  EXPECT_EQ(s.message(), kPairingTransportFailed);
  EXPECT_EQ(ModeOf(dir), 0700);
  // A mode of -1 means the path does not exist: the failed pairing left no connection file behind.
  EXPECT_EQ(ModeOf(dir + "/" + kConnectionFile), -1);
}

TEST_F(PairTest, ReadsNoMoreThanTheCodeLimit) {
  std::string left_over;
  // 2000 spaces exceed the limit. Pair reads exactly kMaxCodeBytes, refuses the code and leaves
  // the remaining 2000 - kMaxCodeBytes bytes in the pipe.
  Status s = PairWith(tmp_ / "conn", std::string(2000, ' '), &left_over);
  EXPECT_EQ(s.message(), kInvalidPairingCode);
  EXPECT_EQ(left_over.size(), 2000 - kMaxCodeBytes);
  // The code is rejected before any directory is made.
  EXPECT_EQ(ModeOf(tmp_ / "conn"), -1);  // nothing created
}

TEST_F(PairTest, OriginIsCheckedBeforeTheCodeIsRead) {
  std::string left_over;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(Pair(cancel_, "https://h/", tmp_ / "conn",
                 CodeSource{fds[0], "/dev/stdin"})
                .message(),
            kOriginRefused);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  close(fds[1]);
}

// The pipe has no data and no end, so only the cancellation, fired before Pair starts, can end the
// read; it comes back as files::kInputInterrupted.
TEST_F(PairTest, CancellationEndsAWaitForTheCode) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // never written, never closed: a silent terminal
  cancel_.Fire();
  EXPECT_EQ(Pair(cancel_, "https://h", tmp_ / "conn",
                 CodeSource{fds[0], "/dev/stdin"})
                .message(),
            files::kInputInterrupted);
  close(fds[0]);
  close(fds[1]);
}

class LoadTest : public ::testing::Test {
 protected:
  // A connection directory with `content` as its file.
  std::string Make(const std::string& name, const std::string& content,
                   mode_t dir_mode = 0700, mode_t file_mode = 0600) {
    // The directory's own mode is set last, so the file is written and changed while the directory
    // is still 0700.
    const std::string dir = tmp_ / name;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/" + kConnectionFile;
    std::ofstream(file) << content;
    EXPECT_EQ(chmod(file.c_str(), file_mode), 0);
    EXPECT_EQ(chmod(dir.c_str(), dir_mode), 0);
    return dir;
  }
  // Exactly what a successful pairing writes for a valid origin and credential.
  std::string Good() {
    return ConnectionText(Config{"https://app.example.com", kCredential});
  }

  TempDir tmp_;
};

TEST_F(LoadTest, AcceptsWhatPairWrites) {
  Result<Config> c = Load(Make("good", Good()));
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->origin, "https://app.example.com");
  EXPECT_EQ(c->token, kCredential);
}

// Load checks the directory's privacy, then the file's, then its JSON, origin and token. Group or
// other bits on either, a symbolic link in place of either, or a non-directory are refused even
// when the content is valid. A missing path reports the lstat error with its path.
TEST_F(LoadTest, Refusals) {
  const std::string linked_dir = tmp_ / "linked-dir";
  // The link points at a private directory holding a valid file, so only the link itself can cause
  // the refusal.
  ASSERT_EQ(symlink(Make("target", Good()).c_str(), linked_dir.c_str()), 0);
  const std::string linked_file = tmp_ / "linked-file";
  ASSERT_EQ(mkdir(linked_file.c_str(), 0700), 0);
  // The directory is private but its connection file is a link to the valid file in "target".
  ASSERT_EQ(symlink((tmp_ / "target/connection.json").c_str(),
                    (linked_file + "/" + kConnectionFile).c_str()),
            0);
  const std::string not_dir = tmp_ / "not-dir";
  std::ofstream(not_dir) << Good();
  // A private directory with no connection file at all.
  const std::string empty = tmp_ / "empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);

  static const struct {
    std::string dir;
    std::string error;
  } kCases[] = {
      {Make("dir-0750", Good(), 0750), kConnectionDirNotPrivate},
      {Make("dir-0701", Good(), 0701), kConnectionDirNotPrivate},
      {linked_dir, kConnectionDirNotPrivate},
      {not_dir, kConnectionDirNotPrivate},
      {Make("file-0644", Good(), 0700, 0644), kConnectionFileNotPrivate},
      {Make("file-0660", Good(), 0700, 0660), kConnectionFileNotPrivate},
      {linked_file, kConnectionFileNotPrivate},
      {Make("not-json", "{\"origin\":"), kInvalidConnectionFile},
      {Make("trailing", Good() + "x"), kInvalidConnectionFile},
      {Make("wrong-type", R"({"origin":1,"token":"x"})"),
       kInvalidConnectionFile},
      {Make("bad-origin",
            R"({"origin":"https://h/","token":")" + kCredential + "\"}"),
       kOriginRefused},
      {Make("bad-token", R"({"origin":"https://h","token":"abc"})"),
       kInvalidDeviceCredential},
      {Make("no-token", R"({"origin":"https://h"})"), kInvalidDeviceCredential},
      {tmp_ / "missing",
       "lstat " + tmp_ / "missing" + ": no such file or directory"},
      {empty, "lstat " + empty + "/connection.json: no such file or directory"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Load(c.dir).message(), c.error) << c.dir;
  }
}

// An unknown "note" key holding an array is skipped, and the token may come before the origin.
TEST_F(LoadTest, IgnoresUnknownKeys) {
  Result<Config> c =
      Load(Make("extra", R"({"token":")" + kCredential +
                             R"(","origin":"https://h:1","note":[1,2]})"));
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->origin, "https://h:1");
}

}  // namespace
}  // namespace vantorel::cloud
