// A control plane for tests: the devplane in this process on 127.0.0.1, its
// policy file and data folder inside the test's own folder, and a service
// token it accepts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "controlplane/devplane/crypto.h"
#include "controlplane/devplane/devplane.h"
#include "libs/errors/errors.h"

namespace tarvo::devplane::testing {

struct Started {
  std::unique_ptr<Devplane> server;
  std::string token;
};

// The policy is read when the test says so (Devplane::CheckPolicy), not by a
// timer; the devplane logs nothing.
inline Result<Started> Start(const std::filesystem::path& dir, const std::filesystem::path& policy,
                             const TokenRequest& claims,
                             const std::string& secret = "test-secret") {
  Options o;
  o.policyPath = policy.string();
  o.dataDir = (dir / "data").string();
  o.secret = secret;
  o.pollInterval = std::chrono::milliseconds(0);
  o.log = [](std::string_view) {};
  Result<std::unique_ptr<Devplane>> d = Devplane::Start(o);
  if (!d) return d.error();
  Result<std::string> token = MakeServiceToken(secret, claims);
  if (!token) return token.error();
  return Started{std::move(d).value(), *token};
}

// A test with a folder of its own (removed afterwards) and, once started, a
// devplane serving the policy file in it.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvo-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    policyPath_ = dir_ / "policy.json";
  }
  void TearDown() override {
    if (devplane_) devplane_->Stop();
    std::filesystem::remove_all(dir_);
  }
  // Starts the devplane on the policy file; the token carries these claims.
  void StartDevplane(const TokenRequest& claims) {
    Result<Started> d = Start(dir_, policyPath_, claims);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    devplane_ = std::move(d->server);
    token_ = d->token;
  }

  std::filesystem::path dir_;
  std::filesystem::path policyPath_;
  std::unique_ptr<Devplane> devplane_;
  std::string token_;
};

}  // namespace tarvo::devplane::testing
