/*
 * Tests for the cloud relay: which methods Answer answers with a fixed reply and which it sends to
 * the hub, how DecodeQuery checks incoming frames, how Backoff grows and resets its delay, how the
 * RunRelay reconnect loop behaves, and how Relay checks its arguments. AnswerTest builds a real
 * client against a FakeHub, which counts connections and records raw requests, so a test can tell
 * whether a call reached the network. RunRelayTest replaces time with an in-memory clock that each
 * wait moves forward. It records every wait and every jitter bound, and it can fire cancellation
 * inside a wait or just before the last scripted session ends.
 */
#include "cloud/relay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/catalogue.h"
#include "fake_hub.h"
#include "protocol/methods.h"
#include "temp_dir.h"

namespace vantorel::cloud {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeHub;
using testing::TempDir;

// Sixty-four lowercase letters, the id shape DecodeQuery accepts; the decode cases show that 63
// letters, or 64 uppercase ones, are refused.
const std::string kId(64, 'a');

// A hub client for `endpoint` with a private token file.
class AnswerTest : public ::testing::Test {
 protected:
  // The token file is restricted to owner read and write before client::New reads it; a failed New
  // is recorded as a test failure.
  client::Client ClientFor(const std::string& endpoint) {
    const std::string token_file = tmp_ / "token";
    std::ofstream(token_file) << std::string(48, 'e');
    chmod(token_file.c_str(), 0600);
    Result<client::Client> c = client::New(endpoint, token_file);
    EXPECT_TRUE(c.ok()) << c.message();
    return std::move(c).value();
  }
  // Compares the whole encoded reply, id included, so the key order and compact form are checked
  // along with the result.
  static std::string ReplyText(const Reply& reply) {
    return json::Encode(reply);
  }

  TempDir tmp_;
  Cancel cancel_;
};

// Names must match exactly: other case, a suffix or an empty name get the read-only answer, and
// recall or dashboard without params get the invalid-request answer. The connection count at the
// end shows that none of these cases touched the hub.
TEST_F(AnswerTest, FixedAnswersMakeNoHubCall) {
  FakeHub hub(FakeHub::Reply("200 OK", "{}\n"));
  client::Client client = ClientFor(hub.endpoint());
  static const struct {
    const char* method;
    const char* params;  // nullptr: absent
    std::string_view result;
  } kCases[] = {
      {"claim", "{}", kReadOnlyAnswer},
      {"backup", "{}", kReadOnlyAnswer},
      {"revoke", nullptr, kReadOnlyAnswer},
      {"Recall", "{}", kReadOnlyAnswer},  // names match exactly
      {"recall/x", "{}", kReadOnlyAnswer},
      {"", "{}", kReadOnlyAnswer},
      {"recall", nullptr, kInvalidRequestAnswer},
      {"dashboard", nullptr, kInvalidRequestAnswer},
  };
  for (const auto& c : kCases) {
    // Absent params become empty text, the same form DecodeQuery gives a frame that has no params
    // member.
    json::Raw params{c.params ? c.params : ""};
    Reply reply = Answer(cancel_, client, kId, c.method, params);
    EXPECT_EQ(ReplyText(reply), R"({"id":")" + kId + R"(","result":)" +
                                    std::string(c.result) + "}")
        << c.method;
  }
  EXPECT_EQ(hub.connections(), 0);
}

// Only rows marked relayed are sent. The hub's body has loose whitespace but the expected result
// is compact, so the whitespace outside strings does not survive into the encoded reply, while the
// space inside "x y" does.
TEST_F(AnswerTest, PermittedMethodsReachTheHub) {
  FakeHub hub(FakeHub::Reply(
      "200 OK", "{ \"data\" : {\"a\": \"x y\"},\n\"revision\":\"1:2\" }\n"));
  client::Client client = ClientFor(hub.endpoint());
  size_t relayed = 0;
  for (const protocol::Method& row : protocol::kMethods) {
    if (!row.relayed) continue;
    ++relayed;
    std::string_view method = row.name;
    Reply reply = Answer(cancel_, client, kId, method, json::Raw{"null"});
    EXPECT_EQ(ReplyText(reply),
              R"({"id":")" + kId +
                  R"(","result":{"data":{"a":"x y"},"revision":"1:2"}})")
        << method;
  }
  std::vector<std::string> requests = hub.requests();
  // Exactly one hub request for each relayed method.
  ASSERT_EQ(requests.size(), relayed);
  // The first request is a POST to /v1/recall, so recall is the first relayed row in kMethods.
  EXPECT_EQ(requests[0].rfind("POST /v1/recall HTTP/1.1\r\n", 0), 0u);
  // The params text is sent as the request body as it stands, here ending in null.
  EXPECT_EQ(requests[0].substr(requests[0].size() - 4), "null");
}

// A 401, a 200 whose body is not JSON, and an unreachable loopback port all come back as the same
// fixed answer.
TEST_F(AnswerTest, HubFailuresGetOneFixedAnswer) {
  FakeHub refused(
      FakeHub::Reply("401 Unauthorized", R"({"error":"UNAUTHORIZED"})"));
  FakeHub broken(FakeHub::Reply("200 OK", "not json"));
  for (const std::string& endpoint : {refused.endpoint(), broken.endpoint(),
                                      std::string("http://127.0.0.1:1")}) {
    Reply reply =
        Answer(cancel_, ClientFor(endpoint), kId, "recall", json::Raw{"{}"});
    EXPECT_EQ(reply.result.text, kLocalReadUnavailableAnswer) << endpoint;
  }
}

// Params text comes back exactly as written, and an absent member gives empty text rather than
// "null". Text after the object is accepted, but an unknown member is refused. Every refusal,
// whether a bad id, a missing id, a non-string method, a non-object, bad JSON, an empty frame or a
// cut frame, carries the one message kInvalidCloudRequest.
TEST(DecodeQuery, Frames) {
  const std::string id = "\"" + kId + "\"";
  static const struct {
    std::string frame;
    const char* params;  // nullptr: refused
  } kCases[] = {
      {R"({"id":)" + id + R"(,"method":"recall","params":{"q":1}})",
       R"({"q":1})"},
      {R"({"id":)" + id + R"(,"method":"recall","params":null})", "null"},
      {R"({"id":)" + id + R"(,"method":"recall"})", ""},  // absent
      {R"({"id":)" + id + R"(,"method":"recall","params":[]} trailing)", "[]"},
      {R"({"id":)" + id + R"(,"method":"recall","extra":1})", nullptr},
      {R"({"id":")" + std::string(64, 'A') + R"(","method":"recall"})",
       nullptr},
      {R"({"id":")" + std::string(63, 'a') + R"(","method":"recall"})",
       nullptr},
      {R"({"id":7,"method":"recall"})", nullptr},
      {R"({"method":"recall"})", nullptr},  // no id
      {R"({"id":)" + id + R"(,"method":1})", nullptr},
      {"[]", nullptr},
      {"not json", nullptr},
      {"", nullptr},
      {R"({"id":)" + id, nullptr},  // cut short
  };
  for (const auto& c : kCases) {
    Result<Query> q = DecodeQuery(c.frame);
    if (c.params == nullptr) {
      EXPECT_EQ(q.message(), kInvalidCloudRequest) << c.frame;
      continue;
    }
    ASSERT_TRUE(q.ok()) << c.frame << ": " << q.message();
    EXPECT_EQ(q->id, kId) << c.frame;
    EXPECT_EQ(q->method, "recall") << c.frame;
    EXPECT_EQ(q->params.text, c.params) << c.frame;
  }
}

// Next takes the length of the session that just ended. With short sessions the delay doubles 1,
// 2, 4, 8, 16, and then 32 is cut to the 30-second cap.
TEST(Backoff, DoublesToTheCapAndResetsAfterALongSession) {
  Backoff backoff;
  const nanoseconds kShort = seconds(5);
  std::vector<int64_t> bases;
  for (int i = 0; i < 8; ++i) {
    bases.push_back(
        std::chrono::duration_cast<seconds>(backoff.Next(kShort)).count());
  }
  EXPECT_EQ(bases, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  // A session of more than a minute starts again from the first delay, and
  // the following one doubles from there.
  EXPECT_EQ(backoff.Next(seconds(61)), seconds(1));
  EXPECT_EQ(backoff.Next(kShort), seconds(2));
  // Exactly a minute is not more than a minute.
  EXPECT_EQ(backoff.Next(seconds(60)), seconds(4));
}

// The reconnect loop with scripted sessions and a clock that never sleeps.
class RunRelayTest : public ::testing::Test {
 protected:
  // Nothing sleeps: wait records the delay, moves now_ forward by it, may fire cancel, and returns
  // whether cancel has fired. random records its bound and returns either that bound or zero, so
  // jitter is all or none.
  RelayClock Clock() {
    return RelayClock{
        .now = [this] { return now_; },
        .wait =
            [this](Cancel& cancel, nanoseconds d) {
              waits_.push_back(d);
              now_ += d;
              if (fire_in_wait_) cancel.Fire();
              return cancel.fired();
            },
        .random =
            [this](int64_t max) {
              maxima_.push_back(max);
              return jitter_all_ ? max : 0;
            },
    };
  }
  // Runs `ends` in order, each lasting `length`.
  void Run(std::vector<SessionEnd> ends, nanoseconds length = seconds(1)) {
    // Each session moves now_ forward by length, so Backoff sees its duration. on_last_ runs just
    // before the final end is returned. at() throws if the loop asks for more sessions than were
    // scripted, and the check afterwards demands that all of them were used.
    size_t next = 0;
    RunRelay(
        cancel_, status_,
        [&] {
          now_ += length;
          if (next + 1 == ends.size()) on_last_();
          return ends.at(next++);
        },
        Clock());
    EXPECT_EQ(next, ends.size());
  }

  std::chrono::steady_clock::time_point now_{};
  std::vector<nanoseconds> waits_;
  std::vector<int64_t> maxima_;
  bool jitter_all_ = false;
  bool fire_in_wait_ = false;
  std::function<void()> on_last_ = [] {};
  std::ostringstream status_;
  Cancel cancel_;
};

// A non-final end, after which the loop writes kDisconnected and waits.
SessionEnd Retry() { return SessionEnd{false, Error(kCloudUnavailable)}; }

// Each retry writes a disconnected line and waits, while the final end writes its own error and
// stops without waiting. The jitter bound is half the base in nanoseconds: 1 s gives 500,000,000
// and a wait of 1.5 s, and 2 s gives 1,000,000,000 and a wait of 3 s.
TEST_F(RunRelayTest, FinalEndWritesItsLineAndStops) {
  jitter_all_ = true;
  Run({Retry(), Retry(), SessionEnd{true, Error(kDeviceReplaced)}});
  EXPECT_EQ(status_.str(), std::string(kDisconnected) + "\n" + kDisconnected +
                               "\n" + kDeviceReplaced + "\n");
  // Base plus the largest jitter: half the base.
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{std::chrono::milliseconds(1500),
                                              seconds(3)}));
  EXPECT_EQ(maxima_, (std::vector<int64_t>{500'000'000, 1'000'000'000}));
}

// With zero jitter each wait equals the Backoff base, and the final end adds no wait.
TEST_F(RunRelayTest, WaitsGrowToTheCap) {
  std::vector<SessionEnd> ends(8, Retry());
  ends.push_back(SessionEnd{true, Error(kAuthorizationRevoked)});
  Run(ends);
  std::vector<nanoseconds> expected;
  for (int s : {1, 2, 4, 8, 16, 30, 30, 30}) expected.push_back(seconds(s));
  EXPECT_EQ(waits_, expected);
}

// Every session lasts 61 seconds, so each retry resets the base to 1 s.
TEST_F(RunRelayTest, LongSessionResetsTheDelay) {
  Run({Retry(), Retry(), Retry(), SessionEnd{true, Error(kDeviceReplaced)}},
      seconds(61));
  EXPECT_EQ(waits_, (std::vector<nanoseconds>(3, seconds(1))));
}

TEST_F(RunRelayTest, CancellationEndsSilentlyFromAnyState) {
  // During a session: nothing more is written, even for a final end.
  on_last_ = [this] { cancel_.Fire(); };
  // Cancel fires before the final end is returned, so its kDeviceReplaced line is never written,
  // and only the first retry's line and wait remain.
  Run({Retry(), SessionEnd{true, Error(kDeviceReplaced)}});
  EXPECT_EQ(status_.str(), std::string(kDisconnected) + "\n");
  EXPECT_EQ(waits_.size(), 1u);
}

TEST_F(RunRelayTest, CancellationDuringTheWaitStopsTheLoop) {
  // The first wait fires cancel and returns true, so the loop asks for no further session.
  fire_in_wait_ = true;
  Run({Retry()});
  EXPECT_EQ(status_.str(), std::string(kDisconnected) + "\n");
  EXPECT_EQ(waits_.size(), 1u);
}

// Relay refuses bad arguments before writing any status. The trailing slash makes the origin
// invalid even though the credential has a valid-looking shape, and "abc" fails as a credential
// against an acceptable origin.
TEST(Relay, RefusesBadArguments) {
  TempDir tmp;
  const std::string token_file = tmp / "token";
  std::ofstream(token_file) << std::string(48, 'e');
  chmod(token_file.c_str(), 0600);
  Result<client::Client> hub = client::New("http://127.0.0.1:1", token_file);
  ASSERT_TRUE(hub.ok());
  Cancel cancel;
  std::ostringstream status;
  const std::string credential =
      std::string(64, 'c') + "." + std::string(64, 'd');
  EXPECT_EQ(Relay(cancel, "https://h/", credential, *hub, status).message(),
            kOriginRefused);
  EXPECT_EQ(Relay(cancel, "https://h", "abc", *hub, status).message(),
            kInvalidDeviceCredential);
  EXPECT_EQ(status.str(), "");
}

}  // namespace
}  // namespace vantorel::cloud
