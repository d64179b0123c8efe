/*
 * Builds a pretty-printed JSON document in memory and escapes strings so the output is valid UTF-8
 * JSON text. A stack of open levels records whether each level is an object and whether it has
 * members yet. BeforeValue and Key use that stack to place commas, newlines and two-space
 * indentation, and a pending-key flag makes each object member a Key followed by exactly one
 * value. Calls in the wrong order throw, and Text() returns the document only after its single
 * top-level value is complete.
 */
#include "core/JsonWriter.h"

#include "core/errorlist.h"

namespace kelm {

namespace {

// The length of the well-formed UTF-8 sequence at Text[At], or 0 when the octets there are not
// one (RFC 3629 §4: no overlong forms, no surrogates, nothing above U+10FFFF).
size_t Utf8Length(std::string_view Text, size_t At) {
  const auto b = [&](size_t I) { return static_cast<uint8_t>(Text[At + I]); };
  const uint8_t c = b(0);
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second octet
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After E0 the second octet must be A0 or more, which excludes overlong forms; after ED it
    // must be at most 9F, which excludes surrogates.
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // After F0 the second octet must be 90 or more, and after F4 at most 8F, which keeps code
    // points at or below U+10FFFF. C0, C1 and F5 to FF never start a sequence.
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // The length is checked before b(1) is read, so a sequence cut off at the end is never read
  // past.
  if (Text.size() - At < n || b(1) < lo || b(1) > hi) {
    return 0;
  }
  for (size_t i = 2; i < n; i++) {
    if (b(i) < 0x80 || b(i) > 0xBF) {
      return 0;
    }
  }
  return n;
}

}  // namespace

std::string JsonString(std::string_view Text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < Text.size();) {
    const auto c = static_cast<uint8_t>(Text[i]);
    const size_t n = Utf8Length(Text, i);
    if (n == 0) {
      // RFC 8259 §8.1: the text must be UTF-8; an octet that is not is replaced, not passed on.
      out += "\\ufffd";
      i++;
      continue;
    }
    if (n > 1) {
      out.append(Text.substr(i, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // §7 requires the controls below U+0020 escaped; DEL too, so no control reaches a terminal.
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  return out + "\"";
}

void TJsonWriter::NewLine() {
  FText += '\n';
  FText.append(2 * FOpen.size(), ' ');
}

void TJsonWriter::BeforeValue() {
  if (FDone) {
    throw Exception("TJsonWriter: a second value after the document");
  }
  if (FOpen.empty()) {
    return;
  }
  TLevel& level = FOpen.back();
  if (level.Object) {
    if (!FHaveKey) {
      throw Exception("TJsonWriter: a member without a key");
    }
    // Key already wrote the comma, the newline and ": ", so the value follows directly.
    FHaveKey = false;
    return;
  }
  if (!level.Empty) {
    FText += ',';
  }
  level.Empty = false;
  NewLine();
}

void TJsonWriter::Key(std::string_view Name) {
  if (FOpen.empty() || !FOpen.back().Object || FHaveKey) {
    throw Exception("TJsonWriter: a key outside an object or twice");
  }
  TLevel& level = FOpen.back();
  if (!level.Empty) {
    FText += ',';
  }
  level.Empty = false;
  NewLine();
  FText += JsonString(Name) + ": ";
  FHaveKey = true;
}

void TJsonWriter::BeginObject() {
  BeforeValue();
  FText += '{';
  FOpen.push_back({true});
}

void TJsonWriter::BeginArray() {
  BeforeValue();
  FText += '[';
  FOpen.push_back({false});
}

void TJsonWriter::Close(bool Object) {
  if (FOpen.empty() || FOpen.back().Object != Object || FHaveKey) {
    throw Exception("TJsonWriter: an unbalanced end");
  }
  const bool empty = FOpen.back().Empty;
  // Popping before NewLine puts the closing bracket at the parent's indentation. An empty
  // container closes on its own line as "{}" or "[]".
  FOpen.pop_back();
  if (!empty) {
    NewLine();
  }
  FText += Object ? '}' : ']';
  FDone = FOpen.empty();
}

void TJsonWriter::EndObject() {
  Close(true);
}

void TJsonWriter::EndArray() {
  Close(false);
}

void TJsonWriter::String(std::string_view Text) {
  BeforeValue();
  FText += JsonString(Text);
  // A scalar written with nothing open is the whole document.
  FDone = FOpen.empty();
}

void TJsonWriter::Bool(bool Value) {
  BeforeValue();
  FText += Value ? "true" : "false";
  FDone = FOpen.empty();
}

void TJsonWriter::Number(uint64_t Value) {
  BeforeValue();
  FText += std::to_string(Value);
  FDone = FOpen.empty();
}

void TJsonWriter::Number(int64_t Value) {
  BeforeValue();
  FText += std::to_string(Value);
  FDone = FOpen.empty();
}

void TJsonWriter::Null() {
  BeforeValue();
  FText += "null";
  FDone = FOpen.empty();
}

// Example: BeginObject, Key("a"), Number(uint64_t{1}), EndObject gives "{\n  \"a\": 1\n}\n".
std::string TJsonWriter::Text() const {
  if (!FDone) {
    throw Exception("TJsonWriter: the document is not complete");
  }
  return FText + "\n";
}

}  // namespace kelm
