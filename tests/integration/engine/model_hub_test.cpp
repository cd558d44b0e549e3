// The tests' model hub as the real tools see it: curl through its ".curlrc" (connect-to, the
// test certificate), wget through its ".wgetrc" and the hub's CONNECT proxy. The downloads of
// the program rely on these answers, so they are pinned here on their own.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "model_hub.h"
#include "platform/process.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testkit::HubFault;
using testkit::ModelHub;

constexpr char URL_PATH[] = "/owner/repo/resolve/0123abcd/ggml-x.bin";

std::string sample(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 131 + 7) % 251);
  }
  return s;
}

struct HubRig {
  testkit::TempDir dir;
  ModelHub hub;
  testkit::ScopedEnv env;
  HubRig() { hub.client_env(env, dir / "home"); }

  platform::ProcessOutput tool(const std::string& name, std::vector<std::string> args) {
    platform::ProcessSpec job;
    job.program = platform::find_tool(name).value();
    job.args = std::move(args);
    auto out = platform::run_process(job);
    EXPECT_TRUE(out.ok());
    return *out;
  }
  std::string url() const { return fmt::format("https://{}{}", ModelHub::HOST, URL_PATH); }
};

TEST(ModelHub, CurlFetchesResumesAndMeetsTheRangeEnd) {
  HubRig rig;
  const std::string body = sample(300000);
  rig.hub.add(URL_PATH, body);
  const fs::path out = rig.dir / "out.part";

  // A first part, then a resume from its end: the hub sends only the rest.
  testkit::write_file(out, body.substr(0, 100000));
  auto resumed = rig.tool("curl", {"-fsSL", "-C", "-", "-o", out.string(), rig.url()});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(testkit::read_file(out), body);
  EXPECT_EQ(rig.hub.bytes_sent(URL_PATH), 200000u);
  ASSERT_EQ(rig.hub.requests().size(), 1u);
  EXPECT_EQ(rig.hub.requests()[0].range, "bytes=100000-");
  EXPECT_EQ(rig.hub.requests()[0].status, 206);

  // Resuming a complete file asks past the end: 416, and curl fails with it.
  auto past_end = rig.tool("curl", {"-fsSL", "-C", "-", "-o", out.string(), rig.url()});
  EXPECT_NE(past_end.exit_code, 0);
  EXPECT_NE(past_end.err.find("416"), std::string::npos) << past_end.err;
  EXPECT_EQ(rig.hub.requests().back().status, 416);
}

TEST(ModelHub, FaultsReachTheClient) {
  HubRig rig;
  const std::string body = sample(200000);
  rig.hub.add(URL_PATH, body);
  const fs::path out = rig.dir / "out.part";

  rig.hub.set_fault(URL_PATH, HubFault::cut_halfway);
  auto cut = rig.tool("curl", {"-fsSL", "-o", out.string(), rig.url()});
  EXPECT_NE(cut.exit_code, 0);
  EXPECT_EQ(fs::file_size(out), 100000u);

  rig.hub.set_fault(URL_PATH, HubFault::not_found);
  auto missing = rig.tool("curl", {"-fsSL", "-o", out.string(), rig.url()});
  EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;

  rig.hub.set_fault(URL_PATH, HubFault::wrong_bytes);
  auto wrong = rig.tool("curl", {"-fsSL", "-o", out.string(), rig.url()});
  EXPECT_EQ(wrong.exit_code, 0);
  const std::string got = testkit::read_file(out);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_NE(got, body);

  // Faults last for the requests they were given; then the file is served as it is.
  auto fine = rig.tool("curl", {"-fsSL", "-o", out.string(), rig.url()});
  EXPECT_EQ(fine.exit_code, 0);
  EXPECT_EQ(testkit::read_file(out), body);
}

TEST(ModelHub, WgetReachesItThroughTheProxy) {
  HubRig rig;
  const std::string body = sample(150000);
  rig.hub.add(URL_PATH, body);
  const fs::path out = rig.dir / "out.part";
  auto got = rig.tool("wget", {"--no-verbose", "-O", out.string(), rig.url()});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(testkit::read_file(out), body);
}

}  // namespace
}  // namespace quillet
