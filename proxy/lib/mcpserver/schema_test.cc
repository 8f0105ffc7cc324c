/*
 * Checks that InputSchema turns a list of Param values (made by Str, Bool, Num and StrList, with
 * OneOf and Between) into the JSON-Schema object clients see, compared as encoded text, and that
 * NewTool stores that same schema with the name, description and annotations it is given.
 */
#include "proxy/lib/mcpserver/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::mcpserver {
namespace {

// What clients are told of each kind of parameter, and that "required"
// follows the order the tool lists them in, not the order of the names.
TEST(SchemaTest, InputSchemaDescribesEveryKindOfParameter) {
  struct Case {
    const char* name;
    std::vector<Param> params;
    std::string want;
  };
  // Each expected string lists object keys in sorted order, so "required" comes before "type" and
  // properties appear by name, while the "required" array keeps the order the parameters were
  // given, e.g. ["z","a"].
  const Case cases[] = {
      {"no parameters", {}, R"({"properties":{},"type":"object"})"},
      {"none required",
       {Str("q", "Query."), Bool("all", "All.")},
       R"({"properties":{"all":{"description":"All.","type":"boolean"},)"
       R"("q":{"description":"Query.","type":"string"}},"type":"object"})"},
      {"required in the order given",
       {Str("z", "Z.", true), Num("a", "A.", true), Str("m", "M.")},
       R"({"properties":{"a":{"description":"A.","type":"number"},)"
       R"("m":{"description":"M.","type":"string"},"z":{"description":"Z.","type":"string"}},)"
       R"("required":["z","a"],"type":"object"})"},
      {"list of strings",
       {StrList("values", "Values.", true)},
       R"({"properties":{"values":{"description":"Values.","items":{"type":"string"},)"
       R"("type":"array"}},"required":["values"],"type":"object"})"},
      {"allowed values",
       {Str("mode", "Mode.").OneOf({"fast", "slow"})},
       R"({"properties":{"mode":{"description":"Mode.","enum":["fast","slow"],)"
       R"("type":"string"}},"type":"object"})"},
      {"bounded number",
       {Num("width", "Width.", true).Between(200, 4000)},
       R"({"properties":{"width":{"description":"Width.","maximum":4000,"minimum":200,)"
       R"("type":"number"}},"required":["width"],"type":"object"})"},
  };
  for (const Case& c : cases) {
    // Streaming c.name labels which case failed.
    EXPECT_EQ(json::Encode(InputSchema(c.params)), c.want) << c.name;
  }
}

TEST(SchemaTest, NewToolKeepsTheHintsItIsGiven) {
  Tool defaults = NewTool("a.read", "Reads.", {Str("id", "Id.", true)});
  EXPECT_EQ(json::Encode(defaults.input_schema),
            json::Encode(InputSchema({Str("id", "Id.", true)})));
  // With no annotations passed, every hint stays unset, so Destructive() falls back to its default
  // of true.
  EXPECT_FALSE(defaults.annotations.read_only_hint.has_value());
  EXPECT_TRUE(defaults.annotations.Destructive());

  // Aggregate order is read-only, destructive, idempotent, open-world, so this sets read-only true
  // and destructive false.
  Tool read = NewTool("a.read", "Reads.", {}, ToolAnnotations{true, false, true, true});
  EXPECT_TRUE(read.annotations.ReadOnly());
  EXPECT_FALSE(read.annotations.Destructive());
  EXPECT_TRUE(read.annotations.Idempotent());
  EXPECT_EQ(read.name, "a.read");
  EXPECT_EQ(read.description, "Reads.");
}

}  // namespace
}  // namespace qv::mcpserver
