#include "sidecar/service/service.h"

#include <gtest/gtest.h>

namespace tarvo::sidecar::service {
namespace {

TEST(LocalManagerTest, StartsEmpty) {
  LocalManager m;
  ServiceInfoPtr info = m.ServiceInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Schema, nullptr);
  EXPECT_EQ(m.GetIntrospectionStr(), "");
}

}  // namespace
}  // namespace tarvo::sidecar::service
