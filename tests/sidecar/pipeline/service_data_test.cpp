/*
 * Checks that the user name in token claims is split at slashes into the text fields of a
 * ServiceData, while the two numeric IDs carry over unchanged.
 */
#include <gtest/gtest.h>

#include "sidecar/pipeline/entity.h"

namespace tarvo::sidecar::pipeline {
namespace {

TEST(ServiceData, FromTokenClaims) {
  struct Case {
    std::string userName;
    ServiceData want;
  };
  // Four parts are not split: a/b/c/d stays whole in one field.
  const Case cases[] = {
      {"acme/shop", {7, 3, 0, "shop", "acme", ""}},
      {"acme/shop/blue", {7, 3, 0, "shop", "acme", "blue"}},
      {"shop", {7, 3, 0, "shop", "", ""}},
      {"", {7, 3, 0, "", "", ""}},
      {"a/b/c/d", {7, 3, 0, "a/b/c/d", "", ""}},
      {"/", {7, 3, 0, "", "", ""}},
  };
  for (const auto& c : cases) {
    jwtlib::CustomClaims claims;
    claims.UserID = 7;
    claims.OrgID = 3;
    claims.UserName = c.userName;
    EXPECT_EQ(ServiceDataFromTokenClaims(claims), c.want) << c.userName;
  }
}

}  // namespace
}  // namespace tarvo::sidecar::pipeline
