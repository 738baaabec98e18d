// The system's own unary services go through the one unary server: groups
// are served whole or not at all, fixed names collide like any other, and
// the admission form alone decides where a service is announced.
#include <gtest/gtest.h>

#include "rpc_mesh_fixture.h"
#include "zura/node/rpc_builtin.h"

namespace zav::zura::rpcnodetest {
namespace {

namespace bs = builtin_service;

class BuiltinTest : public RpcMeshTest {
 protected:
  void SetUp() override { build_mesh(); }

  base::Result<std::vector<ServeHandle>, ServeError> serve_group(std::vector<std::string_view> names) {
    std::vector<UnaryRegistration> members;
    for (auto n : names) members.push_back({std::string(n), std::make_shared<TestHandler>(), AdmissionForm::public_form()});
    return run(group_task(b_, std::move(members)));
  }
  static rt::Task<base::Result<std::vector<ServeHandle>, ServeError>> group_task(std::shared_ptr<ZuraNode> node,
                                                                               std::vector<UnaryRegistration> m) {
    co_return serve_rpc_unary_group(node, std::move(m));
  }
  bool served(std::string_view name) { return b_->rpc->local_services->get(name).has_value(); }
};

TEST_F(BuiltinTest, ASecondGroupFailsAtItsFirstMemberAndTheFirstKeepsServing) {
  auto first = serve_group({bs::kA2aTask, bs::kA2aStatus, bs::kA2aCancel});
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = serve_group({bs::kA2aTask, bs::kA2aStatus, bs::kA2aCancel});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "already serving service `zav.a2a.task` on this node");
  for (auto name : {bs::kA2aTask, bs::kA2aStatus, bs::kA2aCancel}) {
    auto r = call(a_, b_->node_id, std::string(name), "echo:ok");
    ASSERT_TRUE(r) << name << ": " << r.error().to_string();
  }
}

TEST_F(BuiltinTest, AMemberThatCannotBeServedWithdrawsTheOnesBeforeIt) {
  // A user service already holds the pay name.
  serve(b_, std::string(bs::kPaymentsPay), std::make_shared<TestHandler>());
  auto group = serve_group({bs::kPaymentsQuote, bs::kPaymentsPay});
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().to_string(), "already serving service `zav.payments.pay.v1` on this node");
  EXPECT_FALSE(served(bs::kPaymentsQuote)) << "the quote service went with the group";
  EXPECT_TRUE(served(bs::kPaymentsPay)) << "the user's service stays";
  ASSERT_TRUE(call(a_, b_->node_id, std::string(bs::kPaymentsPay), "echo:user"));

  // Released, a group holds its names until its handles go.
  handles_.clear();
  auto whole = serve_group({bs::kEnroll, bs::kRenew});
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_TRUE(served(bs::kEnroll) && served(bs::kRenew));
  whole->clear();
  EXPECT_FALSE(served(bs::kEnroll) || served(bs::kRenew));
}

TEST_F(BuiltinTest, TheAdmissionFormDecidesTheAnnouncementScope) {
  struct Row {
    std::string service;
    AdmissionForm form;
    bool is_public;
  };
  std::vector<Row> rows;
  rows.push_back({"pub", AdmissionForm::public_form(), true});
  rows.push_back({"prot", AdmissionForm::protected_form(AdmissionMode::SameOrg, nullptr), true});
  rows.push_back({"same-org", AdmissionForm::owner_scoped(nullptr), false});
  rows.push_back({"granted", AdmissionForm::granted(nullptr), false});
  rows.push_back({"subnet", AdmissionForm::subnet_exported(AdmissionMode::SameOrg, SubnetExportBinding{}, nullptr), true});
  for (auto& row : rows) serve(b_, row.service, std::make_shared<TestHandler>(), std::move(row.form));
  const auto pub = b_->rpc->local_services->public_snapshot();
  for (const auto& row : rows) {
    EXPECT_EQ(std::find(pub.begin(), pub.end(), row.service) != pub.end(), row.is_public) << row.service;
    EXPECT_EQ(b_->rpc->local_services->is_private(row.service), !row.is_public) << row.service;
    EXPECT_EQ(b_->find_service_nodes(row.service), std::vector<uint64_t>{b_->node_id})
        << row.service << ": every service is in the node's own index";
  }
}

}  // namespace
}  // namespace zav::zura::rpcnodetest
