// JsonWriter: a JSON text (RFC 8259) written value by value, for reports that scripts read.
// Separators and indentation are the writer's; a key is given before each member of an object.
// Strings are taken as UTF-8: quotation mark, reverse solidus and control characters are escaped
// (§7), and octets that do not form UTF-8 become U+FFFD, so the text is always valid UTF-8 (§8.1).
// Misuse (a value without a key inside an object, an unbalanced End) throws Exception.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// JsonString: Text as a JSON string, quotation marks included.
std::string JsonString(std::string_view Text);

class TJsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view Name);
  void String(std::string_view Text);
  void Bool(bool Value);
  void Number(uint64_t Value);
  void Number(int64_t Value);
  void Null();
  // The document, ending in a line feed; throws Exception while a container is still open.
  std::string Text() const;

 private:
  struct TLevel {
    bool Object;
    bool Empty = true;
  };
  void BeforeValue();
  void Close(bool Object);
  void NewLine();
  std::string FText;
  std::vector<TLevel> FOpen;
  bool FHaveKey = false;
  bool FDone = false;
};

}  // namespace kelm
