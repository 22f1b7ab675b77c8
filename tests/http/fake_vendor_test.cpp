// The vendor fake given a new script while it runs: it answers as a fake
// started afresh with that script would, on the same port, and nothing of
// the old script's connections reaches the new one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/http/client.h"
#include "common/unique_fd.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace morvane::http {
namespace fake_vendor_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

std::string text_at(const FakeVendor& fake, std::string_view path, std::string_view scheme = "http") {
  auto text = fetch_text(Request::get(*Url::parse(fake.url(path, scheme))));
  if (!text) throw std::runtime_error(text.error().text);
  return *text;
}

//! A plain connection to the fake that has sent one GET of `path`.
UniqueFd send_raw_get(const FakeVendor& fake, const std::string& path) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(fake.port()));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("could not connect to the fake");
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("could not send to the fake");
  }
  return fd;
}

//! Everything the fake writes on `fd` until it closes the connection.
std::string read_until_closed(int fd) {
  std::string received;
  char buffer[4096];
  while (true) {
    const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return received;  // closed, or reset
    received.append(buffer, static_cast<size_t>(count));
  }
}

//! Waits until the fake has written down `count` requests.
void wait_for_requests(const FakeVendor& fake, size_t count) {
  while (fake.requests().size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(FakeVendorScript, ANewScriptStartsOverOnTheSamePortWithItsOwnRecord) {
  TempDir dir("morvane-fake-vendor");
  const Json script = {{"routes", {{"/n", Json::array({{{"body", "one"}}, {{"body", "two"}}})}}}};
  auto fake = std::make_unique<FakeVendor>(dir.path(), script, true, "first");
  EXPECT_EQ(text_at(*fake, "/n"), "one");
  EXPECT_EQ(text_at(*fake, "/n"), "two");
  const int port = fake->port();

  FakeVendor& same = morvane::testing::start_or_replace(fake, dir.path(), script, true, "second");
  EXPECT_EQ(&same, fake.get());
  EXPECT_EQ(same.port(), port);
  EXPECT_EQ(text_at(same, "/n"), "one");
  ASSERT_EQ(same.requests().size(), 1u);
  EXPECT_EQ(morvane::testing::FakeNodeServer::record_lines(dir.path() / "first-requests.jsonl").size(), 2u);

  same.replace({{"routes", {{"/m", {{"body", "three"}}}}}}, "third");
  EXPECT_EQ(text_at(same, "/m"), "three");
  EXPECT_EQ(send(Request::get(*Url::parse(same.url("/n"))))->status, 404);
  EXPECT_EQ(same.requests().size(), 2u);
}

TEST(FakeVendorScript, AnswersTheOldScriptStillOwesAreDroppedWithTheirConnections) {
  struct Case {
    std::string name;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"stall", {{"stall", true}}},
      {"delay", {{"delay_ms", 600000}, {"body", "late"}}},
      {"chunks then stall", {{"chunks", Json::array({"first"})}, {"stall", true}}},
  };
  TempDir dir("morvane-fake-vendor");
  std::unique_ptr<FakeVendor> fake;
  int at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "v" + std::to_string(at++);
    morvane::testing::start_or_replace(fake, dir.path(), {{"routes", {{"/owed", c.answer}}}}, true, name);
    UniqueFd owed = send_raw_get(*fake, "/owed");
    wait_for_requests(*fake, 1);

    fake->replace({{"routes", {{"/owed", {{"body", "fresh"}}}}}}, name + "-next");
    const std::string received = read_until_closed(owed.get());
    EXPECT_EQ(received.find("late"), std::string::npos) << received;
    if (!c.answer.contains("chunks")) {
      EXPECT_EQ(received, "");
    }
    EXPECT_EQ(text_at(*fake, "/owed"), "fresh");
  }
}

TEST(FakeVendorScript, ATlsSetUpOfItsOwnNeedsAFakeOfItsOwn) {
  if (!test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
  TempDir dir("morvane-fake-vendor");
  const morvane::testing::TestCa ca;
  const morvane::testing::ScopedEnv trust("MORVANE_TEST_CA_FILE", ca.ca_file().string());
  auto fake = std::make_unique<FakeVendor>(dir.path(), Json{{"routes", {{"/x", {{"body", "plain"}}}}}});
  const Json secure = {{"tls", ca.tls()}, {"routes", {{"/x", {{"body", "secure"}}}}}};
  EXPECT_FALSE(fake->can_replace_with(secure));
  EXPECT_THROW(fake->replace(secure), std::invalid_argument);
  EXPECT_EQ(text_at(*fake, "/x"), "plain");

  FakeVendor& https = morvane::testing::start_or_replace(fake, dir.path(), secure);
  EXPECT_EQ(text_at(https, "/x", "https"), "secure");
  https.replace({{"tls", ca.tls()}, {"routes", {{"/x", {{"body", "again"}}}}}});
  EXPECT_EQ(text_at(https, "/x", "https"), "again");
}

}  // namespace
}  // namespace fake_vendor_test
}  // namespace morvane::http
