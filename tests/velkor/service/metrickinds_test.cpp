// The metric table's schema numbers are the generated enumeration's, value for value.
#include <gtest/gtest.h>

#include <string>

#include "common/metrickinds.h"
#include "velkor.pb.h"

namespace {

TEST(MetricKinds, SchemaNumbersAreTheEnumerations) {
  const google::protobuf::EnumDescriptor* types = server::MetricTypes_descriptor();
  for (int i = 0; i < types->value_count(); ++i) {
    const int number = types->value(i)->number();
    const common::MetricKind* kind = common::metricKindOfSchema(number);
    ASSERT_NE(kind, nullptr) << types->value(i)->name() << " has no row";
    EXPECT_EQ(kind->name, server::MetricTypes_Name(static_cast<server::MetricTypes>(number)));
  }
  int numbered = 0;
  for (const common::MetricKind& k : common::kMetricKinds) {
    if (!k.schema) continue;
    ++numbered;
    EXPECT_TRUE(server::MetricTypes_IsValid(*k.schema)) << k.name;
  }
  EXPECT_EQ(numbered, types->value_count());
}

}  // namespace
