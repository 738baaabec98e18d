#include <gtest/gtest.h>

#include <algorithm>

#include "test_util.h"
#include "zura/capability/capability_views.h"
#include "zura/capability/tool_capability.h"

namespace zav::zura {
namespace {

using test::set_of;
using test::tag;

std::vector<ToolCapability> read_tools(const std::vector<std::string_view>& texts) {
  std::vector<Tag> tags;
  for (auto t : texts) tags.push_back(tag(t));
  return tools_from_tags(tags);
}

std::vector<std::string> sorted_texts(const CapabilitySet& s) { return s.sorted_tag_texts(); }

TEST(Tools, WriteOneTool) {
  ToolCapability t;
  t.tool_id = "search";
  t.name = "Search";
  t.requires_ = {"disk", "gpu"};
  t.stateless = false;
  CapabilitySet s;
  s.set_tools({t});
  EXPECT_EQ(sorted_texts(s),
            (std::vector<std::string>{"software.tool.0.name=Search", "software.tool.0.requires=disk,gpu",
                                      "software.tool.0.stateless=false", "software.tool.0.tool_id=search"}));
  t.estimated_time_ms = 1500;
  s.set_tools({t, ToolCapability{}});
  EXPECT_TRUE(s.tags.contains(tag("software.tool.0.estimated_time_ms=1500")));
  EXPECT_TRUE(s.tags.contains(tag("software.tool.1.stateless=true")));
  EXPECT_EQ(s.tags.size(), 6u);
}

TEST(Tools, SetToolsRemovesOldToolsAndStaleSchemas) {
  auto s = set_of({"software.tool.7.name=old", "software.tool.x", "software.tools=1", "software.os=linux",
                   "hardware.tool.0.name=keep"},
                  {{"tool::old::input_schema", "{}"},
                   {"tool::keep::output_schema", "{\"o\":1}"},
                   {"tool::note", "stays"},
                   {"tool::::input_schema", "empty id"},
                   {"other", "x"}});
  ToolCapability keep;
  keep.tool_id = "keep";
  s.set_tools({keep});
  EXPECT_EQ(sorted_texts(s),
            (std::vector<std::string>{"hardware.tool.0.name=keep", "software.os=linux",
                                      "software.tool.0.stateless=true", "software.tool.0.tool_id=keep",
                                      "software.tools=1"}));
  EXPECT_EQ(s.metadata, (Metadata{{"other", "x"}, {"tool::keep::output_schema", "{\"o\":1}"},
                                  {"tool::note", "stays"}}));
  // The kept schema is read back through the view.
  CapabilityViews v(s);
  ASSERT_EQ(v.tools().size(), 1u);
  EXPECT_EQ(v.tools()[0].output_schema, "{\"o\":1}");
  EXPECT_FALSE(v.tools()[0].input_schema);

  s.set_tools({});
  EXPECT_EQ(s.metadata, (Metadata{{"other", "x"}, {"tool::note", "stays"}}));
  EXPECT_EQ(s.tags.size(), 3u);
}

TEST(Tools, ReaderTable) {
  auto tools = read_tools({"software.tool.1.name=b", "software.tool.0.name=a"});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "a");
  EXPECT_EQ(tools[1].name, "b");
  EXPECT_EQ(tools[0].version, "1.0.0");
  EXPECT_TRUE(tools[0].stateless);

  tools = read_tools({"software.tool.01.name=x", "software.tool.1.version=2", "software.tool.+1.stateless=yes"});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "x");
  EXPECT_EQ(tools[0].version, "2");
  EXPECT_FALSE(tools[0].stateless);

  EXPECT_TRUE(read_tools({"software.tool.x.name=a", "software.tool..name=a", "software.tool.4294967296.name=a",
                          "software.tool.5", "hardware.tool.0.name=a", "software.tool.-1.name=a"})
                  .empty());
  tools = read_tools({"software.tool.4294967295.color=red"});
  ASSERT_EQ(tools.size(), 1u);  // an unknown field still makes the tool
  EXPECT_EQ(tools[0], (ToolCapability{"", "", "1.0.0", {}, {}, {}, 0, true}));

  tools = read_tools({"software.tool.0.requires=a,,b,", "software.tool.0.name:Search",
                      "software.tool.0.estimated_time_ms=+12"});
  EXPECT_EQ(tools[0].requires_, (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(tools[0].name, "Search");
  EXPECT_EQ(tools[0].estimated_time_ms, 12u);

  // A later tag replaces a value; an unparsable time unsets it; an empty
  // requires leaves the list.
  tools = read_tools({"software.tool.0.estimated_time_ms=5", "software.tool.0.estimated_time_ms=5x",
                      "software.tool.0.requires=a", "software.tool.0.requires="});
  EXPECT_EQ(tools[0].estimated_time_ms, 0u);
  EXPECT_EQ(tools[0].requires_, (std::vector<std::string>{"a"}));
  EXPECT_EQ(read_tools({"software.tool.0.stateless"})[0].stateless, false);
}

TEST(Tools, AddToolRenumbersAndRoundTrips) {
  ToolCapability a;
  a.tool_id = "a";
  a.name = "A";
  a.version = "2.0";
  a.input_schema = "{\"in\":1}";
  a.requires_ = {"x"};
  a.estimated_time_ms = 9;
  ToolCapability b;
  b.tool_id = "b";
  b.output_schema = "{}";
  b.stateless = false;
  // A gap in the indexes closes on the next write.
  auto s = set_of({"software.tool.4.tool_id=z", "software.tool.4.stateless=true"}).add_tool(a).add_tools({b});
  CapabilityViews v(s);
  ASSERT_EQ(v.tools().size(), 3u);
  EXPECT_EQ(v.tools()[0].tool_id, "z");
  EXPECT_EQ(v.tools()[1], a);
  ToolCapability b_read = b;
  b_read.version = "1.0.0";  // an empty version reads back as the default
  EXPECT_EQ(v.tools()[2], b_read);
  EXPECT_TRUE(s.tags.contains(tag("software.tool.2.tool_id=b")));
  EXPECT_FALSE(s.tags.contains(tag("software.tool.4.tool_id=z")));
}

}  // namespace
}  // namespace zav::zura
