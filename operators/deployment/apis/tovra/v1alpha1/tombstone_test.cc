// What the tombstones show of themselves for logs and listings.
#include <gtest/gtest.h>

#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

namespace tovra::deployment::v1alpha1 {
namespace {

// The store prints as a pointer: <nil> while it is unset, then the address of the value held
// inside the spec. That address changes from run to run, so the expected text is built with
// fmt::ptr from the live object.
TEST(Tombstone, PrintsItsSpecOnOneLineWithTheStoreAsAReference) {
  TovraServiceTombstone service;
  service.spec = {.namespace_ = "p1", .serviceUID = "u-1", .name = "cart"};
  EXPECT_EQ(service.PrintSpec(), "{p1 u-1 cart <nil>}");
  service.spec.store = TovraServiceTombstoneStore{.host = "db", .port = 5432};
  EXPECT_EQ(service.PrintSpec(), fmt::format("{{p1 u-1 cart {}}}", fmt::ptr(&*service.spec.store)));
  // Pins the hexadecimal form, which the comparison above leaves to fmt::ptr.
  EXPECT_TRUE(service.PrintSpec().find(" 0x") != std::string::npos);

  TovraStoreTombstone store;
  store.spec.name = "orders";
  EXPECT_EQ(store.PrintSpec(), "{orders <nil>}");
  store.spec.store = TovraTombstoneStoreSpec{.host = "db"};
  EXPECT_EQ(store.PrintSpec(), fmt::format("{{orders {}}}", fmt::ptr(&*store.spec.store)));
}

TEST(Tombstone, NameCreationTimeAndItems) {
  TovraStoreTombstone store;
  store.objectMeta.name = "orders";
  store.objectMeta.creationTimestamp =
      k8s::Time(std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  EXPECT_EQ(store.Name(), "orders");
  EXPECT_EQ(store.GetCreationTime(), store.objectMeta.creationTimestamp);

  TovraStoreTombstoneList stores;
  EXPECT_TRUE(stores.GetItems().empty());
  // The same store twice: both entries must be kept, so the size is 2 and not 1.
  stores.items = std::vector<TovraStoreTombstone>{store, store};
  ASSERT_EQ(stores.GetItems().size(), 2u);
  EXPECT_EQ(stores.GetItems()[1].Name(), "orders");

  TovraServiceTombstoneList services;
  // Present but empty, unlike the unset items of the store list above. GetItems must give an empty
  // list either way.
  services.items.emplace();
  EXPECT_TRUE(services.GetItems().empty());
}

}  // namespace
}  // namespace tovra::deployment::v1alpha1
