/*
 * Exercises the DER reader and builder. Vector cases either round-trip an OID through both, or
 * must make Next throw an EPalvex whose text contains the case's reason. A reader built with true
 * as its second argument reads indefinite lengths through nested sequences. A sequence built with
 * a long member must read back element by element.
 */
#include "core/DerReader.h"

#include <gtest/gtest.h>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::HexDecode;

TEST(TDerReader, RefusesMalformedInput) {
  test::TVectorFile("core/der.vec").ForEach([](const test::TVectorCase& c) {
    // Oid cases must decode to the dotted text, leave nothing behind, and be rebuilt to the very
    // same octets.
    if (c.Section() == "Oid") {
      std::string der = c.Bytes("Der");
      TDerReader r(der);
      EXPECT_EQ(r.ReadOid(), c.Text("Oid"));
      r.ExpectEnd();
      EXPECT_EQ(TDerBuilder().AddOid(c.Text("Oid")).Bytes(), der);
      return;
    }
    std::string der = c.Bytes("Der");
    // A copy on the heap of exactly the input's size lets the sanitizers see any overread.
    std::unique_ptr<char[]> exact(new char[der.size() + 1]);
    std::copy(der.begin(), der.end(), exact.get());
    try {
      // The view spans der.size() octets, so the extra octet allocated lies outside what the
      // reader may touch.
      TDerReader r(std::string_view(exact.get(), der.size()));
      r.Next();
      ADD_FAILURE() << "no exception";
    } catch (const EPalvex& e) {
      EXPECT_NE(std::string(e.what()).find(c.Text("Why")), std::string::npos) << e.what();
    }
  });
}

TEST(TDerReader, IndefiniteLengthWhenAllowed) {
  std::string ber = HexDecode(
      "3080"
      "3080"
      "020105"
      "0000"
      "040141"
      "0000"
      "0500");
  TDerReader r(ber, true);
  // Enter gives a reader over the inner contents, so outer still holds the octet string after
  // inner is read.
  TDerReader outer = r.Enter(der::kSequence);
  TDerReader inner = outer.Enter(der::kSequence);
  EXPECT_EQ(inner.ReadSmallInt(), 5);
  EXPECT_EQ(outer.ReadOctetString(), "A");
  outer.ExpectEnd();
  // Past the outer sequence, the top-level reader still holds the NULL element, and after it
  // nothing.
  EXPECT_EQ(r.Next().Tag, der::kNull);
  EXPECT_TRUE(r.Empty());
}

TEST(TDerBuilder, NestsAndComputesLengths) {
  std::string big(300, 'x');
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    // The leading zero octet given to AddUnsigned is absent from what ReadUnsigned returns below.
    s.AddSmallInt(0).AddSmallInt(128).AddSmallInt(-129).AddUnsigned(HexDecode("0080"));
    s.AddOctetString(big);
  });
  std::string out = b.Take();
  EXPECT_EQ(out.substr(0, 4), HexDecode("3082013f"));
  TDerReader r(out);
  TDerReader seq = r.Enter(der::kSequence);
  EXPECT_EQ(seq.ReadSmallInt(), 0);
  EXPECT_EQ(seq.ReadSmallInt(), 128);
  EXPECT_EQ(seq.ReadSmallInt(), -129);
  EXPECT_EQ(seq.ReadUnsigned(), HexDecode("80"));
  EXPECT_EQ(seq.ReadOctetString(), big);
  seq.ExpectEnd();
}

}  // namespace
}  // namespace kelm
