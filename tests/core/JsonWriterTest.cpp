// JsonWriter: the escapes of tests/data/core/json.vec, and a nested document read back by
// python3's strict JSON reader; misuse throws.
#include "core/JsonWriter.h"

#include <gtest/gtest.h>

#include "core/errorlist.h"
#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

TEST(JsonWriter, Escapes) {
  test::TVectorFile("core/json.vec").ForEach([](const test::TVectorCase& c) {
    EXPECT_EQ(JsonString(c.Bytes("In")), c.Text("Out")) << c.Where();
  });
}

// python3 reads the document (json.load refuses raw controls in strings and text that is not
// UTF-8) and writes back what it read, keys sorted, ASCII only.
TEST(JsonWriter, DocumentReadByPython) {
  TJsonWriter w;
  w.BeginObject();
  w.Key("name");
  w.String(std::string("a\"b\\c\x01\n\xff\xc3\xa9", 10));
  w.Key("list");
  w.BeginArray();
  w.Number(uint64_t{18446744073709551615u});
  w.Number(int64_t{-2004});
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.EndObject();
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("a.json"), w.Text());
  int status = 0;
  const std::string back = test::ShellOutput(
      "python3 -c 'import json, sys; print(json.dumps(json.load(open(sys.argv[1], "
      "encoding=\"utf-8\")), sort_keys=True))' " +
          dir.File("a.json"),
      &status);
  EXPECT_EQ(status, 0) << w.Text();
  EXPECT_EQ(back,
            "{\"list\": [18446744073709551615, -2004, true, null, {}, []], \"name\": "
            "\"a\\\"b\\\\c\\u0001\\n\\ufffd\\u00e9\"}\n");
}

TEST(JsonWriter, Misuse) {
  TJsonWriter object;
  object.BeginObject();
  EXPECT_THROW(object.String("no key"), Exception);
  EXPECT_THROW(object.EndArray(), Exception);
  EXPECT_THROW(object.Text(), Exception);
  TJsonWriter array;
  array.BeginArray();
  EXPECT_THROW(array.Key("k"), Exception);
  array.EndArray();
  EXPECT_THROW(array.Null(), Exception);
}

}  // namespace
}  // namespace kelm
